// The export dialog's form, what it sends and the rules that judge it; no rendering here.
import { formatRow, kFormats } from '../../bridge/formats';
import { counted, countedOf } from '../../ui';
import type {
  DestinationCheck,
  ExportConfig,
  ExportDestination,
  ExportFilter,
  ExportFormatId,
  ExportManifest,
  ExportPreflight,
  PoseBoxSettings,
  SplitPlanRequest,
  WorkflowStatus,
} from '../../bridge/types';

export const kPreflightDelayMs = 250;
export const kDestinationDelayMs = 250;
export const kPatternCommitMs = 600;
export const kDefaultPattern = String.raw`^(.*)_r\d+_c\d+$`;
export const kMaxSeed = 999999;
export const kMinCustomGb = 0.1;

export const kExportFormats: { id: ExportFormatId; label: string; description: string }[] = kFormats.map((f) => ({
  id: f.id as ExportFormatId,
  label: f.label,
  description: f.description,
}));

export const kStatusLabels: [WorkflowStatus, string][] = [
  ['unreviewed', 'Unreviewed'],
  ['inReview', 'In review'],
  ['approved', 'Approved'],
  ['needsChanges', 'Needs changes'],
  ['skipped', 'Skipped'],
  ['conflict', 'Conflict'],
];

export const kStatusPresets: { label: string; statuses: WorkflowStatus[] }[] = [
  { label: 'All', statuses: ['unreviewed', 'inReview', 'approved', 'needsChanges', 'skipped', 'conflict'] },
  { label: 'Approved only', statuses: ['approved'] },
  { label: 'Reviewed', statuses: ['approved', 'needsChanges', 'skipped'] },
  { label: 'Everything but skipped', statuses: ['unreviewed', 'inReview', 'approved', 'needsChanges'] },
];

export const kPartSizes: { value: PartSizeChoice; label: string; bytes?: number }[] = [
  { value: 'none', label: 'No limit' },
  { value: '20', label: '20 GB (Ultralytics Pro)', bytes: 20_000_000_000 },
  { value: '10', label: '10 GB (Ultralytics Free)', bytes: 10_000_000_000 },
  { value: 'custom', label: 'Custom…' },
];

export type PartSizeChoice = 'none' | '20' | '10' | 'custom';

export interface ExportForm {
  format: ExportFormatId;
  poseWidth: string;
  poseHeight: string;
  statuses: WorkflowStatus[];
  /** The status check boxes are open. */
  customStatuses: boolean;
  excludeQcTags: string[];
  splitMode: 'keep' | 'redistribute';
  train: string;
  validation: string;
  test: string;
  groupBySourceFolder: boolean;
  groupTiles: boolean;
  /** The committed grouping pattern; the text being edited lives in the dialog. */
  pattern: string;
  duplicateSafe: boolean;
  seed: string;
  saveAs: 'folder' | 'zip';
  parentDir: string | null;
  folderName: string;
  archivePath: string | null;
  partSize: PartSizeChoice;
  customGb: string;
}

export const randomSeed = (random: () => number = Math.random) => Math.floor(random() * (kMaxSeed + 1));

export function initialForm(format: ExportFormatId, seed: number): ExportForm {
  return {
    format,
    poseWidth: '',
    poseHeight: '',
    statuses: [...kStatusPresets[0]!.statuses],
    customStatuses: false,
    excludeQcTags: [],
    splitMode: 'keep',
    train: '70',
    validation: '20',
    test: '10',
    groupBySourceFolder: false,
    groupTiles: false,
    pattern: kDefaultPattern,
    duplicateSafe: false,
    seed: String(seed),
    saveAs: 'folder',
    parentDir: null,
    folderName: '',
    archivePath: null,
    partSize: 'none',
    customGb: '20',
  };
}

/** The open project's format when it is an export format, else YOLO detection. */
export const defaultFormat = (projectFormat: string | null | undefined): ExportFormatId =>
  projectFormat && formatRow(projectFormat) ? (projectFormat as ExportFormatId) : 'yolo_detection';

/** The last non-empty segment of the dataset root, split at "/" and "\". */
export const datasetNameOf = (root: string | null | undefined): string =>
  (root ?? '').split(/[/\\]/).filter((s) => s !== '').at(-1) ?? '';

export const sameStatuses = (a: WorkflowStatus[], b: WorkflowStatus[]) =>
  a.length === b.length && a.every((s) => b.includes(s)) && b.every((s) => a.includes(s));

/** The preset chip shown as chosen, or null for "Custom". */
export function chosenPreset(form: ExportForm): string | null {
  if (form.customStatuses) return null;
  return kStatusPresets.find((p) => sameStatuses(p.statuses, form.statuses))?.label ?? null;
}

