// What the dashboard derives from the statistics and the review-set progress.
import type { DatasetSplit, ProjectStats, ReviewSetProgress, UserIdentity, WorkflowStatus } from '../../bridge/types';
import type { Scope } from '../../state/scope';
import type { Tone } from '../../ui';

export interface StatusRow {
  status: WorkflowStatus;
  label: string;
  legend: string;
  tone: Tone;
  description: string;
}

/** Also the order of the legend and of the overall bar. */
export const kStatusRows: StatusRow[] = [
  { status: 'approved', label: 'Approved', legend: 'Approved', tone: 'ok', description: 'Signed off' },
  { status: 'skipped', label: 'Skipped', legend: 'Skipped', tone: 'muted', description: 'Set aside on purpose' },
  { status: 'needsChanges', label: 'Needs changes', legend: 'Needs changes', tone: 'warning', description: 'Sent back for fixes' },
  { status: 'inReview', label: 'In review', legend: 'In review', tone: 'accent', description: 'Started, but not decided yet' },
  { status: 'unreviewed', label: 'Unreviewed', legend: 'To review', tone: 'neutral', description: 'No decision yet' },
  { status: 'conflict', label: 'Conflict', legend: 'Conflict', tone: 'danger', description: 'Changed by two people; pick a version' },
];

export const kSplits: [DatasetSplit, string][] = [
  ['train', 'Train'],
  ['validation', 'Validation'],
  ['test', 'Test'],
  ['unassigned', 'Unassigned'],
];
export const splitName = (split: string) => kSplits.find(([id]) => id === split)?.[1] ?? split;

const kQcTagNames: Record<string, string> = {
  blurry: 'Blurry',
  missingAnnotation: 'Missing annotation',
  wrongClass: 'Wrong class',
  badPolygon: 'Bad polygon',
  duplicate: 'Duplicate',
  classAmbiguity: 'Class ambiguity',
};

export function qcTagName(tag: string): string {
  if (Object.hasOwn(kQcTagNames, tag)) return kQcTagNames[tag]!;
  if (tag.startsWith('other:') && tag.length > 'other:'.length) return tag.slice('other:'.length);
  return tag;
}

export const kSetsShown = 6;
export const kClassesShown = 5;
export const kPeopleShown = 4;
export const kWideLayoutPx = 1180;
export const kDetailsOpenKey = 'kestrova.dashboard.details-open';

export const statusCount = (stats: ProjectStats, status: WorkflowStatus) =>
  stats.countsByWorkflowStatus.filter((row) => row.status === status).reduce((sum, row) => sum + row.imageCount, 0);

export interface Partition {
  split: DatasetSplit;
  total: number;
  approved: number;
  inReview: number;
  waiting: number;
}

export function partitions(stats: ProjectStats): Partition[] {
  return kSplits
    .map(([split]) => {
      const rows = stats.countsBySplitStatus.filter((row) => row.split === split);
      const of = (status: WorkflowStatus) => rows.filter((r) => r.status === status).reduce((s, r) => s + r.imageCount, 0);
      return {
        split,
        total: rows.reduce((sum, row) => sum + row.imageCount, 0),
        approved: of('approved'),
        inReview: of('inReview'),
        waiting: of('unreviewed'),
      };
    })
    .filter((partition) => partition.total > 0);
}

/** The partitions the digit keys open: none unless some split other than "unassigned" exists. */
export function splitGroupPartitions(stats: ProjectStats): Partition[] {
  const all = partitions(stats);
  return all.some((p) => p.split !== 'unassigned') ? all : [];
}

export function sortedSets(sets: readonly ReviewSetProgress[], identity: UserIdentity | null, locale?: string): ReviewSetProgress[] {
  const mine = (set: ReviewSetProgress) => identity !== null && set.assignee === identity.userId;
  return [...sets].sort((a, b) => Number(mine(b)) - Number(mine(a)) || a.name.localeCompare(b.name, locale));
}

