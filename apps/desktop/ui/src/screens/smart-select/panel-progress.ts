// What the AI assist tab knows of running downloads and the dataset precomputation, rebuilt
// from "segmenter-job" events while the tab is open.
import type { SegmenterJobEvent } from '../../bridge/types';
import type { PrecomputeSummary } from './format';

export interface JobProgress {
  jobId: string;
  done: number;
  total: number;
  /** Cancel was pressed; the job's last event is awaited. */
  cancelling?: boolean;
}

export interface PanelProgress {
  /** By model id. */
  downloads: Readonly<Record<string, JobProgress>>;
  precompute: JobProgress | null;
  summary: PrecomputeSummary | null;
}

export const kNoProgress: PanelProgress = { downloads: {}, precompute: null, summary: null };

export interface PanelEffects {
  /** The model list is read again. */
  reload: boolean;
  /** The model status is asked again (a model finished downloading). */
  refresh: boolean;
  error: string | null;
  /** The model whose download the error ended, or null for the precomputation. */
  failedModel: string | null;
}

function withoutJob(p: PanelProgress, jobId: string): PanelProgress {
  const downloads = Object.fromEntries(Object.entries(p.downloads).filter(([, d]) => d.jobId !== jobId));
  return { ...p, downloads, precompute: p.precompute?.jobId === jobId ? null : p.precompute };
}

/** The model's download job as the start answered it; a record of the same job is kept. */
export function downloadStarted(p: PanelProgress, modelId: string, jobId: string, done: number, total: number): PanelProgress {
  if (p.downloads[modelId]?.jobId === jobId) return p;
  return { ...p, downloads: { ...p.downloads, [modelId]: { jobId, done, total } } };
}

export function precomputeStarted(p: PanelProgress, jobId: string): PanelProgress {
  if (p.precompute?.jobId === jobId) return p;
  return { ...p, precompute: { jobId, done: 0, total: 0 }, summary: null };
}

export function cancelling(p: PanelProgress, modelId: string): PanelProgress {
  const record = p.downloads[modelId];
  return record ? { ...p, downloads: { ...p.downloads, [modelId]: { ...record, cancelling: true } } } : p;
}

/** Whether the tab started or follows this job. */
export function followsJob(p: PanelProgress, jobId: string): boolean {
  return p.precompute?.jobId === jobId || Object.values(p.downloads).some((d) => d.jobId === jobId);
}

export function applyJobEvent(p: PanelProgress, event: SegmenterJobEvent): { progress: PanelProgress; effects: PanelEffects } {
  const effects: PanelEffects = { reload: false, refresh: false, error: null, failedModel: null };
  switch (event.type) {
    case 'progress': {
      if (event.phase === 'download') {
        const before = p.downloads[event.modelId];
        const record = { jobId: event.jobId, done: event.doneBytes, total: event.totalBytes, cancelling: before?.jobId === event.jobId && before.cancelling };
        return { progress: { ...p, downloads: { ...p.downloads, [event.modelId]: record } }, effects };
      }
      if (event.phase === 'dataset_precompute') {
        return { progress: { ...p, precompute: { jobId: event.jobId, done: event.doneBytes, total: event.totalBytes }, summary: null }, effects };
      }
      return { progress: p, effects };
    }
    case 'modelReady': {
      const downloads = Object.fromEntries(Object.entries(p.downloads).filter(([id]) => id !== event.modelId));
      const precompute = p.precompute?.jobId === event.jobId ? null : p.precompute;
      return { progress: { ...p, downloads, precompute }, effects: { ...effects, reload: true, refresh: true } };
    }
    case 'datasetReady': {
      const { encoded, alreadyCached, unsupported, failed } = event;
      const precompute = p.precompute?.jobId === event.jobId ? null : p.precompute;
      return { progress: { ...p, precompute, summary: { encoded, alreadyCached, unsupported, failed } }, effects };
    }
    case 'cancelled':
      return { progress: withoutJob(p, event.jobId), effects: { ...effects, reload: true } };
    case 'failed': {
      const failedModel = Object.entries(p.downloads).find(([, d]) => d.jobId === event.jobId)?.[0] ?? null;
      return { progress: withoutJob(p, event.jobId), effects: { ...effects, reload: true, error: event.error.message, failedModel } };
    }
    default:
      return { progress: p, effects };
  }
}
