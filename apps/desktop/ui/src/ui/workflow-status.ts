import type { WorkflowStatus } from '../bridge/types';
import type { Tone } from './tone';

export const kWorkflowStatusLabels: Record<WorkflowStatus, string> = {
  unreviewed: 'Unreviewed',
  inReview: 'In review',
  approved: 'Approved',
  needsChanges: 'Needs changes',
  skipped: 'Skipped',
  conflict: 'Conflict',
};

export const kWorkflowStatusTones: Record<WorkflowStatus, Tone> = {
  unreviewed: 'neutral',
  inReview: 'accent',
  approved: 'ok',
  needsChanges: 'warning',
  skipped: 'muted',
  conflict: 'danger',
};

export const kWorkflowStatusShortcuts: Partial<Record<WorkflowStatus, string>> = {
  unreviewed: 'Q',
  inReview: 'W',
  approved: 'E',
  needsChanges: '⇧E',
};

/** An unknown status reads as unreviewed. */
export function knownStatus(status: string): WorkflowStatus {
  return Object.hasOwn(kWorkflowStatusLabels, status) ? (status as WorkflowStatus) : 'unreviewed';
}
