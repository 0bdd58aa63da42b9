// Export, its preflight and its history.
import { callCommand } from '../ipc';
import type { ExportHistory } from '../types';

export interface ExportPreflightArgs {
  format: unknown;
  filter?: unknown;
  splitPlan?: unknown;
  poseBox?: unknown;
  requestId?: string;
}

export const exportPreflight = ({ format, filter, splitPlan, poseBox, requestId }: ExportPreflightArgs) =>
  callCommand<unknown>('export_preflight', { format, filter, splitPlan, poseBox, requestId });
export const exportCheckDestination = (destination: unknown) =>
  callCommand<unknown>('export_check_destination', { destination });
export const exportStart = (config: unknown) => callCommand<string>('export_start', { config });
export const exportCancel = (jobId: string) => callCommand<void>('export_cancel', { jobId });
export const exportsHistoryList = () => callCommand<ExportHistory>('exports_history_list');
export const exportsHistoryRemove = (id: string) => callCommand<ExportHistory>('exports_history_remove', { id });
export const exportsHistoryClear = () => callCommand<ExportHistory>('exports_history_clear');
