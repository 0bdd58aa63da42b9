// The open flow's steps, their transitions and the texts derived from them. Pure: the
// component feeds actions in and renders what comes out.
import type { DetectionCandidate, MirrorLink, ProjectSource, RefusedLayout, RemotePreflight } from '../../bridge/types';
import { detectedFormatId, formatLabel, formatRow } from '../../bridge/formats';

export type SetupMode = 'initialize' | 'repair';

/** The step's heading, focused when the step appears. */
export type HeadingRef = { current: HTMLHeadingElement | null };

export interface JobProgress {
  phase: string;
  processedImages: number;
  totalImages: number;
  annotationCount: number;
}

export type PullPhase =
  | { kind: 'planning' }
  | { kind: 'copying'; filesDone: number; filesTotal: number; bytesCopied: number; currentPath?: string }
  | { kind: 'cancelling' }
  | { kind: 'cancelled'; filesDone: number; filesTotal: number };

export interface NeedsSetup {
  step: 'needsSetup';
  path: string;
  candidates: DetectionCandidate[];
  selectedIndex: number;
  mode: SetupMode;
  explanation?: string;
  /** Why layouts found in the folder are not among the candidates. */
  refusals?: string[];
  /** Where the refused layouts were found. */
  refusedLayout?: RefusedLayout;
}

export interface ManualMapping {
  step: 'manualMapping';
  path: string;
  mode: SetupMode;
  returnTo?: NeedsSetup;
  refusals?: string[];
  refusedLayout?: RefusedLayout;
}

export type FlowState =
  | { step: 'idle' }
  | { step: 'probing'; path: string }
  | { step: 'offerLocalCopy'; path: string; preflight: RemotePreflight }
  | { step: 'mirrorAvailable'; path: string; mirror: MirrorLink }
  | { step: 'localCopyDamaged'; path: string; mirror: MirrorLink; message: string }
  | { step: 'pulling'; path: string; phase: PullPhase; jobId?: string }
  | { step: 'scanning'; path: string; jobId?: string; progress?: JobProgress }
  | NeedsSetup
  | ManualMapping
  | { step: 'initializing'; path: string; recovery: FlowState; jobId?: string; progress?: JobProgress }
  | { step: 'error'; message: string; recovery: FlowState };

export type FlowAction =
  | { type: 'folderSelected'; path: string }
  | { type: 'probing'; path: string }
  | { type: 'offerLocalCopy'; path: string; preflight: RemotePreflight }
  | { type: 'mirrorAvailable'; path: string; mirror: MirrorLink }
  | { type: 'localCopyDamaged'; path: string; mirror: MirrorLink; message: string }
  | { type: 'pullStarted'; path: string }
  | { type: 'pullJobStarted'; jobId: string }
  | { type: 'pullPhase'; jobId: string; phase: PullPhase }
  | {
      type: 'candidatesFound';
      path: string;
      candidates: DetectionCandidate[];
      mode: SetupMode;
      explanation?: string;
      refusals?: string[];
      refusedLayout?: RefusedLayout;
    }
  | { type: 'candidateSelected'; index: number }
  | { type: 'openManualMapping' }
  | { type: 'backFromManualMapping' }
  | { type: 'initializing'; path: string; recovery: FlowState }
  | { type: 'jobStarted'; jobId: string }
  | { type: 'jobProgress'; jobId: string; progress: JobProgress }
  | { type: 'cancelled'; recovery: FlowState }
  | { type: 'failed'; message: string; recovery: FlowState }
  | { type: 'recover' }
  | { type: 'reset' };

export const kIdle: FlowState = { step: 'idle' };

