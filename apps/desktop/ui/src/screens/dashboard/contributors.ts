// The contributors dialog's rows: sorted, the user's own row first, each with its share of edits.
import type { Contributor, UserIdentity } from '../../bridge/types';

export type ContributorSort = 'default' | 'edits' | 'lastActive';

const time = (c: Contributor) => (c.lastActiveAt ? Date.parse(c.lastActiveAt) : Number.NaN);

function compare(sort: ContributorSort, a: Contributor, b: Contributor): number {
  if (sort === 'edits') return b.eventCount - a.eventCount;
  if (sort === 'lastActive') {
    if (a.isLive !== b.isLive) return a.isLive ? -1 : 1;
    const ta = time(a);
    const tb = time(b);
    if (Number.isNaN(ta) || Number.isNaN(tb)) return Number.isNaN(ta) === Number.isNaN(tb) ? 0 : Number.isNaN(ta) ? 1 : -1;
    return tb - ta;
  }
  return 0;
}

export function contributorRows(
  contributors: readonly Contributor[],
  sort: ContributorSort,
  identity: UserIdentity | null,
): { contributor: Contributor; own: boolean; share: number }[] {
  // Array sort is stable, so equal keys keep the order given.
  const sorted = [...contributors].sort((a, b) => compare(sort, a, b));
  const own = sorted.findIndex((c) => identity !== null && c.userId === identity.userId);
  if (own > 0) sorted.unshift(...sorted.splice(own, 1));
  const sum = contributors.reduce((total, c) => total + c.eventCount, 0) || 1;
  return sorted.map((contributor) => ({ contributor, own: identity !== null && contributor.userId === identity.userId, share: contributor.eventCount / sum }));
}