export function ownSet(sorted: readonly ReviewSetProgress[], identity: UserIdentity | null): ReviewSetProgress | null {
  if (!identity) return null;
  return sorted.find((set) => set.assignee === identity.userId) ?? null;
}

const count = (n: number, locale?: string) => n.toLocaleString(locale);
const plural = (n: number, one: string, many: string, locale?: string) => `${count(n, locale)} ${n === 1 ? one : many}`;
const images = (n: number, locale?: string) => plural(n, 'image', 'images', locale);
const needS = (n: number) => (n === 1 ? 's' : '');

export interface NextUpAction {
  kind: 'import' | 'open' | 'export';
  tone: 'normal' | 'danger';
  title: string;
  detail: string;
  label: string;
  scope?: Partial<Scope>;
  progress?: { done: number; total: number; label: string };
}

export function nextUp(stats: ProjectStats, own: ReviewSetProgress | null, locale?: string): NextUpAction {
  const open = (title: string, detail: string, label: string, scope: Partial<Scope>, tone: 'normal' | 'danger' = 'normal'): NextUpAction => ({
    kind: 'open',
    tone,
    title,
    detail,
    label,
    scope,
  });
  if (stats.imageCount === 0)
    return {
      kind: 'import',
      tone: 'normal',
      title: 'Bring in your images',
      detail: 'Add a dataset folder to start labeling. Existing YOLO and COCO layouts are detected for you.',
      label: 'Import dataset',
    };
  if (stats.conflictCount > 0)
    return open(
      `Resolve ${plural(stats.conflictCount, 'conflict', 'conflicts', locale)}`,
      'Someone else changed the same images. Choose which version to keep before going on.',
      'Resolve conflicts',
      { status: 'conflict' },
      'danger',
    );
  if (own && own.waiting > 0) {
    const started = own.reviewed > 0;
    return {
      ...open(
        `${images(own.waiting, locale)} to review in ${own.name}`,
        started ? `Your set. ${count(own.reviewed, locale)} of ${count(own.total, locale)} already reviewed.` : 'Your set. Pick up right where it starts.',
        started ? 'Continue reviewing' : 'Start reviewing',
        { reviewSetId: own.id, status: 'unreviewed' },
      ),
      progress: { done: own.reviewed, total: own.total, label: own.name },
    };
  }
  if (own && own.needsChanges > 0)
    return open(
      `${images(own.needsChanges, locale)} in ${own.name} need${needS(own.needsChanges)} changes`,
      'These were sent back for fixes.',
      'Fix them',
      { reviewSetId: own.id, status: 'needsChanges' },
    );
  const u = statusCount(stats, 'unreviewed');
  const needsChanges = statusCount(stats, 'needsChanges');
  const r = statusCount(stats, 'approved') + needsChanges + statusCount(stats, 'skipped');
  if (u > 0)
    return open(
      `${images(u, locale)} to review`,
      r > 0 ? `${count(r, locale)} already reviewed. Keep the momentum.` : 'A fresh start. Work through them one by one.',
      r > 0 ? 'Continue reviewing' : 'Start reviewing',
      { status: 'unreviewed' },
    );
  if (needsChanges > 0)
    return open(`${images(needsChanges, locale)} need${needS(needsChanges)} changes`, 'Everything else has been looked at.', 'Fix them', {
      status: 'needsChanges',
    });
  const inReview = statusCount(stats, 'inReview');
  if (inReview > 0)
    return open(`${images(inReview, locale)} still in review`, 'Almost there. Finish the ones that were started.', 'Finish review', {
      status: 'inReview',
    });
  return {
    kind: 'export',
    tone: 'normal',
    title: 'Everything is reviewed',
    detail: 'Nice work. Export the dataset when you are ready.',
    label: 'Export dataset',
  };
}

export interface AttentionInput {
  stats: ProjectStats;
  committing: boolean;
  syncMode: string | null | undefined;
  unsentCount: number;
  canSend: boolean;
}

export interface AttentionNotice {
  kind: 'commit' | 'validation' | 'send';
  text: string;
  action: string;
  tone: 'warning' | 'danger';
}

