import { describe, expect, it } from 'vitest';
import type { Contributor } from '../../bridge/types';
import { contributorRows } from './contributors';

const person = (userId: string, eventCount: number, lastActiveAt: string | null, isLive = false): Contributor => ({
  userId,
  displayName: userId,
  eventCount,
  lastActiveAt,
  isLive,
});

const people = [
  person('ann', 5, '2026-01-02T00:00:00Z'),
  person('me', 1, '2026-01-01T00:00:00Z'),
  person('bo', 9, null),
  person('cy', 5, '2026-01-03T00:00:00Z', true),
  person('di', 9, '2026-01-04T00:00:00Z'),
];
const me = { userId: 'me', displayName: 'Me', deviceId: 'dev' };

describe('contributor rows', () => {
  it.each([
    ['default', ['me', 'ann', 'bo', 'cy', 'di']],
    ['edits', ['me', 'bo', 'di', 'ann', 'cy']],
    ['lastActive', ['me', 'cy', 'di', 'ann', 'bo']],
  ] as const)('%s keeps the own row first', (sort, order) => {
    expect(contributorRows(people, sort, me).map((row) => row.contributor.userId)).toEqual(order);
  });

  it('shares are of all edits, and all empty when nobody edited', () => {
    expect(contributorRows(people, 'default', null).map((row) => row.share)).toEqual([5 / 29, 1 / 29, 9 / 29, 5 / 29, 9 / 29]);
    expect(contributorRows([person('a', 0, null), person('b', 0, null)], 'edits', null).map((row) => row.share)).toEqual([0, 0]);
  });
});