export function toggleStatus(statuses: WorkflowStatus[], status: WorkflowStatus): WorkflowStatus[] {
  return statuses.includes(status) ? statuses.filter((s) => s !== status) : [...statuses, status];
}

// ---- validity

const isNumberText = (text: string) => text.trim() !== '' && Number.isFinite(Number(text));
const numberOr0 = (text: string) => (isNumberText(text) ? Number(text) : 0);

/** Only for YOLO pose, and only once a field holds something; an empty field reads 0. */
export function poseBoxOf(form: ExportForm): PoseBoxSettings | undefined {
  if (form.format !== 'yolo_pose') return undefined;
  if (form.poseWidth.trim() === '' && form.poseHeight.trim() === '') return undefined;
  const read = (text: string) => (text.trim() === '' ? 0 : Number(text));
  return { minWidthPx: read(form.poseWidth), minHeightPx: read(form.poseHeight) };
}

export const kPoseBoxInvalid = 'Enter both dimensions as positive numbers.';
export function poseBoxProblem(form: ExportForm): string | null {
  const box = poseBoxOf(form);
  if (!box) return null;
  const ok = (v: number) => Number.isFinite(v) && v > 0;
  return ok(box.minWidthPx) && ok(box.minHeightPx) ? null : kPoseBoxInvalid;
}

/** The sum of the three ratio fields, or null when one is not a number. */
export function ratioSum(form: ExportForm): number | null {
  const fields = [form.train, form.validation, form.test];
  if (!fields.every(isNumberText)) return null;
  return fields.reduce((sum, text) => sum + Number(text), 0);
}

export const sumText = (sum: number | null) => (sum === null ? '–' : formatNumber(sum));

export function ratiosProblem(form: ExportForm): string | null {
  if (form.splitMode !== 'redistribute') return null;
  const sum = ratioSum(form);
  return sum === 100 ? null : `Ratios must sum to 100 (currently ${sumText(sum)}).`;
}

export const kSeedInvalid = 'Seed must be a non-negative integer.';
/** Written without sign, leading zeros or exponent: its decimal form is the text itself. */
export function seedProblem(form: ExportForm): string | null {
  if (form.splitMode !== 'redistribute') return null;
  const text = form.seed.trim();
  return /^\d+$/.test(text) && String(Number(text)) === text ? null : kSeedInvalid;
}

export const kPartSizeInvalid = `Enter a part size of at least ${kMinCustomGb} GB.`;
/** The byte limit; undefined without one; null for a custom size that is not valid. */
export function partSizeBytes(form: ExportForm): number | undefined | null {
  const preset = kPartSizes.find((p) => p.value === form.partSize);
  if (form.partSize !== 'custom') return preset?.bytes;
  const gb = isNumberText(form.customGb) ? Number(form.customGb) : NaN;
  // Below the field's minimum a part would hold almost nothing: one part per few bytes.
  return Number.isFinite(gb) && gb >= kMinCustomGb ? Math.round(gb * 1e9) : null;
}

export function partSizeProblem(form: ExportForm): string | null {
  return form.saveAs === 'zip' && partSizeBytes(form) === null ? kPartSizeInvalid : null;
}

// ---- what is sent

export function filterOf(form: ExportForm): ExportFilter {
  return form.excludeQcTags.length > 0
    ? { statuses: [...form.statuses], excludeQcTags: [...form.excludeQcTags] }
    : { statuses: [...form.statuses] };
}

export function splitPlanOf(form: ExportForm): SplitPlanRequest | undefined {
  if (form.splitMode !== 'redistribute') return undefined;
  const plan: SplitPlanRequest = {
    train: numberOr0(form.train),
    validation: numberOr0(form.validation),
    test: numberOr0(form.test),
    seed: isNumberText(form.seed) ? Number(form.seed.trim()) : 0,
    groupBySourceFolder: form.groupBySourceFolder,
    duplicateSafe: form.duplicateSafe,
  };
  if (form.groupTiles && form.pattern.trim() !== '') plan.groupPattern = form.pattern;
  return plan;
}

export function destinationOf(form: ExportForm): ExportDestination | null {
  if (form.saveAs === 'folder') {
    const name = form.folderName.trim();
    return form.parentDir && name !== '' ? { kind: 'folder', parentDir: form.parentDir, folderName: name } : null;
  }
  if (!form.archivePath) return null;
  const bytes = partSizeBytes(form);
  return typeof bytes === 'number'
    ? { kind: 'zip', archivePath: form.archivePath, maxPartSizeBytes: bytes }
    : { kind: 'zip', archivePath: form.archivePath };
}