export function attentionNotice({ stats, committing, syncMode, unsentCount, canSend }: AttentionInput, locale?: string): AttentionNotice | null {
  if (stats.pendingCommit)
    return {
      kind: 'commit',
      text: 'You have changes that are not committed yet.',
      action: committing ? 'Committing…' : 'Commit now',
      tone: 'warning',
    };
  const errors = stats.lastValidation?.errorCount ?? 0;
  if (errors > 0)
    return {
      kind: 'validation',
      text: `${count(errors, locale)} data ${errors === 1 ? 'issue blocks' : 'issues block'} a clean export.`,
      action: 'Review issues',
      tone: 'danger',
    };
  if (syncMode && syncMode !== 'direct' && unsentCount > 0 && canSend)
    return {
      kind: 'send',
      text: `${count(unsentCount, locale)} ${unsentCount === 1 ? 'image is' : 'images are'} waiting to be shared.`,
      action: 'Send changes',
      tone: 'warning',
    };
  return null;
}

export function percentText(part: number, total: number): string {
  if (!(total > 0) || !(part > 0)) return '0%';
  if (part >= total) return '100%';
  const n = Math.round((part / total) * 100);
  if (n === 0) return '<1%';
  if (n === 100) return '>99%';
  return `${n}%`;
}

export function classBarWidth(countOf: number, largest: number): string {
  if (!(largest > 0)) return '0%';
  return `${(Math.min(1, Math.max(0, countOf / largest)) * 100).toFixed(3)}%`;
}

export function initials(name: string): string {
  const trimmed = name.trim();
  const parts = trimmed.split(/[\s._-]+/).filter(Boolean);
  let text: string;
  if (parts.length >= 2) text = [...parts[0]!][0]! + [...parts[1]!][0]!;
  else {
    const capitals = trimmed.match(/[A-Z]/g);
    text = capitals && capitals.length >= 2 ? capitals[0]! + capitals[1]! : [...(parts[0] ?? '')].slice(0, 2).join('');
  }
  return text.toUpperCase() || '?';
}

export function contributorName(contributor: { userId: string; displayName?: string | null }, identity: UserIdentity | null): string {
  const own = contributor.displayName?.trim();
  if (own) return own;
  if (identity && contributor.userId === identity.userId) return identity.displayName?.trim() || 'Local User';
  return `Contributor (${contributor.userId.slice(-4)})`;
}

/** A review set's owner as its card shows it: the name, and the name its avatar's initials come from. */
export interface SetOwner {
  name: string;
  avatar: string;
}

/**
 * The assignee's name as stored with the set, else that of the contributor with the assignee's
 * user id, else "You" for the user's own set; null for a set nobody has. A set split to a
 * contributor keeps only the user id, so the name comes from the project's contributors.
 */
export function setOwner(
  set: { name: string; assignee?: string | null; assigneeName?: string | null },
  contributors: readonly { userId: string; displayName?: string | null }[],
  identity: UserIdentity | null,
  mine: boolean,
): SetOwner | null {
  const stored = set.assigneeName?.trim();
  if (stored) return { name: stored, avatar: stored };
  const person = set.assignee ? contributors.find((c) => c.userId === set.assignee) : undefined;
  const known = person?.displayName?.trim();
  if (known) return { name: known, avatar: known };
  if (mine) return { name: 'You', avatar: set.name };
  if (!set.assignee) return null;
  const name = contributorName({ userId: set.assignee }, identity);
  return { name, avatar: name };
}

export function sameScope(active: Partial<Scope>, door: Partial<Scope>): boolean {
  const keys: (keyof Scope)[] = ['status', 'reviewSetId', 'split', 'qc', 'findingRule'];
  return keys.every((key) => (active[key] || '') === (door[key] || ''));
}

export function isTypingTarget(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  return target.isContentEditable || ['INPUT', 'TEXTAREA', 'SELECT'].includes(target.tagName);
}
