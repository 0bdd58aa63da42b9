// Shapes of the native answers that the interface frame reads. Fields not listed here may be
// present; screens that need them add them where they are specified.

export type WorkflowStatus = 'unreviewed' | 'inReview' | 'approved' | 'needsChanges' | 'skipped' | 'conflict';
export const kWorkflowStatuses: readonly WorkflowStatus[] = [
  'unreviewed',
  'inReview',
  'approved',
  'needsChanges',
  'skipped',
  'conflict',
];

export type DatasetSplit = 'train' | 'validation' | 'test' | 'unassigned';
export const kDatasetSplits: readonly DatasetSplit[] = ['train', 'validation', 'test', 'unassigned'];

export type SyncMode = 'mirrored' | 'direct' | 'offline';

export interface ErrorObject {
  code: string;
  message: string;
  correlationId: string;
}

export interface ClassSummary {
  id: number;
  name: string;
  color: string;
}

export interface PoseSchemaSummary {
  keypointCount: number;
  labels: string[];
  edges: [number, number][];
}

export interface Diagnostic {
  severity: 'warning' | 'error';
  message: string;
  file: string;
}

export interface ProjectSummary {
  projectId: string;
  datasetRoot: string;
  remoteRoot?: string | null;
  syncMode: SyncMode;
  format: string;
  imageCount: number;
  annotationCount: number;
  classes: ClassSummary[];
  poseSchema?: PoseSchemaSummary | null;
  diagnostics: Diagnostic[];
  fasterPath?: string | null;
}

export interface HealthInfo {
  appVersion: string;
  logDir: string;
  identityIsEphemeral: boolean;
}

export interface UserIdentity {
  userId: string;
  displayName: string;
  deviceId: string;
  createdAt?: string;
  hostname?: string;
  os?: string;
}

/** The whole settings object travels back on save, so unknown keys are kept. */
export interface AppSettings {
  mirrorRoot?: string | null;
  confirmCloseWithUncommittedEdits?: boolean;
  autoPullMinutes?: number;
  openProjectsOnDashboard?: boolean;
  [key: string]: unknown;
}

export type ProjectSettings = Record<string, unknown>;

export interface RecentProject {
  projectId: string;
  datasetRoot: string;
  name: string;
  format: string;
  imageCount: number;
  annotationCount: number;
  classCount: number;
  lastOpenedAt: string;
  pinned: boolean;
  mirrorProjectId?: string | null;
}

export type ReachabilityStatus = 'available' | 'unreachable' | 'availableOffline' | 'missing';

export interface RecentProbeRow {
  datasetRoot: string;
  status: ReachabilityStatus;
}

export interface ImageRecord {
  id: string;
  relativePath: string;
  width: number;
  height: number;
  contentHash?: string;
  perceptualHash?: string;
  split: DatasetSplit;
  workflowStatus: WorkflowStatus;
  approvedAt?: string;
  qcTags: QcTag[];
  revision: number;
}

/** A quality-control tag as the native side writes it. */
export type QcTag = { kind: 'blurry' | 'missingAnnotation' | 'wrongClass' | 'badPolygon' | 'duplicate' | 'classAmbiguity' } | { kind: 'other'; label: string };

/** One image of a list page. */
export interface ImageSummary {
  id: string;
  relativePath: string;
  width: number;
  height: number;
  workflowStatus: WorkflowStatus;
  annotationCount: number;
  qcTags: QcTag[];
}

export interface LocateResult {
  id: string;
  /** Counted from 1. */
  position: number;
  total: number;
}

/** The review fields of one image, as a bulk change found them. */
export interface ImageReviewState {
  imageId: string;
  workflowStatus: WorkflowStatus;
  approvedAt: string | null;
  qcTags: QcTag[];
  revision: number;
}

export interface BulkUpdateOutcome {
  before: ImageReviewState[];
  unchanged: number;
  skipped: number;
}

export type QcFilter = { kind: 'any' } | { kind: 'none' } | { kind: 'tags'; tags: string[] };

export interface ImageFilters {
  workflowStatus?: WorkflowStatus;
  reviewSetId?: string;
  split?: DatasetSplit;
  order?: 'approvedDesc';
  qc?: QcFilter;
  findingRule?: string;
}

