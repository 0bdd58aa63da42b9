// What the AI assist tab knows of running downloads and the dataset precomputation, rebuilt
// from "segmenter-job" events while the tab is open.
import type { SegmenterJobEvent } from '../../bridge/types';
import type { PrecomputeSummary } from './format';

export interface JobProgress {
  jobId: string;
  done: number;
  total: number;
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
}

function withoutJob(p: PanelProgress, jobId: string): PanelProgress {
  const downloads = Object.fromEntries(Object.entries(p.downloads).filter(([, d]) => d.jobId !== jobId));
  return { ...p, downloads, precompute: p.precompute?.jobId === jobId ? null : p.precompute };
}

export function applyJobEvent(p: PanelProgress, event: SegmenterJobEvent): { progress: PanelProgress; effects: PanelEffects } {
  const effects: PanelEffects = { reload: false, refresh: false, error: null };
  switch (event.type) {
    case 'progress': {
      const record = { jobId: event.jobId, done: event.doneBytes, total: event.totalBytes };
      if (event.phase === 'download') return { progress: { ...p, downloads: { ...p.downloads, [event.modelId]: record } }, effects };
      if (event.phase === 'dataset_precompute') return { progress: { ...p, precompute: record, summary: null }, effects };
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
    case 'failed':
      return { progress: withoutJob(p, event.jobId), effects: { ...effects, reload: true, error: event.error.message } };
    default:
      return { progress: p, effects };
  }
}