function withOptional<T extends object>(base: T, splitPlan?: SplitPlanRequest, poseBox?: PoseBoxSettings) {
  return {
    ...base,
    ...(splitPlan ? { splitPlan } : {}),
    ...(poseBox ? { poseBox } : {}),
  };
}

export function preflightArgsOf(form: ExportForm) {
  return withOptional({ format: form.format, filter: filterOf(form) }, splitPlanOf(form), poseBoxOf(form));
}

/** The configuration for export_start; null while there is no destination. */
export function configOf(form: ExportForm): ExportConfig | null {
  const destination = destinationOf(form);
  if (!destination) return null;
  return withOptional({ format: form.format, destination, filter: filterOf(form) }, splitPlanOf(form), poseBoxOf(form));
}

/** The form blocks a preflight while one of these is invalid. */
export const preflightBlocked = (form: ExportForm) =>
  poseBoxProblem(form) !== null || ratiosProblem(form) !== null || seedProblem(form) !== null;

export interface ExportGate {
  form: ExportForm;
  preflight: ExportPreflight | null;
  check: DestinationCheck | null;
  checking: boolean;
  preflightPending: boolean;
  patternPending: boolean;
}

export function canStartExport({ form, preflight, check, checking, preflightPending, patternPending }: ExportGate): boolean {
  return (
    configOf(form) !== null &&
    preflight?.canExport === true &&
    check?.ok === true &&
    ratiosProblem(form) === null &&
    seedProblem(form) === null &&
    !patternPending &&
    poseBoxProblem(form) === null &&
    partSizeProblem(form) === null &&
    !checking &&
    !preflightPending
  );
}

/** The save picker's proposed name. */
export function archiveDefaultName(suggestedName: string | null | undefined, datasetName: string, format: string): string {
  const base = suggestedName ? suggestedName : `${datasetName || 'kestrova'}-${format}`;
  const clean = base.replace(/[^A-Za-z0-9_-]+/g, '-').replace(/^-+|-+$/g, '');
  return `${clean || 'kestrova-export'}.zip`;
}

// ---- the summary

export const formatNumber = (value: number) => value.toLocaleString();

const kConfigPrefixes = [
  'No images match',
  'Project has no images',
  'Validation would be empty',
  'Train would be empty',
  'Test would be empty',
  'project has no keypoint schema',
];
const kConfigWords = ['Minimum box', 'positive numbers', 'no stored or recoverable object box', 'Pose object boxes'];
const kSuggestionHidden = ['no stored or recoverable object box', 'Minimum box'];

export function isConfigurationProblem(text: string): boolean {
  const lower = text.toLowerCase();
  return (
    kConfigPrefixes.some((p) => text.startsWith(p)) ||
    lower.includes('split') ||
    lower.includes('percentage') ||
    kConfigWords.some((w) => text.includes(w))
  );
}

export interface Problems {
  configuration: string[];
  dataErrorCount: number;
}

/** The preflight error, then the blocking errors; pose-box problems hidden while a suggestion is applied. */
export function problemsOf(
  format: ExportFormatId,
  preflight: ExportPreflight | null,
  error: string | null,
  pending: boolean,
): Problems {
  const all = [...(error ? [error] : []), ...(preflight && !preflight.canExport ? preflight.blockingErrors : [])];
  const applying = format === 'yolo_pose' && pending && !!preflight?.poseSuggestedBox;
  const shown = applying ? all.filter((p) => !kSuggestionHidden.some((w) => p.includes(w))) : all;
  const configuration = shown.filter(isConfigurationProblem);
  return { configuration, dataErrorCount: shown.length - configuration.length };
}

export const dataErrorsText = (n: number) =>
  n === 1 ? '1 error found in project data.' : `${formatNumber(n)} errors found in project data.`;
export const kDataQualityAdvice = 'Please run "Check data quality" in the dashboard to review and fix them.';
export const kOverwriteWarning = 'This file already exists and will be overwritten.';

export function warningsOf(preflight: ExportPreflight | null, check: DestinationCheck | null): string[] {
  return [...(preflight?.warnings ?? []), ...(check?.ok && check.willOverwrite ? [kOverwriteWarning] : [])];
}

export const warningBadge = (n: number) => counted(n, 'warning');

// What the chosen format writes of the matched annotations; the rest is told among the warnings.
export const annotationsText = (p: ExportPreflight) =>
  p.exportedAnnotationCount === p.matchedAnnotationCount
    ? counted(p.matchedAnnotationCount, 'annotation')
    : countedOf(p.exportedAnnotationCount, p.matchedAnnotationCount, 'annotation');

export const matchText = (p: ExportPreflight) =>
  `${formatNumber(p.matchedImageCount)} of ${formatNumber(p.imageCount)} images match`;