export function flowReducer(state: FlowState, action: FlowAction): FlowState {
  switch (action.type) {
    case 'folderSelected':
      return { step: 'scanning', path: action.path };
    case 'probing':
      return { step: 'probing', path: action.path };
    case 'offerLocalCopy':
      return { step: 'offerLocalCopy', path: action.path, preflight: action.preflight };
    case 'mirrorAvailable':
      return { step: 'mirrorAvailable', path: action.path, mirror: action.mirror };
    case 'localCopyDamaged':
      return { step: 'localCopyDamaged', path: action.path, mirror: action.mirror, message: action.message };
    case 'pullStarted':
      return { step: 'pulling', path: action.path, phase: { kind: 'planning' } };
    case 'pullJobStarted':
      return state.step === 'pulling' ? { ...state, jobId: action.jobId } : state;
    case 'pullPhase':
      return state.step === 'pulling' && state.jobId === action.jobId ? { ...state, phase: action.phase } : state;
    case 'candidatesFound': {
      const refusals = action.refusals?.length
        ? { refusals: action.refusals, ...(action.refusedLayout ? { refusedLayout: action.refusedLayout } : {}) }
        : {};
      if (action.candidates.length === 0) return { step: 'manualMapping', path: action.path, mode: action.mode, ...refusals };
      const next: NeedsSetup = {
        step: 'needsSetup',
        path: action.path,
        candidates: action.candidates,
        selectedIndex: 0,
        mode: action.mode,
        ...refusals,
      };
      if (action.explanation !== undefined) next.explanation = action.explanation;
      return next;
    }
    case 'candidateSelected':
      if (state.step !== 'needsSetup') return state;
      return { ...state, selectedIndex: clampIndex(action.index, state.candidates.length) };
    case 'openManualMapping':
      if (state.step !== 'needsSetup') return state;
      if (!state.refusals) return { step: 'manualMapping', path: state.path, mode: state.mode, returnTo: state };
      return {
        step: 'manualMapping',
        path: state.path,
        mode: state.mode,
        returnTo: state,
        refusals: state.refusals,
        ...(state.refusedLayout ? { refusedLayout: state.refusedLayout } : {}),
      };
    case 'backFromManualMapping':
      return state.step === 'manualMapping' ? (state.returnTo ?? kIdle) : state;
    case 'initializing':
      return { step: 'initializing', path: action.path, recovery: action.recovery };
    case 'jobStarted':
      return state.step === 'scanning' || state.step === 'initializing' ? { ...state, jobId: action.jobId } : state;
    case 'jobProgress':
      return (state.step === 'scanning' || state.step === 'initializing') && state.jobId === action.jobId
        ? { ...state, progress: action.progress }
        : state;
    case 'cancelled':
      return action.recovery;
    case 'failed':
      return { step: 'error', message: action.message, recovery: action.recovery };
    case 'recover':
      return state.step === 'error' ? state.recovery : state;
    case 'reset':
      return kIdle;
  }
}

function clampIndex(index: number, length: number): number {
  if (length === 0) return 0;
  return Math.min(length - 1, Math.max(0, Math.trunc(index)));
}

/** Either spelling; an unknown id is shown unchanged. */
export const formatName = (format: string) => formatLabel(detectedFormatId(format));

export const isYoloFormat = (format: string) => formatRow(format)?.family === 'yolo';

export function folderName(path: string): string {
  const trimmed = path.replace(/[/\\]+$/, '');
  const cut = trimmed.slice(Math.max(trimmed.lastIndexOf('/'), trimmed.lastIndexOf('\\')) + 1);
  return cut || path;
}

export function candidateRequest(path: string, candidate: DetectionCandidate): ProjectSource {
  const request: ProjectSource = { path, format: detectedFormatId(candidate.format), imagesPath: candidate.imagesDir };
  if (candidate.labelsDir) request.labelsPath = candidate.labelsDir;
  if (candidate.yamlPath) request.yamlPath = candidate.yamlPath;
  if (candidate.annotationsPath) request.cocoPath = candidate.annotationsPath;
  return request;
}

export interface ManualForm {
  format: string;
  imagesPath: string;
  labelsPath: string;
  yamlPath: string;
  cocoPath: string;
}

export const kManualDefaults: ManualForm = {
  format: 'yolo_detection',
  imagesPath: 'images',
  labelsPath: 'labels',
  yamlPath: 'data.yaml',
  cocoPath: 'annotations.json',
};

/** The form's start: where detection found a layout it refused, else the defaults. */
export function manualStart(found?: RefusedLayout): ManualForm {
  if (!found) return kManualDefaults;
  return {
    ...kManualDefaults,
    imagesPath: found.imagesDir,
    labelsPath: found.labelsDir ?? kManualDefaults.labelsPath,
    yamlPath: found.yamlPath ?? kManualDefaults.yamlPath,
  };
}

/** null while a shown field is empty. */
export function manualRequest(path: string, form: ManualForm): ProjectSource | null {
  const request: ProjectSource = { path, format: form.format, imagesPath: form.imagesPath.trim() };
  if (isYoloFormat(form.format)) {
    request.labelsPath = form.labelsPath.trim();
    request.yamlPath = form.yamlPath.trim();
  } else {
    request.cocoPath = form.cocoPath.trim();
  }
  const fields = [request.imagesPath, request.labelsPath, request.yamlPath, request.cocoPath];
  return fields.some((field) => field === '') ? null : request;
}

export const matchText = (confidence: number) => `${Math.round(confidence * 100)}% match`;

export function candidateLocations(candidate: DetectionCandidate): string {
  let text = `Images: ${candidate.imagesDir}`;
  if (candidate.labelsDir) text += ` · Labels: ${candidate.labelsDir}`;
  if (candidate.annotationsPath) text += ` · Annotations: ${candidate.annotationsPath}`;
  return text;
}

