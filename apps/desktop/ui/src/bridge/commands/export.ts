// Export, its preflight and its history.
import { callCommand } from '../ipc';
import type {
  DestinationCheck,
  ExportConfig,
  ExportDestination,
  ExportFilter,
  ExportFormatId,
  ExportHistory,
  ExportPreflight,
  PoseBoxSettings,
  SplitPlanRequest,
} from '../types';

export interface ExportPreflightArgs {
  format: ExportFormatId;
  filter: ExportFilter;
  splitPlan?: SplitPlanRequest;
  poseBox?: PoseBoxSettings;
  /** The command reads an unsigned whole number. */
  requestId?: number;
}

/** Absent parts stay out of the JSON: undefined values are not sent. */
export const exportPreflight = ({ format, filter, splitPlan, poseBox, requestId }: ExportPreflightArgs) =>
  callCommand<ExportPreflight>('export_preflight', { format, filter, splitPlan, poseBox, requestId });
export const exportCheckDestination = (destination: ExportDestination) =>
  callCommand<DestinationCheck>('export_check_destination', { destination });
export const exportStart = (config: ExportConfig) => callCommand<string>('export_start', { config });
export const exportCancel = (jobId: string) => callCommand<void>('export_cancel', { jobId });
export const exportsHistoryList = () => callCommand<ExportHistory>('exports_history_list');
export const exportsHistoryRemove = (id: string) => callCommand<ExportHistory>('exports_history_remove', { id });
export const exportsHistoryClear = () => callCommand<ExportHistory>('exports_history_clear');