export function poseBoxLine(p: ExportPreflight): string {
  const kept = p.posePreservedBoxCount + p.poseRecoveredBoxCount;
  const restored = p.poseRecoveredBoxCount > 0 ? ` (${formatNumber(p.poseRecoveredBoxCount)} restored)` : '';
  return `${formatNumber(kept)} kept${restored} · ${formatNumber(p.poseGeneratedBoxCount)} generated`;
}

export const fileNameOf = (path: string) => path.split(/[/\\]/).filter((s) => s !== '').at(-1) ?? path;

export const kNotChosen = 'Not chosen yet';
export function destinationName(form: ExportForm): string | null {
  if (form.saveAs === 'folder') {
    const name = form.folderName.trim();
    return form.parentDir && name !== '' ? name : null;
  }
  return form.archivePath ? fileNameOf(form.archivePath) : null;
}

export const kPoseBoxAbout =
  'Annotations keep the box they were imported with; for older projects it is restored from the dataset’s label files. Moved or added points have no box: this minimum size, in source-image pixels, gives them one, centred on the points and cut off at the image edge.';

/** The pose box row's further information: where a pre-filled size came from, or why there is none. */
export function poseInfoTexts(form: ExportForm, poseEdited: boolean, p: ExportPreflight | null): string[] {
  const out = [kPoseBoxAbout];
  if (!poseEdited && form.poseWidth.trim() !== '') {
    out.push(
      p?.poseSuggestionSource === 'sourceLabels'
        ? 'Pre-filled with the median box size in the dataset’s original label files.'
        : 'Pre-filled with the median size of this project’s existing boxes.',
    );
  }
  const d = p && !p.poseSuggestedBox ? p.poseDiagnostics : null;
  if (d) {
    if (d.sourceFormat !== 'yolo_pose') {
      out.push(`No existing boxes to measure: this project was imported as ${d.sourceFormat}, not YOLO pose. Enter a size.`);
    } else if (!d.labelsDirFound) {
      out.push(
        'No existing boxes to measure, and the dataset’s original label folder was not found (is its drive connected?). Enter a size.',
      );
    } else if (d.sourceRowCount === 0) {
      out.push('No existing boxes to measure, and the original label files have no usable boxes. Enter a size.');
    } else {
      out.push('No box size could be worked out. Enter one.');
    }
  }
  return out;
}

/** A suggested box as the two fields' texts. */
export const suggestionTexts = (box: PoseBoxSettings) => ({ poseWidth: String(box.minWidthPx), poseHeight: String(box.minHeightPx) });

// ---- the job

export interface JobProgress {
  phase: string;
  processed: number;
  total: number;
}

export interface JobState {
  jobId: string | null;
  running: boolean;
  progress: JobProgress | null;
  manifest: ExportManifest | null;
  error: string | null;
}

export const kIdleJob: JobState = { jobId: null, running: false, progress: null, manifest: null, error: null };

export type Step = 'form' | 'running' | 'done' | 'error';
export const stepOf = (job: JobState): Step =>
  job.running ? 'running' : job.manifest ? 'done' : job.error !== null ? 'error' : 'form';

const kPhaseLabels: Record<string, string> = {
  preparing: 'Preparing',
  writing: 'Copying images',
  manifest: 'Writing manifest',
  archiving: 'Creating archive',
  finalizing: 'Finalizing',
};
export const phaseLabel = (progress: JobProgress | null) =>
  progress ? (kPhaseLabels[progress.phase] ?? progress.phase) : 'Starting…';

export function progressPercentOf(progress: JobProgress | null): number {
  if (!progress || !(progress.total > 0)) return 0;
  return Math.min(100, Math.max(0, Math.round((progress.processed / progress.total) * 100)));
}

export const classesUsed = (counts: { annotationCount: number }[]) => counts.filter((c) => c.annotationCount > 0).length;

export const exportedSentence = (m: ExportManifest) =>
  `Exported ${countedOf(m.imageCount, m.sourceImageCount, 'image')} and ${counted(m.annotationCount, 'annotation')}.`;

export const splitsText = (c: { train: number; validation: number; test: number }) =>
  `Train ${formatNumber(c.train)} · Val ${formatNumber(c.validation)} · Test ${formatNumber(c.test)}`;

export const manifestWarningsText = (n: number) => counted(n, 'warning');

// The done view lists this many of the export's warnings; the manifest holds them all.
export const kDoneWarningsShown = 20;
export const moreWarningsText = (n: number) => `…and ${formatNumber(n)} more in export-manifest.json.`;
export const doneWarningText = (w: { message: string; file: string }) => (w.file ? `${w.file}: ${w.message}` : w.message);