export interface ImagePage<Item = ImageRecord> {
  items: Item[];
  nextCursor: string | null;
  total: number;
  projectionRevision: number;
}

export interface AssetRef {
  resourceId?: string;
  url: string;
  mimeType?: string;
  width?: number;
  height?: number;
  revision?: number;
  pyramidLevel?: number;
}

export interface RasterChannel {
  index: number;
  name: string;
  role: string;
}

/** A scientific raster's description, as `images_get_view` gives it for a tiled source. */
export interface RasterMetadata {
  format: string;
  width: number;
  height: number;
  channels: RasterChannel[];
  sampleType: string;
  nativeRgb: boolean;
  tileSize: number;
  levelCount: number;
}

export type ImageViewSource =
  | { kind: 'direct'; asset: AssetRef; nativeRgb: boolean }
  | { kind: 'tiled'; raster: RasterMetadata };

/** How the editor shows an image: the file itself, or display tiles of a raster. */
export interface ImageView {
  imageId: string;
  width: number;
  height: number;
  source: ImageViewSource;
}

/** One answer of `images_get_display_tiles`. */
export interface DisplayTile {
  imageId: string;
  level: number;
  x: number;
  y: number;
  asset: AssetRef;
}

export interface TileCoordinate {
  x: number;
  y: number;
}

export interface ThumbnailAnswer {
  asset: AssetRef;
}

export interface ReviewSet {
  id: string;
  name: string;
  assignee?: string | null;
  assigneeName?: string | null;
  imageIds: string[];
  createdAt: string;
  createdBy: string;
}

export interface ReviewSets {
  schemaVersion?: number;
  revision: number;
  sets: ReviewSet[];
}

/** Another set that lost images to a create or add command. */
export interface MovedFromSet {
  setId: string;
  setName: string;
  moved: number;
  nowEmpty: boolean;
}

/** The answer of the commands that deal images: split and rebalance. */
export interface SplitOutcome {
  sets: ReviewSets;
  imagesAssigned: number;
}

/** The answer of the create and add commands. */
export interface ReviewSetsUpdate {
  sets: ReviewSets;
  moved: MovedFromSet[];
}

export interface ReviewSetProgress {
  id: string;
  name: string;
  assignee?: string | null;
  assigneeName?: string | null;
  total: number;
  reviewed: number;
  approved: number;
  inReview: number;
  waiting: number;
  needsChanges: number;
}

export interface Contributor {
  userId: string;
  displayName: string;
  eventCount: number;
  lastActiveAt?: string | null;
  isLive: boolean;
}

export interface ProjectStats {
  imageCount: number;
  /** Annotations now, uncommitted edits included; the open summary's count is as of the open. */
  annotationCount?: number;
  classCount: number;
  annotatedImageCount: number;
  taggedImageCount: number;
  conflictCount: number;
  pendingCommit: boolean;
  countsByWorkflowStatus: { status: WorkflowStatus; imageCount: number }[];
  countsBySplitStatus: { split: DatasetSplit; status: WorkflowStatus; imageCount: number }[];
  countsByClass: { classId: number; className: string; annotationCount: number }[];
  countsByQcTag: { tag: string; imageCount: number }[];
  lastValidation: { ranAt: string; errorCount: number; warningCount: number; infoCount: number } | null;
  contributors: Contributor[];
}

export type ExportFormatId =
  | 'yolo_detection'
  | 'yolo_segmentation'
  | 'yolo_obb'
  | 'yolo_pose'
  | 'coco_detection'
  | 'coco_polygon';

export interface ExportFilter {
  statuses: WorkflowStatus[];
  /** Left out when no tag is excluded. */
  excludeQcTags?: string[];
}

export interface SplitPlanRequest {
  train: number;
  validation: number;
  test: number;
  seed: number;
  groupBySourceFolder: boolean;
  duplicateSafe: boolean;
  /** Left out when no file-name grouping applies. */
  groupPattern?: string;
}

export interface PoseBoxSettings {
  minWidthPx: number;
  minHeightPx: number;
}

export type ExportDestination =
  | { kind: 'folder'; parentDir: string; folderName: string }
  /** maxPartSizeBytes is left out for a single archive. */
  | { kind: 'zip'; archivePath: string; maxPartSizeBytes?: number };

