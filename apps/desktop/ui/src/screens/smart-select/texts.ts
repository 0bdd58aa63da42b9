// The texts of Smart Select: the tool's statuses and messages and the AI assist tab.
import kModelTexts from '../../bridge/model-texts.json';

export const kSmartTexts = {
  unavailableImage:
    'Smart Select is unavailable for this image: it decodes the source file directly and supports only PNG and JPEG, not scientific rasters (TIFF, OME-TIFF, GeoTIFF, DICOM).',
  cannotRead: "Smart select can't read this image — it works on PNG and JPEG files, not ones that go through the scientific tile path.",
  preparing: 'Preparing Smart Select…',
  finding: 'Finding the object…',
  noSelection: 'No selection to accept yet — click the object first.',
  tooSmall: 'That selection is too small to become a polygon. Lower the coarseness and try again.',
  keep: 'Keep',
  clear: 'Clear',
  coarseness: 'Outline coarseness',
} as const;

/** Statuses that wait for the image's embeddings begin with this. */
export const kPreparingPrefix = 'Preparing';

export const shapeButton = (index: number, count: number) => `Shape ${index + 1}/${count}`;

export const kAiTexts = {
  inUse: 'In use',
  useModel: 'Use this model',
  remove: 'Remove',
  download: 'Download',
  resume: 'Resume download',
  cancel: 'Cancel',
  accept: 'Accept and download',
  close: 'Close',
  provider: 'Compute provider',
  prefetch: 'Prepare neighbouring images',
  prefetchExplanation: 'Encodes the images next to the one on screen in the background, so the first click answers at once.',
  precompute: 'Precompute all images',
  cancelPrecompute: 'Cancel precomputation',
  cache: 'In-memory embedding cache',
  installFromFiles: 'Install from local model files',
  installFromFilesHint: "Choose the folder that holds the model's files; each is checked against its published checksum.",
  installButton: 'Install from files…',
  chooseFolder: 'Choose folder…',
  installModel: 'Model to install',
  cancelling: 'Cancelling…',
  // The download command refuses such a model with the same words.
  checksumsUnknown: kModelTexts.checksumsUnknown,
  nothingEncoded: 'Nothing could be encoded.',
  models: 'Models',
  performance: 'Performance',
} as const;

export const readTerms = (licenseName: string) => `Read the ${licenseName}`;
export const downloading = (displayName: string) => `Downloading ${displayName}`;
export const alreadyDownloaded = (size: string) => `${size} already downloaded — resuming will not start over.`;
export const activationFailed = (error: string) => `The selected model could not be loaded: ${error}`;
export const installing = (displayName: string) => `Installing ${displayName}: copying and checking its files…`;
export const precomputeProgress = (done: number, total: number) => `${done} / ${total} images`;

export const kProviders: { value: string; label: string }[] = [
  { value: 'auto', label: 'Automatic' },
  { value: 'cpu', label: 'CPU' },
  { value: 'coreml', label: 'CoreML / Metal (Apple Silicon M-Series & Neural Engine)' },
  { value: 'directml', label: 'DirectML (Windows)' },
  { value: 'cuda', label: 'CUDA (NVIDIA)' },
];
