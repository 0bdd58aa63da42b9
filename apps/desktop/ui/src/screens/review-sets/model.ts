// The rules of the review-set dialogs and actions: defaults, previews, range checks and texts.
import type { MovedFromSet, ProjectStats, ReviewSet, ReviewSets, WorkflowStatus } from '../../bridge/types';
import { counted } from '../../ui/plural';

export const kMinReviewers = 1;
export const kMaxReviewers = 50;
export const kDefaultImagesPerSet = 250;
export const kDefaultRangeEnd = 100;

export const kStaleRevisionCode = 'reviewSets.stale_revision';
export const kStaleReloaded =
  'Someone else changed this split while you had it open. It has been reloaded — check it and try again.';
export const kEvenedOut = 'Evened out the work that is still to do';
export const kBlankName = 'Please provide a name for this split.';

const kLetters = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ';

/** "Set A" … "Set Z", then "Set 27", "Set 28" … */
export function defaultSetName(position: number): string {
  return position < kLetters.length ? `Set ${kLetters[position]}` : `Set ${position + 1}`;
}

export const imagesText = (n: number) => (n === 1 ? '1 image' : `${n.toLocaleString()} images`);

export function unreviewedCount(stats: ProjectStats | null): number {
  return stats?.countsByWorkflowStatus.find((row) => row.status === 'unreviewed')?.imageCount ?? 0;
}

export function defaultReviewerCount(contributorCount: number): number {
  return Math.max(2, Math.min(contributorCount > 0 ? contributorCount : 2, 8));
}

export const clampReviewers = (n: number) => Math.min(kMaxReviewers, Math.max(kMinReviewers, Math.floor(n) || kMinReviewers));

/** Sets needed for `count` images at `size` each. */
export const setsForSize = (count: number, size: number) => Math.max(1, Math.ceil(count / Math.max(1, size)));

/** Names of `n` rows: those typed stay at their positions, new positions get default names. */
export function resizeNames(names: readonly string[], n: number): string[] {
  return Array.from({ length: n }, (_, i) => names[i] ?? defaultSetName(i));
}

/** Cards dealt one at a time: set i gets floor(count / n), plus one while i < count mod n. */
export function previewReplace(count: number, n: number): number[] {
  if (n <= 0) return [];
  const base = Math.floor(count / n);
  const extra = count % n;
  return Array.from({ length: n }, (_, i) => base + (i < extra ? 1 : 0));
}

/** New images dealt in turn to the sets, smallest first, ties in file order; one count per set. */
export function previewExtend(sizes: readonly number[], newImages: number): number[] {
  const n = sizes.length;
  const added = new Array<number>(n).fill(0);
  if (n === 0) return added;
  const order = sizes.map((size, i) => ({ size, i })).sort((a, b) => a.size - b.size || a.i - b.i);
  const base = Math.floor(newImages / n);
  const extra = newImages % n;
  order.forEach(({ i }, k) => (added[i] = base + (k < extra ? 1 : 0)));
  return added;
}

export const idsInSets = (sets: readonly ReviewSet[]) => sets.reduce((sum, set) => sum + set.imageIds.length, 0);

export type DivideMode = 'replace' | 'extend';

export interface DivideInput {
  mode: DivideMode;
  count: number;
  inNoSet: number;
  names: readonly string[];
}

/** Why the divide dialog cannot submit, or null. */
export function divideBlock({ mode, count, inNoSet, names }: DivideInput): string | null {
  if (mode === 'extend') return inNoSet <= 0 ? 'Every image in this selection is already in a set.' : null;
  if (count <= 0) return 'There are no images matching this selection to divide.';
  const trimmed = names.map((name) => name.trim());
  if (trimmed.some((name) => name === '')) return 'Every set needs a name.';
  const folded = trimmed.map((name) => name.toLowerCase());
  if (new Set(folded).size !== folded.length) return 'Two sets cannot share a name.';
  if (names.length > count) return `Only ${counted(count, 'image')} to divide, so some sets would be empty.`;
  return null;
}

export function divideDone(imagesAssigned: number, setCount: number): string {
  if (imagesAssigned === 0) return 'Nothing new to divide — every image in that selection was already in a set';
  return `Divided ${counted(imagesAssigned, 'image')} across ${counted(setCount, 'set')}`;
}

export type RangeCheck = { ok: true; start: number; end: number; count: number } | { ok: false; error: string };

/**
 * The range fields' check: whole numbers, from 1, "To" not before "From", "From" within a known
 * non-zero total (`tooFar` gives that text); "To" is cut to the total.
 */
export function checkRange(from: string, to: string, total: number | null, tooFar: (total: number) => string): RangeCheck {
  const whole = /^-?\d+$/;
  if (!whole.test(from.trim()) || !whole.test(to.trim())) return { ok: false, error: 'Both range ends must be whole numbers.' };
  const start = Number(from.trim());
  let end = Number(to.trim());
  if (start < 1) return { ok: false, error: 'The range starts at image 1.' };
  if (end < start) return { ok: false, error: '“To” must be the same as “From” or later.' };
  const known = total !== null && total > 0;
  if (known && start > total) return { ok: false, error: tooFar(total) };
  if (known) end = Math.min(end, total);
  return { ok: true, start, end, count: end - start + 1 };
}

