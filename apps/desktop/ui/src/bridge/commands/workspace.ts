// Annotation editing and workspace commits.
import { callCommand } from '../ipc';
import type { ApplyResult, ClassSummary, CommitResult, ConflictDetails } from '../types';

export const annotationsApplyOperation = (operation: unknown) =>
  callCommand<ApplyResult>('annotations_apply_operation', { operation });
export const annotationsList = (imageId: string) => callCommand<unknown[]>('annotations_list', { imageId });
export const masksGetOutline = (annotationId: string) => callCommand<unknown>('masks_get_outline', { annotationId });
export const projectClassColorSet = (projectId: string, classId: number, color: string) =>
  callCommand<ClassSummary>('project_class_color_set', { projectId, classId, color });
/** A single attempt; `commitWorkspace` in ../jobs.ts retries while a sync runs. */
export const workspaceCommitOnce = () => callCommand<CommitResult>('workspace_commit');
export const workspaceUndo = () => callCommand<ApplyResult>('workspace_undo');
export const workspaceRedo = () => callCommand<ApplyResult>('workspace_redo');
export const workspaceListConflicts = () => callCommand<string[]>('workspace_list_conflicts');
export const workspaceGetConflict = (imageId: string) => callCommand<ConflictDetails>('workspace_get_conflict', { imageId });
export const workspaceResolveConflict = (imageId: string, keepMine: boolean) =>
  callCommand<void>('workspace_resolve_conflict', { imageId, keepMine });
export const workspaceResolveConflicts = (imageIds: string[], keepMine: boolean) =>
  callCommand<void>('workspace_resolve_conflicts', { imageIds, keepMine });
