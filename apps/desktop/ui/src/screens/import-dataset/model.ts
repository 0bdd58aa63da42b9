// The rules of the dialog that imports a further dataset into the open project.
import { detectedFormatId, type FormatCapability, formatLabel, formatRow, kFormats } from '../../bridge/formats';
import type { DatasetSplit, DetectionCandidate, ImportIntoOpenRequest, WorkflowStatus } from '../../bridge/types';
import { counted } from '../../ui/plural';

export const kImportFormats = kFormats.map((f) => f.id);
export const kImportStatuses: WorkflowStatus[] = ['unreviewed', 'inReview', 'approved', 'needsChanges'];
export const kImportSplits: DatasetSplit[] = ['unassigned', 'train', 'validation', 'test'];
export const kDetectDelayMs = 300;

export const kChecking = 'Checking the folder…';
export const kNotRecognised = 'Could not recognise a dataset in this folder.';
export const kNoFolder = 'Please select a dataset folder to import.';
export const kImportFailed = 'Failed to import dataset';
/** A folder-picker failure that carries no message of its own. */
export const kPickerFailed = 'Failed to open folder picker';
export const kNoSet = 'None (Keep unassigned to any split)';

type Geometry = 'boxes' | 'polygons' | 'oriented boxes' | 'keypoints';

const kGeometries: Record<FormatCapability, Geometry> = {
  box: 'boxes',
  polygon: 'polygons',
  obb: 'oriented boxes',
  keypoints: 'keypoints',
};

/** A format outside the catalogue counts as boxes. */
export function geometryOf(format: string): Geometry {
  const row = formatRow(detectedFormatId(format));
  return row ? kGeometries[row.capability] : 'boxes';
}

export const isCocoFormat = (format: string) => detectedFormatId(format).startsWith('coco');

// Confidences are 32-bit floats: one made 0.05 below another reads a hair further below it here.
const kConfidenceSlack = 1e-6;

/** The most confident candidate that carries the project's geometry, within 0.05 of the best. */
export function pickCandidate(candidates: readonly DetectionCandidate[], projectFormat: string): DetectionCandidate | null {
  const best = candidates[0];
  if (!best) return null;
  const wanted = geometryOf(projectFormat);
  return candidates.find((c) => c.confidence >= best.confidence - 0.05 - kConfidenceSlack && geometryOf(c.format) === wanted) ?? best;
}

export interface ImportForm {
  path: string;
  format: string;
  imagesPath: string;
  labelsPath: string;
  yamlPath: string;
  cocoPath: string;
  status: WorkflowStatus;
  split: DatasetSplit;
  reviewSetId: string;
}

export const kInitialForm: ImportForm = {
  path: '',
  format: 'yolo_detection',
  imagesPath: 'images',
  labelsPath: 'labels',
  yamlPath: 'data.yaml',
  cocoPath: 'annotations.json',
  status: 'unreviewed',
  split: 'unassigned',
  reviewSetId: '',
};

/** A new dialog starts on the project's own format, so nothing is refused before a folder is chosen. */
export function initialForm(projectFormat: string): ImportForm {
  return kImportFormats.includes(projectFormat) ? { ...kInitialForm, format: projectFormat } : kInitialForm;
}

/** The fields a detected candidate fills in. */
export function formFromCandidate(form: ImportForm, candidate: DetectionCandidate): ImportForm {
  const format = candidate.labelCount > 0 ? detectedFormatId(candidate.format) : form.format;
  const next = { ...form, format, imagesPath: candidate.imagesDir };
  if (isCocoFormat(candidate.format)) {
    if (candidate.annotationsPath) next.cocoPath = candidate.annotationsPath;
  } else {
    next.labelsPath = candidate.labelsDir ?? '';
    next.yamlPath = candidate.yamlPath ?? '';
  }
  return next;
}

const n = (value: number) => value.toLocaleString();

export function detectionStatus(candidate: DetectionCandidate | null): string {
  if (!candidate) return kNotRecognised;
  if (candidate.labelCount > 0) {
    return `Detected ${formatLabel(detectedFormatId(candidate.format))}: ${counted(candidate.imageCount, 'image')}, ${counted(candidate.labelCount, 'label file')}.`;
  }
  return `Found ${counted(candidate.imageCount, 'image')} and no labels.`;
}

export function incompatibleText(projectFormat: string, chosen: string): string | null {
  if (geometryOf(projectFormat) === geometryOf(chosen)) return null;
  return `This project is ${formatLabel(projectFormat)} (${geometryOf(projectFormat)}), so a ${formatLabel(chosen)} dataset cannot be imported into it.`;
}

export function mismatchWarning(chosen: string, picked: DetectionCandidate | null): string | null {
  if (!picked || picked.labelCount === 0 || detectedFormatId(picked.format) === chosen) return null;
  return `The files look like ${formatLabel(detectedFormatId(picked.format))}. Labels that do not match the chosen format are left out.`;
}

export function importRequest(form: ImportForm): ImportIntoOpenRequest | null {
  const path = form.path.trim();
  if (path === '') return null;
  const request: ImportIntoOpenRequest = { path, format: form.format, imagesPath: form.imagesPath.trim() || 'images' };
  const optional = (value: string) => (value.trim() === '' ? undefined : value.trim());
  if (isCocoFormat(form.format)) {
    const coco = optional(form.cocoPath);
    if (coco) request.cocoPath = coco;
  } else {
    const labels = optional(form.labelsPath);
    const yaml = optional(form.yamlPath);
    if (labels) request.labelsPath = labels;
    if (yaml) request.yamlPath = yaml;
  }
  request.targetWorkflowStatus = form.status;
  request.targetSplit = form.split;
  if (form.reviewSetId) request.targetReviewSetId = form.reviewSetId;
  return request;
}

export interface ImportProgress {
  phase: string;
  done: number;
  total: number;
}

export function progressText(progress: ImportProgress | null, cancelling: boolean): string {
  if (cancelling) return 'Cancelling and removing what was copied…';
  if (!progress) return 'Starting…';
  if (progress.phase === 'finish') return 'Adding the images to the project…';
  return `${progress.phase === 'read' ? 'Reading labels' : 'Copying images'}: ${n(progress.done)} of ${n(progress.total)}`;
}

export function importedText(images: number, annotations: number): string {
  return `Imported ${counted(images, 'image')} and ${counted(annotations, 'annotation')}`;
}
