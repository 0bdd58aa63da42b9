// The browsing scope remembered per project under "kestrova.scope.{projectId}".
import { kDatasetSplits, kWorkflowStatuses, type DatasetSplit, type WorkflowStatus } from '../bridge/types';
import { readText, writeText } from './storage';

export const kScopeMemoryPrefix = 'kestrova.scope.';

export interface RememberedScope {
  status?: WorkflowStatus;
  reviewSetId?: string;
  split?: DatasetSplit;
}

export function readRememberedScope(projectId: string): RememberedScope | null {
  const text = readText(kScopeMemoryPrefix + projectId);
  if (text === null) return null;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return null;
  const raw = value as Record<string, unknown>;
  const scope: RememberedScope = {};
  if ((kWorkflowStatuses as readonly unknown[]).includes(raw.status)) scope.status = raw.status as WorkflowStatus;
  if (typeof raw.reviewSetId === 'string' && raw.reviewSetId !== '') scope.reviewSetId = raw.reviewSetId;
  if ((kDatasetSplits as readonly unknown[]).includes(raw.split)) scope.split = raw.split as DatasetSplit;
  return scope;
}

export function rememberScope(projectId: string, scope: { reviewSetId: string; split: string }): void {
  const value: Record<string, string> = {};
  if (scope.reviewSetId) value.reviewSetId = scope.reviewSetId;
  if (scope.split) value.split = scope.split;
  writeText(kScopeMemoryPrefix + projectId, JSON.stringify(value));
}