export const customTooFar = (total: number) => `There ${total === 1 ? 'is' : 'are'} only ${counted(total, 'image')} to divide.`;
export const manageTooFar = (total: number) => `There ${total === 1 ? 'is' : 'are'} only ${counted(total, 'image')} in total.`;

/** The end a range starts with: min(max(total, 1), 100); an unknown total counts as `missing`. */
export function defaultRangeEnd(total: number | null, missing = 1): number {
  return Math.min(Math.max(total ?? missing, 1), kDefaultRangeEnd);
}

/** ", moving 5 images from Set A — Set A is now empty", or nothing when no set lost images. */
export function movedSummary(moved: readonly MovedFromSet[]): string {
  if (moved.length === 0) return '';
  const sum = moved.reduce((total, entry) => total + entry.moved, 0);
  let text = `, moving ${counted(sum, 'image')}`;
  text += moved.length === 1 ? ` from ${moved[0]!.setName}` : ` from ${counted(moved.length, 'other split')}`;
  const emptied = moved.filter((entry) => entry.nowEmpty).map((entry) => entry.setName);
  if (emptied.length > 0) text += ` — ${emptied.join(', ')} ${emptied.length === 1 ? 'is' : 'are'} now empty`;
  return text;
}

/** The sets after moving `imageIds` out of every set and, for a target, onto its end in that order. */
export function setsAfterMove(sets: readonly ReviewSet[], imageIds: readonly string[], targetId: string | null): ReviewSet[] {
  const moving = new Set(imageIds);
  const ordered = [...new Set(imageIds)];
  return sets.map((set) => {
    const kept = set.imageIds.filter((id) => !moving.has(id));
    return { ...set, imageIds: set.id === targetId ? [...kept, ...ordered] : kept };
  });
}

/** The "Move to" button's text; null target means no choice yet, "" the hand-back choice. */
export function moveButtonLabel(count: number, target: { name: string } | '' | null): string {
  if (target === null) return 'Move';
  if (target === '') return `Take ${imagesText(count)} out of every set`;
  return `Move ${imagesText(count)} to ${target.name}`;
}

export function moveDone(count: number, targetId: string | null, answer: ReviewSets): string {
  if (targetId === null) return `Took ${counted(count, 'image')} out of every set`;
  const name = answer.sets.find((set) => set.id === targetId)?.name ?? 'another set';
  return `Moved ${counted(count, 'image')} to ${name}`;
}

export const kRemoveStatuses: { status: WorkflowStatus; label: string }[] = [
  { status: 'unreviewed', label: 'Unreviewed (Default)' },
  { status: 'inReview', label: 'In Review' },
  { status: 'approved', label: 'Approved' },
  { status: 'needsChanges', label: 'Needs Changes' },
  { status: 'skipped', label: 'Skipped' },
];

export type RemoveChoice =
  | { kind: 'setStatus'; status: WorkflowStatus }
  | { kind: 'keepStatus' }
  | { kind: 'moveToSet'; targetId: string | null };

/** The remove request: an image action only for a set that holds images. */
export function removeRequest(set: ReviewSet, choice: RemoveChoice, expectedRevision: number): Record<string, unknown> {
  const request: Record<string, unknown> = { id: set.id, expectedRevision };
  if (set.imageIds.length === 0) return request;
  if (choice.kind === 'setStatus') request.imageAction = { setStatus: choice.status };
  else if (choice.kind === 'keepStatus') request.imageAction = { keepStatus: null };
  else if (choice.targetId) request.imageAction = { moveToSet: choice.targetId };
  return request;
}

export type AssigneeMode = 'contributor' | 'custom';

export interface AssigneeChoice {
  mode: AssigneeMode;
  /** The chosen contributor's user id, or "". */
  userId: string;
  customName: string;
}

/** The assignee and assignee name a request carries for the chooser's state. */
export function assigneeOf(choice: AssigneeChoice, nameOf: (userId: string) => string | null) {
  if (choice.mode === 'custom') {
    const name = choice.customName.trim();
    return { assignee: null, assigneeName: name === '' ? null : name };
  }
  if (!choice.userId) return { assignee: null, assigneeName: null };
  return { assignee: choice.userId, assigneeName: nameOf(choice.userId) };
}

/** Where the manage form starts for a set: its assignee, else its assignee name as custom text. */
export function initialAssignee(set: ReviewSet): AssigneeChoice {
  if (set.assignee) return { mode: 'contributor', userId: set.assignee, customName: '' };
  if (set.assigneeName) return { mode: 'custom', userId: '', customName: set.assigneeName };
  return { mode: 'contributor', userId: '', customName: '' };
}