export interface ExportConfig {
  format: ExportFormatId;
  destination: ExportDestination;
  filter: ExportFilter;
  splitPlan?: SplitPlanRequest;
  poseBox?: PoseBoxSettings;
}

export interface SplitCounts {
  train: number;
  validation: number;
  test: number;
}

export interface PoseDiagnostics {
  sourceFormat: string;
  labelsDirFound: boolean;
  sourceRowCount: number;
}

export interface ExportPreflight {
  canExport: boolean;
  blockingErrors: string[];
  warnings: string[];
  imageCount: number;
  annotationCount: number;
  matchedImageCount: number;
  matchedAnnotationCount: number;
  /** Of the matched annotations, those the chosen format writes. */
  exportedAnnotationCount: number;
  posePreservedBoxCount: number;
  poseRecoveredBoxCount: number;
  poseGeneratedBoxCount: number;
  poseSuggestedBox?: PoseBoxSettings | null;
  poseSuggestionSource?: 'projectBoxes' | 'sourceLabels' | null;
  poseDiagnostics?: PoseDiagnostics | null;
  targetCounts?: SplitCounts | null;
  splitCounts?: SplitCounts | null;
  suggestedName: string;
  configFingerprint: string;
}

export interface DestinationCheck {
  ok: boolean;
  code?: string | null;
  message?: string | null;
  willOverwrite: boolean;
}

export interface ExportClassCount {
  classId: number;
  name: string;
  annotationCount: number;
}

export interface ExportManifest {
  appVersion: string;
  exportedAt: string;
  projectId: string;
  workspaceRevision: number;
  format: string;
  sourceImageCount: number;
  imageCount: number;
  annotationCount: number;
  warnings: { severity: string; message: string; file: string; line?: number }[];
  filter: ExportFilter;
  splitPlan: (Omit<SplitPlanRequest, 'groupPattern'> & { groupPattern?: string | null; counts: SplitCounts; warnings: string[] }) | null;
  poseBox: PoseBoxSettings | null;
  labelContentSha256: string;
  countsByClass: ExportClassCount[];
  configFingerprint: string;
  classIdMap?: Record<string, number>;
  /** The archive parts of a zip destination. */
  archives?: string[];
}

export type ExportJobEvent =
  | { type: 'progress'; jobId: string; phase: string; processed: number; total: number }
  | { type: 'completed'; jobId: string; manifest: ExportManifest }
  | { type: 'cancelled'; jobId: string }
  | { type: 'failed'; jobId: string; error: { code: string; message: string; correlationId?: string } };

export interface ExportSplitSummary {
  train: number;
  validation: number;
  test: number;
  seed: number;
  groupBySourceFolder: boolean;
  duplicateSafe: boolean;
  groupPattern?: string;
  trainCount: number;
  validationCount: number;
  testCount: number;
}

export interface ExportRecord {
  id: string;
  configFingerprint: string;
  name: string;
  destination: string;
  exportedAt: string;
  exportedBy?: string;
  exportedByName?: string;
  appVersion: string;
  format: string;
  workspaceRevision: number;
  sourceImageCount: number;
  imageCount: number;
  annotationCount: number;
  countsByClass: ExportClassCount[];
  seed?: number | null;
  splitPlan?: ExportSplitSummary | null;
  poseBox?: PoseBoxSettings | null;
  labelContentSha256: string;
}

export interface ExportHistory {
  schemaVersion: number;
  revision: number;
  entries: ExportRecord[];
}

export interface MirrorLink {
  projectId?: string;
  localRoot: string;
  remoteRoot: string;
  lastPullAt?: string | null;
  lastPushAt?: string | null;
  syncMode?: 'direct' | 'mirrored' | 'offline';
  pullState?: 'inProgress' | 'complete';
  [key: string]: unknown;
}

export type RemoteState = 'ready' | 'needsRepair' | 'unreachable' | 'notInitialized';

/** Keys the native side leaves out when absent are optional here. */
export interface RemotePreflight {
  remoteRoot: string;
  state: RemoteState;
  projectId?: string;
  imageCount: number;
  estimatedBytes: number;
  atomicRenameOk?: boolean;
  existingMirror?: MirrorLink;
}

export interface RemoteLiveness {
  remoteRoot: string;
  state: RemoteState;
  projectId?: string;
  imageCount: number;
  existingMirror?: MirrorLink;
}

