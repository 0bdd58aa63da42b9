// Storage maintenance.
import { callCommand } from '../ipc';

export const storageSummary = () => callCommand<unknown>('storage_summary');
export const storageCleanup = (itemIds: string[], jobId: string) =>
  callCommand<unknown>('storage_cleanup', { itemIds, jobId });