export function candidateCounts(candidate: DetectionCandidate, locale?: string): string {
  const n = (value: number) => value.toLocaleString(locale);
  let text = `${n(candidate.imageCount)} ${candidate.imageCount === 1 ? 'image' : 'images'}`;
  // A COCO layout keeps its annotations in one file: a count of label files would read as none.
  if (!candidate.annotationsPath) text += ` · ${n(candidate.labelCount)} ${candidate.labelCount === 1 ? 'label' : 'labels'}`;
  for (const split of candidate.splits ?? []) text += ` · ${split.split}: ${n(split.imageCount)}`;
  return text;
}

/** The phases of the open and import jobs, in words. */
const kPhaseWords: Record<string, string> = {
  scan: 'Scanning',
  enumerate: 'Finding images',
  import: 'Importing annotations',
  materialize: 'Creating the workspace',
};

export function progressLine(progress: JobProgress, locale?: string): string {
  const n = (value: number) => value.toLocaleString(locale);
  const total = progress.totalImages > 0 ? ` / ${n(progress.totalImages)} images` : progress.processedImages === 1 ? ' image' : ' images';
  const annotations = `${n(progress.annotationCount)} ${progress.annotationCount === 1 ? 'annotation' : 'annotations'}`;
  return `${kPhaseWords[progress.phase] ?? 'Working'}: ${n(progress.processedImages)}${total} · ${annotations}`;
}

const kSizeUnits = ['bytes', 'KB', 'MB', 'GB', 'TB'];

function sizeValue(bytes: number, locale?: string): string {
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < kSizeUnits.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const digits = value >= 10 || unit === 0 ? 0 : 1;
  const shown = value.toLocaleString(locale, { maximumFractionDigits: digits, minimumFractionDigits: digits });
  return `${shown} ${kSizeUnits[unit]}`;
}

export function sizeText(bytes: number | null | undefined, locale?: string): string {
  if (bytes == null || !(bytes > 0)) return 'an unknown amount';
  return `about ${sizeValue(bytes, locale)}`;
}

/** The transfer speed, or null before the first whole second or without bytes. */
export function speedText(bytes: number, elapsedMs: number, locale?: string): string | null {
  const seconds = Math.floor(elapsedMs / 1000);
  if (seconds < 1 || !(bytes > 0)) return null;
  return `${sizeValue(bytes / seconds, locale)}/s`;
}

export const kSteps: readonly [string, string][] = [
  ['Choose', 'Select dataset'],
  ['Review', 'Confirm layout'],
  ['Open', 'Create workspace'],
];

export function currentStepNumber(state: FlowState): 1 | 2 | 3 {
  switch (state.step) {
    case 'initializing':
    case 'offerLocalCopy':
    case 'pulling':
      return 3;
    case 'needsSetup':
    case 'manualMapping':
      return 2;
    case 'error':
      return state.recovery.step !== 'idle' ? 2 : 1;
    default:
      return 1;
  }
}

export interface StepMark {
  title: string;
  detail: string;
  mark: string;
  status: 'complete' | 'current' | 'upcoming';
}

export function stepMarks(state: FlowState): StepMark[] {
  const current = currentStepNumber(state);
  return kSteps.map(([title, detail], i) => {
    const number = i + 1;
    const status = number < current ? 'complete' : number === current ? 'current' : 'upcoming';
    return { title, detail, status, mark: status === 'complete' ? '✓' : String(number) };
  });
}

/** The path the footer names, or null on the working steps and those without one. */
export function footerPath(state: FlowState): string | null {
  if (state.step === 'scanning' || state.step === 'initializing') return null;
  return 'path' in state ? state.path : null;
}

export const kNoMessage = 'Kestrova could not complete that step. Please try again.';
export const kLocalCopyDamagedCode = 'project.local_copy_damaged';

/** The absolute folder path of the first item of a drop's URI list, or null. */
export function droppedFolderPath(uriList: string): string | null {
  const first = uriList
    .split(/\r?\n/)
    .map((line) => line.trim())
    .find((line) => line !== '' && !line.startsWith('#'));
  if (!first) return null;
  let url: URL;
  try {
    url = new URL(first);
  } catch {
    return null;
  }
  if (url.protocol !== 'file:' || (url.host !== '' && url.host !== 'localhost')) return null;
  let path: string;
  try {
    path = decodeURIComponent(url.pathname);
  } catch {
    return null;
  }
  if (!path.startsWith('/') || path.includes('\0')) return null;
  return path.length > 1 ? path.replace(/\/+$/, '') : path;
}
