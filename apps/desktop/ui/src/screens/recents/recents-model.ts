// What the recent-projects panel shows: order, filter, labels and the time since an opening.
import type { RecentProject } from '../../bridge/types';

export type RecentStatus = 'available' | 'missing' | 'unreachable' | 'availableOffline' | 'checking';

export interface RecentEntry extends RecentProject {
  status: RecentStatus;
}

export const kOpenableStatuses: readonly RecentStatus[] = ['available', 'availableOffline', 'checking'];
export const isOpenable = (status: RecentStatus) => kOpenableStatuses.includes(status);

/** Shown only for the statuses that cannot be opened, and as the offline badge. */
export const kStatusTexts: Partial<Record<RecentStatus, string>> = {
  missing: 'Folder not found',
  unreachable: "Can't reach this location",
  availableOffline: 'Available offline',
};


/** More entries than this show the filter field without manage mode. */
export const kFilterThreshold = 8;

/** Pinned entries first, each group in list order. */
export function ordered(entries: readonly RecentEntry[]): RecentEntry[] {
  return [...entries.filter((e) => e.pinned), ...entries.filter((e) => !e.pinned)];
}

export function filtered(entries: readonly RecentEntry[], filter: string): RecentEntry[] {
  const needle = filter.trim().toLowerCase();
  if (!needle) return [...entries];
  return entries.filter((e) => e.name.toLowerCase().includes(needle) || e.datasetRoot.toLowerCase().includes(needle));
}

/** Statuses by root from a probe answer; entries without a row keep theirs. */
export function withStatuses(entries: readonly RecentEntry[], rows: readonly { datasetRoot: string; status: string }[]) {
  const byRoot = new Map(rows.map((row) => [row.datasetRoot, row.status as RecentStatus]));
  return entries.map((e) => (byRoot.has(e.datasetRoot) ? { ...e, status: byRoot.get(e.datasetRoot)! } : e));
}

const kUnits: [Intl.RelativeTimeFormatUnit, number][] = [
  ['year', 31557600],
  ['month', 2629800],
  ['week', 604800],
  ['day', 86400],
  ['hour', 3600],
  ['minute', 60],
];

const roundHalfUp = (x: number) => Math.floor(x + 0.5);

/** "just now", "2 minutes ago", "yesterday"…; empty for a time that does not parse. */
export function timeSince(lastOpenedAt: string, now: number = Date.now(), locale?: string): string {
  const then = Date.parse(lastOpenedAt);
  if (Number.isNaN(then)) return '';
  const seconds = roundHalfUp((now - then) / 1000);
  if (seconds < 60) return 'just now';
  const [unit, length] = kUnits.find(([, len]) => len <= seconds)!;
  const format = new Intl.RelativeTimeFormat(locale, { numeric: 'auto' });
  return format.format(-roundHalfUp(seconds / length), unit);
}
