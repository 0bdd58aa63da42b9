import { describe, expect, it } from 'vitest';
import { deferred } from '../bridge/fake-transport';
import type { ProjectStats } from '../bridge/types';
import { ProjectStatsLoader, type StatsSnapshot } from './stats-loader';

const stats = (imageCount: number) => ({ imageCount }) as ProjectStats;

function setup() {
  const reads: ReturnType<typeof deferred<ProjectStats>>[] = [];
  let last: StatsSnapshot | null = null;
  const loader = new ProjectStatsLoader(
    (s) => (last = s),
    () => {
      const d = deferred<ProjectStats>();
      reads.push(d);
      return d.promise;
    },
    () => 42,
  );
  return { loader, reads, snapshot: () => last! };
}

describe('statistics loader', () => {
  it('drops an answer older than one applied', async () => {
    const { loader, reads, snapshot } = setup();
    loader.setProject('prj_1');
    const first = loader.refresh();
    const second = loader.refresh(true);
    reads[1]!.resolve(stats(2));
    await second;
    reads[0]!.resolve(stats(1));
    await first;
    expect(snapshot()).toEqual({ value: stats(2), error: null, loading: false, lastUpdated: 42 });
  });

  it('joins an unforced refresh to the outstanding one', async () => {
    const { loader, reads } = setup();
    loader.setProject('prj_1');
    const a = loader.refresh();
    const b = loader.refresh();
    expect(reads).toHaveLength(1);
    expect(b).toBe(a);
  });

  it('keeps the numbers when a later read fails, and forgets them with another project', async () => {
    const { loader, reads, snapshot } = setup();
    loader.setProject('prj_1');
    const a = loader.refresh();
    reads[0]!.resolve(stats(8));
    await a;
    const b = loader.refresh();
    reads[1]!.reject(new Error('disk gone'));
    await b;
    expect(snapshot()).toMatchObject({ value: stats(8), error: 'disk gone', loading: false });
    const c = loader.refresh();
    loader.setProject('prj_2');
    reads[2]!.resolve(stats(99));
    await c;
    expect(snapshot()).toEqual({ value: null, error: null, loading: false, lastUpdated: null });
  });

  it('reads nothing without a project', async () => {
    const { loader, reads } = setup();
    await loader.refresh(true);
    expect(reads).toHaveLength(0);
  });
});