export interface SyncStatus {
  unsentImageCount: number;
  lastPushAt: string | null;
  baselineGenerationId: string | null;
  remoteGenerationId: string | null;
}

export interface PushOutcome {
  conflictedImageIds: string[];
  wasFastForward: boolean;
  maskFilesCopied: number;
  generationId: string | null;
}

export interface RefreshOutcome {
  alreadyCurrent: boolean;
  conflictedImageIds: string[];
  imagesFetched: number;
  maskFilesFetched: number;
  needsReload: boolean;
  reviewSetsUpdated: boolean;
}

/** One local copy of the storage summary: its link and what it holds. */
export interface MirrorStorageEntry extends MirrorLink {
  sizeBytes: number;
  unsentImageCount: number | null;
  safeToRemove: boolean;
}

export interface MirrorStorageSummary {
  totalBytes: number;
  budgetBytes?: number;
  mirrors: MirrorStorageEntry[];
}

export interface Lease {
  userId: string;
  deviceId: string;
  displayName: string;
  acquiredAt: string;
  renewedAt: string;
}

export interface PresenceRecord {
  userId: string;
  deviceId: string;
  displayName: string;
  activeImageId?: string | null;
  lastHeartbeat: string;
}

/** A commit answers only the images it left in conflict. */
export interface CommitResult {
  conflictedImageIds: string[];
}

export interface Point {
  x: number;
  y: number;
}

export type KeypointVisibility = 'notLabeled' | 'occluded' | 'visible';

export interface Keypoint extends Point {
  visibility: KeypointVisibility;
}

export type Geometry =
  | { type: 'box'; x: number; y: number; width: number; height: number }
  | { type: 'orientedBox'; cx: number; cy: number; width: number; height: number; angleDeg: number }
  | { type: 'polygon'; rings: Point[][] }
  | { type: 'mask'; maskRef: { maskId: string; revision: number }; width: number; height: number }
  | { type: 'keypoints'; points: Keypoint[] };

export type GeometryKind = Geometry['type'];

export interface Annotation {
  id: string;
  imageId: string;
  classId: number;
  geometry: Geometry;
  attributes: Record<string, unknown>;
  sourceFormat: string;
  createdBy: string;
  updatedBy: string;
  revision: number;
}

/** Both versions of a conflicted image. */
export interface ConflictDetails {
  mine: Annotation[];
  theirs: Annotation[];
  mineWorkflowStatus: WorkflowStatus;
  theirsWorkflowStatus: WorkflowStatus;
  width: number;
  height: number;
  lastTouchedBy?: string;
}

/** One change-log event as the activity list answers it; absent values are left out. */
export interface ChangeEvent {
  eventId: string;
  timestamp: string;
  userId: string;
  deviceId: string;
  actorDisplayName?: string;
  imageId: string;
  annotationId?: string;
  kind: string;
  before?: unknown;
  after?: unknown;
  baseRevision: number;
  resultRevision: number;
  systemInfo?: string;
}

/** The answer of an edit, an undo and a redo; absent keys are left out. */
export interface ApplyResult {
  annotation?: Annotation;
  paintedPixels?: number;
  maskIsEmpty?: boolean;
  deletedAnnotationId?: string;
  imageId: string;
  canUndo: boolean;
  canRedo: boolean;
}

export interface DetectionCandidate {
  format: string;
  confidence: number;
  imagesDir: string;
  labelsDir?: string | null;
  yamlPath?: string | null;
  annotationsPath?: string | null;
  reason: string;
  imageCount: number;
  labelCount: number;
  splits: { split: string; imageCount: number; labelCount: number }[];
}

/** The folders and description file a refused layout was found with, relative to the dataset folder. */
export interface RefusedLayout {
  imagesDir: string;
  labelsDir?: string;
  yamlPath?: string;
}

/** What detection offers for a folder, and why layouts it found are not offered. */
export interface Detection {
  candidates: DetectionCandidate[];
  refusals?: string[];
  refusedLayout?: RefusedLayout;
}

export type OpenProjectResult =
  | { kind: 'alreadyOpen'; summary: ProjectSummary }
  | { kind: 'needsSetup'; candidates: DetectionCandidate[]; refusals?: string[]; refusedLayout?: RefusedLayout }
  | {
      kind: 'needsRepair';
      candidates: DetectionCandidate[];
      explanation: string;
      refusals?: string[];
      refusedLayout?: RefusedLayout;
    }
  | { kind: 'mirrorAvailable'; mirror: MirrorLink };

