// The browsing scope and the image-list filters that follow from it.
import type { DatasetSplit, ImageFilters, QcFilter, ReviewSet, WorkflowStatus } from '../bridge/types';
import type { RememberedScope } from './scope-memory';

/** Five texts, each empty when unset. */
export interface Scope {
  status: WorkflowStatus | '';
  reviewSetId: string;
  split: DatasetSplit | '';
  /** "any", "none" or "tag:{tag}". */
  qc: string;
  /** A validation rule id, or "*" for any finding. */
  findingRule: string;
}

export const kEmptyScope: Scope = { status: '', reviewSetId: '', split: '', qc: '', findingRule: '' };

export const kVanishedReviewSetToast = 'That review set no longer exists. Showing every set.';

export function scopeFrom(partial: Partial<Scope>): Scope {
  return { ...kEmptyScope, ...partial };
}

export function isScopeFiltered(scope: Scope): boolean {
  return Object.values(scope).some((field) => field !== '');
}

export function qcFilterOf(menuValue: string): QcFilter | undefined {
  if (menuValue === 'any') return { kind: 'any' };
  if (menuValue === 'none') return { kind: 'none' };
  if (menuValue.startsWith('tag:')) return { kind: 'tags', tags: [menuValue.slice('tag:'.length)] };
  return undefined;
}

export function filtersFromScope(scope: Scope): ImageFilters | undefined {
  if (!isScopeFiltered(scope)) return undefined;
  const filters: ImageFilters = {};
  if (scope.status) filters.workflowStatus = scope.status;
  if (scope.reviewSetId) filters.reviewSetId = scope.reviewSetId;
  if (scope.split) filters.split = scope.split;
  const qc = qcFilterOf(scope.qc);
  if (qc) filters.qc = qc;
  if (scope.findingRule) filters.findingRule = scope.findingRule;
  if (scope.status === 'approved') filters.order = 'approvedDesc';
  return filters;
}

export function defaultReviewSet(sets: readonly ReviewSet[], userId: string | undefined): ReviewSet | undefined {
  if (!userId) return undefined;
  return sets.find((set) => set.assignee === userId);
}

/** The review set and split to select when a project's review sets first load. */
export function initialScopeSelection(
  sets: readonly ReviewSet[],
  defaultSet: ReviewSet | undefined,
  remembered: RememberedScope | null,
): { reviewSetId?: string; split?: DatasetSplit } {
  if (!remembered) return defaultSet ? { reviewSetId: defaultSet.id } : {};
  const selection: { reviewSetId?: string; split?: DatasetSplit } = {};
  if (remembered.reviewSetId && sets.some((set) => set.id === remembered.reviewSetId)) {
    selection.reviewSetId = remembered.reviewSetId;
  } else if (defaultSet) {
    selection.reviewSetId = defaultSet.id;
  }
  if (remembered.split) selection.split = remembered.split;
  return selection;
}
