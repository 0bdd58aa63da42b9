// Segmentation assistant.
import { callCommand } from '../ipc';
import type { ModelStatus, PredictBox, PredictPoint, PredictResult, SegmenterStatus } from '../types';

export type PreparePriority = 'active' | 'prefetch';

export const segmenterStatus = () => callCommand<SegmenterStatus>('segmenter_status');
export const segmenterModelsList = () => callCommand<ModelStatus[]>('segmenter_models_list');
export const segmenterModelLicense = (modelId: string) => callCommand<string>('segmenter_model_license', { modelId });
export const segmenterModelDownloadStart = (modelId: string) =>
  callCommand<string>('segmenter_model_download_start', { modelId });
/** Each file of the model is taken from the first path whose last component is its name. */
export const segmenterModelInstallFromFiles = (modelId: string, paths: readonly string[]) =>
  callCommand<null>('segmenter_model_install_from_files', { modelId, paths });
export const segmenterModelRemove = (modelId: string) => callCommand<null>('segmenter_model_remove', { modelId });
export const segmenterJobCancel = (jobId: string) => callCommand<null>('segmenter_job_cancel', { jobId });
export const segmenterActivate = (modelId: string) => callCommand<SegmenterStatus>('segmenter_activate', { modelId });
/** Null when the image's embeddings are ready, else the id of the job preparing them. */
export const segmenterPrepareImage = (imageId: string, priority: PreparePriority) =>
  callCommand<string | null>('segmenter_prepare_image', { imageId, priority });
export const segmenterPrepareDataset = () => callCommand<string>('segmenter_prepare_dataset');
/** The box prompt travels as an explicit null when absent. */
export const segmenterPredict = (imageId: string, points: readonly PredictPoint[], boxPrompt: PredictBox | null) =>
  callCommand<PredictResult>('segmenter_predict', { imageId, points, boxPrompt });