export type ProjectJobEvent =
  | { type: 'progress'; jobId: string; phase: string; processedImages: number; totalImages: number; annotationCount: number }
  | { type: 'cancelled'; jobId: string }
  | { type: 'openCompleted'; jobId: string; result: OpenProjectResult }
  | { type: 'importCompleted'; jobId: string; summary: ProjectSummary }
  | { type: 'indexReady'; jobId: string; projectionRevision: number }
  | { type: 'failed'; jobId: string; error: ErrorObject };

export interface ImportProgressEvent {
  jobId: string;
  phase: string;
  done: number;
  total: number;
}

export interface ProjectSource {
  path: string;
  format: string;
  imagesPath: string;
  labelsPath?: string;
  yamlPath?: string;
  cocoPath?: string;
}

/** A further dataset for the open project, with what its new images start as. */
export interface ImportIntoOpenRequest extends ProjectSource {
  targetWorkflowStatus?: WorkflowStatus;
  targetSplit?: DatasetSplit;
  targetReviewSetId?: string;
}

export interface ImportIntoOpenResult {
  imagesImported: number;
  annotationsImported: number;
  classesAdded: number;
  summary: ProjectSummary;
}

export type SyncJobEvent =
  | { type: 'progress'; jobId: string; phase: string; filesDone: number; filesTotal: number; bytesCopied: number; currentPath?: string }
  | { type: 'planned'; jobId: string; filesTotal: number; imageCount: number }
  | { type: 'completed'; jobId: string; localRoot: string; filesCopied: number; filesSkipped: number; bytesCopied: number }
  | { type: 'cancelled'; jobId: string; filesDone: number; filesTotal: number }
  | { type: 'pushed'; jobId: string; outcome: PushOutcome }
  | { type: 'refreshed'; jobId: string; outcome: RefreshOutcome }
  | { type: 'failed'; jobId: string; error: ErrorObject };

/** Where one session's nodes were seen to run: a plain word, or a one-key object. */
export type NodePlacement =
  | 'notRun'
  | 'pending'
  | 'cpu'
  | { verified: { acceleratedNodeEvents: number } }
  | { unverified: { detail: string } };

export interface ExecutionDiagnostics {
  requestedProvider: string;
  compiledProvider: string | null;
  selectedProvider: string;
  fallbackReason: string | null;
  encoderPlacement: NodePlacement;
  decoderPlacement: NodePlacement;
}

export interface SegmenterStatus {
  activeModelId: string | null;
  activeProvider: string | null;
  diagnostics: ExecutionDiagnostics;
  availableProviders: string[];
  lastEncodeMs: number | null;
  ready: boolean;
}

/** One model of the catalogue with its install state. */
export interface ModelStatus {
  id: string;
  displayName: string;
  notes: string;
  totalBytes: number;
  installed: boolean;
  bytesOnDisk: number;
  licenseName: string;
  licenseRequiresAcceptance: boolean;
  canUseAccelerator: boolean;
  /** False while a file's published digest is unknown: such a model can be neither downloaded nor installed. */
  checksumsKnown: boolean;
  /** Its files' names, in installation order. */
  fileNames: string[];
}

export interface PredictPoint {
  x: number;
  y: number;
  positive: boolean;
}

export interface PredictBox {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface MaskCandidate {
  ring: Point[];
  score: number | null;
  areaFraction: number | null;
}

export interface PredictResult {
  candidates: MaskCandidate[];
  bestIndex: number;
}

export type SegmenterJobEvent =
  | { type: 'progress'; jobId: string; modelId: string; phase: 'download' | 'encode' | 'dataset_precompute'; doneBytes: number; totalBytes: number }
  | { type: 'modelReady'; jobId: string; modelId: string }
  | { type: 'datasetReady'; jobId: string; modelId: string; encoded: number; alreadyCached: number; unsupported: number; failed: number }
  | { type: 'imageReady'; jobId: string; imageId: string; modelId: string }
  | { type: 'cancelled'; jobId: string }
  | { type: 'failed'; jobId: string; error: ErrorObject };
