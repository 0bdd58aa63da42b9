// The image browser's rules, free of components: list windows, the position box, marks,
// QC tags, the scope chips and the bulk bar's tag keys.
import type { DatasetSplit, ImageSummary, QcTag, ReviewSet, WorkflowStatus } from '../../bridge/types';
import type { Scope } from '../../state/scope';
import { kBuiltInQcTags, kSplitLabels } from '../../ui/labels';
import { kWorkflowStatusLabels } from '../../ui/workflow-status';
import { ruleTitle } from '../../ui/rule-titles';
import { counted } from '../../ui/plural';

export const kCellWidth = 112;
/** Cells created beyond each edge of the visible ones. */
export const kCellOverscan = 2;
/** The window extends when the view comes this many cells from its end. */
export const kExtendWithin = 3;
export const kPageSize = 200;
/** The filmstrip rests, and its cells ask for their thumbnails, this long after the last scroll. */
export const kThumbnailSettleMs = 120;
export const kMaxReload = 1000;
export const kCustomTagMax = 64;
export const kListLoadFailed = 'Could not load the image list: ';

export const kStatusBusy = 'A review status update is already in progress';
export const kStatusChangeFailed = 'Could not change review status: ';
export const kConflictNote = 'Set aside after a concurrent edit. Resolve the conflict before reviewing.';

/** The statuses a user can set, in the order the buttons show them. */
export const kSettableStatuses: readonly WorkflowStatus[] = ['unreviewed', 'inReview', 'approved', 'needsChanges', 'skipped'];

/** Offset and limit of a window load: new filters start over, a reload keeps the window. */
export function reloadPlan(filtersChanged: boolean, start: number, loadedCount: number): { offset: number; limit: number } {
  if (filtersChanged) return { offset: 0, limit: kPageSize };
  return { offset: start, limit: Math.min(Math.max(loadedCount, kPageSize), kMaxReload) };
}

/** Where a reload that came back empty over a non-empty list starts again. */
export function disappearedBelowOffset(itemCount: number, total: number, offset: number): number | null {
  if (itemCount > 0 || total <= 0 || offset <= 0) return null;
  return Math.max(0, total - kPageSize);
}

/** The first position (from 0) of the window loaded around a 1-based position. */
export function jumpWindowStart(position: number, total: number): number {
  return Math.max(0, Math.min(position - 1 - kPageSize / 2, Math.max(0, total - kPageSize)));
}

/** The position a typed number jumps to, or null when it jumps nowhere. */
export function positionBoxTarget(text: string, current: number | null, total: number): number | null {
  if (total === 0 || !/^\d+$/.test(text.trim())) return null;
  const target = Math.min(Math.max(Number(text.trim()), 1), total);
  return target === current ? null : target;
}

/** Whether setting a status under a status filter moves on to the next image still in it. */
export function asksForNextMatch(filterStatus: WorkflowStatus | '', newStatus: WorkflowStatus): boolean {
  return filterStatus !== '' && filterStatus !== 'approved' && newStatus !== filterStatus;
}

/** Cells to create, [first, end), for a strip scrolled to `scrollLeft`. */
export function visibleRange(scrollLeft: number, viewportWidth: number, count: number): { first: number; end: number } {
  const first = Math.max(0, Math.floor(scrollLeft / kCellWidth) - kCellOverscan);
  const end = Math.min(count, Math.ceil((scrollLeft + viewportWidth) / kCellWidth) + kCellOverscan);
  return { first, end: Math.max(first, end) };
}

/** The scroll position that puts a cell in the middle, or null while it is well inside the view. */
export function centringScroll(index: number, scrollLeft: number, viewportWidth: number): number | null {
  const left = index * kCellWidth;
  const inside = left >= scrollLeft + kCellWidth && left + kCellWidth <= scrollLeft + viewportWidth - kCellWidth;
  if (inside) return null;
  return Math.max(0, left + kCellWidth / 2 - viewportWidth / 2);
}

export interface Marks {
  marked: string[];
  /** The image clicked last, where a Shift range starts. */
  anchor: string | null;
}

export interface ClickModifiers {
  toggle: boolean;
  range: boolean;
}

/** A click on a cell: what is marked afterwards and whether the image becomes the selected one. */
export function clickMarks(marks: Marks, ids: readonly string[], id: string, current: string | null, mods: ClickModifiers): Marks & { select: boolean } {
  if (mods.range) {
    const from = ids.indexOf(marks.anchor ?? current ?? id);
    const to = ids.indexOf(id);
    if (from < 0 || to < 0) return { marked: marks.marked, anchor: id, select: false };
    const range = ids.slice(Math.min(from, to), Math.max(from, to) + 1);
    const marked = [...marks.marked, ...range.filter((r) => !marks.marked.includes(r))];
    return { marked, anchor: marks.anchor ?? current ?? id, select: false };
  }
  if (mods.toggle) {
    const marked = marks.marked.includes(id) ? marks.marked.filter((m) => m !== id) : [...marks.marked, id];
    return { marked, anchor: id, select: false };
  }
  return { marked: [], anchor: id, select: true };
}

