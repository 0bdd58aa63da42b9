// Segmentation assistant.
import { callCommand } from '../ipc';

export const segmenterStatus = () => callCommand<unknown>('segmenter_status');
export const segmenterModelsList = () => callCommand<unknown>('segmenter_models_list');
export const segmenterModelLicense = (modelId: string) => callCommand<unknown>('segmenter_model_license', { modelId });
export const segmenterModelDownloadStart = (modelId: string) =>
  callCommand<string>('segmenter_model_download_start', { modelId });
export const segmenterModelRemove = (modelId: string) => callCommand<unknown>('segmenter_model_remove', { modelId });
export const segmenterJobCancel = (jobId: string) => callCommand<void>('segmenter_job_cancel', { jobId });
export const segmenterActivate = (modelId: string) => callCommand<unknown>('segmenter_activate', { modelId });
export const segmenterPrepareImage = (imageId: string, priority?: unknown) =>
  callCommand<unknown>('segmenter_prepare_image', { imageId, priority });
export const segmenterPrepareDataset = () => callCommand<unknown>('segmenter_prepare_dataset');
/** The box prompt travels as an explicit null when absent. */
export const segmenterPredict = (imageId: string, points: unknown[], boxPrompt?: unknown) =>
  callCommand<unknown>('segmenter_predict', { imageId, points, boxPrompt: boxPrompt ?? null });
