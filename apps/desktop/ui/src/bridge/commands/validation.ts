// Validation runs, findings and reports.
import { callCommand } from '../ipc';

export const validationStart = () => callCommand<string>('validation_start');
export const validationCancel = (jobId: string) => callCommand<void>('validation_cancel', { jobId });
export const validationLastFindings = () => callCommand<unknown>('validation_last_findings');
export const validationApplyFix = (fix: unknown) => callCommand<unknown>('validation_apply_fix', { fix });
export const reportsGenerate = (format: string) => callCommand<unknown>('reports_generate', { format });