const n = (value: number) => value.toLocaleString();

const kBuiltInKeys = new Set(kBuiltInQcTags.map((tag) => tag.key));

/** "blurry" for a built-in tag, "other:{label}" for a custom one. */
export function qcTagKey(tag: QcTag): string {
  return tag.kind === 'other' ? `other:${tag.label}` : tag.kind;
}

export function qcTagLabel(tag: QcTag): string {
  if (tag.kind === 'other') return tag.label;
  return kBuiltInQcTags.find((t) => t.key === tag.kind)?.label ?? tag.kind;
}

/** A tag from a statistics key; null for a key that names no tag. */
export function qcTagFromKey(key: string): QcTag | null {
  if (kBuiltInKeys.has(key)) return { kind: key } as QcTag;
  if (key.startsWith('other:') && key.length > 'other:'.length) return { kind: 'other', label: key.slice('other:'.length) };
  return null;
}

/** The label of a statistics key, for the tag lists. */
export function qcKeyLabel(key: string): string {
  const tag = qcTagFromKey(key);
  return tag ? qcTagLabel(tag) : key;
}

/** Removes every tag with the toggled one's key, or appends it when none is there. */
export function toggleQcTag(tags: readonly QcTag[], tag: QcTag): QcTag[] {
  const key = qcTagKey(tag);
  return tags.some((t) => qcTagKey(t) === key) ? tags.filter((t) => qcTagKey(t) !== key) : [...tags, tag];
}

/** The list with a typed custom tag appended; null when there is nothing to send. */
export function withCustomTag(tags: readonly QcTag[], text: string): QcTag[] | null {
  const label = text.trim();
  if (label === '' || [...label].length > kCustomTagMax) return null;
  if (tags.some((t) => t.kind === 'other' && t.label === label)) return null;
  return [...tags, { kind: 'other', label }];
}

/** The keys the bulk bar's tag lists offer: the six fixed kinds, then the counted custom tags. */
export function bulkTagKeys(countedKeys: readonly string[]): string[] {
  const custom = countedKeys.filter((key) => key.startsWith('other:') && key.length > 'other:'.length);
  return [...kBuiltInQcTags.map((t) => t.key), ...custom.filter((key, i) => custom.indexOf(key) === i)];
}

export type ScopeField = keyof Scope;

export interface ScopeChip {
  field: ScopeField;
  label: string;
}

/** One chip per set filter, in a fixed order. */
export function scopeChips(scope: Scope, sets: readonly ReviewSet[] | null): ScopeChip[] {
  const chips: ScopeChip[] = [];
  if (scope.reviewSetId) {
    const set = sets?.find((s) => s.id === scope.reviewSetId);
    chips.push({ field: 'reviewSetId', label: `Set: ${set ? set.name : 'removed set'}` });
  }
  if (scope.split) chips.push({ field: 'split', label: kSplitLabels[scope.split as DatasetSplit] });
  if (scope.status) {
    chips.push({ field: 'status', label: scope.status === 'unreviewed' ? 'Waiting' : kWorkflowStatusLabels[scope.status] });
  }
  if (scope.qc) {
    const label =
      scope.qc === 'any'
        ? 'Any QC tag'
        : scope.qc === 'none'
          ? 'No QC tag'
          : `Tag: ${qcKeyLabel(scope.qc.slice('tag:'.length))}`;
    chips.push({ field: 'qc', label });
  }
  if (scope.findingRule) {
    chips.push({ field: 'findingRule', label: scope.findingRule === '*' ? 'Any data issue' : `Issue: ${ruleTitle(scope.findingRule)}` });
  }
  return chips;
}

export function scopeCountText(total: number): string {
  return total === 1 ? '1 image in' : `${n(total)} images in`;
}

export function cellTitle(image: ImageSummary): string {
  let title = `${image.relativePath} — ${kWorkflowStatusLabels[image.workflowStatus] ?? image.workflowStatus}`;
  if (image.qcTags.length > 0) title += `, tagged ${image.qcTags.map(qcTagLabel).join(', ')}`;
  return title;
}

export function cellName(image: ImageSummary): string {
  return `Open ${image.relativePath}, ${counted(image.annotationCount, 'annotation')}`;
}

export function imageSizeText(width: number, height: number): string {
  return `${n(width)} × ${n(height)}`;
}
