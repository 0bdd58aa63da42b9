import { describe, expect, it } from 'vitest';
import { filtered, isOpenable, ordered, timeSince, withStatuses, type RecentEntry } from './recents-model';

const entry = (name: string, pinned = false, status: RecentEntry['status'] = 'checking'): RecentEntry => ({
  projectId: `prj_${name}`,
  datasetRoot: `/data/${name}`,
  name,
  format: 'yolo_detection',
  imageCount: 3,
  annotationCount: 0,
  classCount: 1,
  lastOpenedAt: '2026-01-01T00:00:00Z',
  pinned,
  status,
});

describe('the recent-projects model', () => {
  it('puts pinned entries first and keeps each group in list order', () => {
    const list = ['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'].map((n) => entry(n, n === 'j' || n === 'c'));
    expect(ordered(list).map((e) => e.name)).toEqual(['c', 'j', 'a', 'b', 'd', 'e', 'f', 'g', 'h', 'i']);
  });

  it('filters on name or root, trimmed and without case', () => {
    const list = [entry('Birds'), { ...entry('x'), datasetRoot: '/mnt/NAS/cats' }, entry('dogs')];
    expect(filtered(list, '  BIR ').map((e) => e.name)).toEqual(['Birds']);
    expect(filtered(list, 'nas/c').map((e) => e.name)).toEqual(['x']);
    expect(filtered(list, '   ')).toHaveLength(3);
    expect(filtered(list, 'zebra')).toEqual([]);
  });

  it('takes probe statuses by root and leaves the others', () => {
    const list = [entry('a'), entry('b')];
    const next = withStatuses(list, [{ datasetRoot: '/data/b', status: 'missing' }]);
    expect(next.map((e) => e.status)).toEqual(['checking', 'missing']);
  });

  it('knows which statuses open', () => {
    expect(['available', 'availableOffline', 'checking', 'missing', 'unreachable'].map((s) => isOpenable(s as never))).toEqual([
      true,
      true,
      true,
      false,
      false,
    ]);
  });

  it('tells the time since an opening', () => {
    const now = Date.parse('2026-06-01T12:00:00Z');
    const ago = (seconds: number) => new Date(now - seconds * 1000).toISOString();
    const cases: [string, string][] = [
      [ago(59), 'just now'],
      [ago(59.6), '1 minute ago'],
      [ago(90), '2 minutes ago'],
      [ago(-3600), 'just now'],
      [ago(2 * 3600), '2 hours ago'],
      [ago(86400), 'yesterday'],
      [ago(8 * 86400), 'last week'],
      [ago(400 * 86400), 'last year'],
      ['not a time', ''],
    ];
    for (const [when, text] of cases) expect(timeSince(when, now, 'en')).toBe(text);
  });
});
