// Opening, importing and closing projects.
import { callCommand } from '../ipc';
import type { Detection, ImportIntoOpenRequest, ImportIntoOpenResult, ProjectSource } from '../types';

export const projectOpenStart = (path: string) => callCommand<string>('project_open_start', { path });
export const projectDetectImport = (path: string) =>
  callCommand<Detection>('project_detect_import', { path });
export const projectImportStart = (mode: 'initialize' | 'repair', request: ProjectSource) =>
  callCommand<string>('project_import_start', { mode, request });
export const projectImportIntoOpen = (request: ImportIntoOpenRequest, jobId: string) =>
  callCommand<ImportIntoOpenResult>('project_import_into_open', { request, jobId });
export const projectClose = (discardEdits: boolean) => callCommand<void>('project_close', { discardEdits });
export const projectJobCancel = (jobId: string) => callCommand<void>('project_job_cancel', { jobId });
