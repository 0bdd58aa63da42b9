import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, FakeTransport } from './fake-transport';
import { getImageView, invalidateImageLists, listImages } from './images';
import { RequestCache, requestCache, StaleProjectionError } from './request-cache';
import { setTransport } from './wire';

const page = (revision: number) => ({ items: [], nextCursor: null, total: 0, projectionRevision: revision });
const byRevision = { revisionOf: (p: { projectionRevision: number }) => p.projectionRevision, revisionScope: 'prj_1' };

describe('RequestCache', () => {
  it('two callers of one key make one native call and share its answer', async () => {
    const cache = new RequestCache();
    const answer = deferred<string>();
    const loader = vi.fn(() => answer.promise);
    const first = cache.fetch('k', loader);
    const second = cache.fetch('k', loader);
    answer.resolve('value');
    await expect(Promise.all([first, second])).resolves.toEqual(['value', 'value']);
    expect(loader).toHaveBeenCalledTimes(1);
    expect(cache.inFlight.size).toBe(0);
  });

  it('a failed call fails every caller and leaves nothing cached', async () => {
    const cache = new RequestCache();
    const loader = vi.fn().mockRejectedValueOnce(new Error('down')).mockResolvedValueOnce('up');
    const [a, b] = [cache.fetch('k', loader, { ttlMs: 1000 }), cache.fetch('k', loader, { ttlMs: 1000 })];
    await expect(a).rejects.toThrow('down');
    await expect(b).rejects.toThrow('down');
    await expect(cache.fetch('k', loader, { ttlMs: 1000 })).resolves.toBe('up');
    expect(loader).toHaveBeenCalledTimes(2);
  });

  describe('revision guard', () => {
    const cases: { name: string; revisions: number[]; clearBefore?: number; accepted: boolean[] }[] = [
      { name: 'an answer of revision 6 after one of 7 is refused', revisions: [7, 6], accepted: [true, false] },
      { name: 'the same revision again is accepted', revisions: [7, 7], accepted: [true, true] },
      { name: 'after clearScope any revision is accepted', revisions: [7, 1], clearBefore: 1, accepted: [true, true] },
      { name: 'a refused answer leaves the recorded revision', revisions: [7, 6, 7], accepted: [true, false, true] },
      { name: 'revision 0 comes from memory and is never stale', revisions: [7, 0, 0, 6], accepted: [true, true, true, false] },
    ];
    for (const c of cases) {
      it(c.name, async () => {
        const cache = new RequestCache();
        const outcomes: boolean[] = [];
        for (const [i, revision] of c.revisions.entries()) {
          if (i === c.clearBefore) cache.clearScope('prj_1');
          const result = await cache.fetch(`list:${i}`, async () => page(revision), byRevision).then(
            () => true,
            (error: unknown) => {
              expect(error).toBeInstanceOf(StaleProjectionError);
              expect(error).toMatchObject({ name: 'StaleProjectionError', message: 'A newer project projection is already active' });
              return false;
            },
          );
          outcomes.push(result);
        }
        expect(outcomes).toEqual(c.accepted);
      });
    }

    it('a cached answer older than the scope is fetched again', async () => {
      const cache = new RequestCache();
      const options = { ...byRevision, ttlMs: 60000 };
      await cache.fetch('a', async () => page(3), options);
      await cache.fetch('b', async () => page(5), options);
      const loader = vi.fn(async () => page(5));
      await expect(cache.fetch('a', loader, options)).resolves.toEqual(page(5));
      expect(loader).toHaveBeenCalledTimes(1);
    });
  });

  describe('time to live', () => {
    beforeEach(() => vi.useFakeTimers());
    afterEach(() => vi.useRealTimers());

    const cases = [
      { afterMs: 59000, calls: 1 },
      { afterMs: 61000, calls: 2 },
    ];
    for (const c of cases) {
      it(`a view asked again ${c.afterMs / 1000} s later makes ${c.calls} native call(s)`, async () => {
        const cache = new RequestCache();
        const loader = vi.fn(async () => 'view');
        await cache.fetch('images:view:img_1', loader, { ttlMs: 60000 });
        vi.advanceTimersByTime(c.afterMs);
        await cache.fetch('images:view:img_1', loader, { ttlMs: 60000 });
        expect(loader).toHaveBeenCalledTimes(c.calls);
      });
    }

    it('without a time to live nothing is cached', async () => {
      const cache = new RequestCache();
      const loader = vi.fn(async () => 'x');
      await cache.fetch('k', loader);
      await cache.fetch('k', loader);
      expect(loader).toHaveBeenCalledTimes(2);
    });
  });

  describe('cancellation', () => {
    it('an abort ends one caller wait and not the call', async () => {
      const cache = new RequestCache();
      const answer = deferred<string>();
      const loader = vi.fn(() => answer.promise);
      const controller = new AbortController();
      const cancelled = cache.fetch('k', loader, { ttlMs: 1000, signal: controller.signal });
      const other = cache.fetch('k', loader, { ttlMs: 1000 });
      controller.abort();
      await expect(cancelled).rejects.toMatchObject({ name: 'AbortError', message: 'Request cancelled' });
      answer.resolve('value');
      await expect(other).resolves.toBe('value');
      expect(loader).toHaveBeenCalledTimes(1);
      expect(cache.cache.get('k')?.value).toBe('value');
    });

    it('a signal that already fired is refused at once while the call still runs and is cached', async () => {
      const cache = new RequestCache();
      const answer = deferred<string>();
      const loader = vi.fn(() => answer.promise);
      const controller = new AbortController();
      controller.abort();
      await expect(cache.fetch('k', loader, { ttlMs: 1000, signal: controller.signal })).rejects.toThrow('Request cancelled');
      expect(loader).toHaveBeenCalledTimes(1);
      answer.resolve('late');
      await expect(cache.fetch('k', loader, { ttlMs: 1000 })).resolves.toBe('late');
      expect(loader).toHaveBeenCalledTimes(1);
    });
  });

  it('invalidate forgets by prefix; the call under way still answers its callers but is not cached', async () => {
    const cache = new RequestCache();
    const answer = deferred<string>();
    const first = cache.fetch('images:view:a', () => answer.promise, { ttlMs: 1000 });
    await cache.fetch('images:thumb:b', async () => 'thumb', { ttlMs: 1000 });
    cache.invalidate('images:view:');
    answer.resolve('old');
    await expect(first).resolves.toBe('old');
    const loader = vi.fn(async () => 'new');
    await expect(cache.fetch('images:view:a', loader, { ttlMs: 1000 })).resolves.toBe('new');
    expect(loader).toHaveBeenCalledTimes(1);
    expect(cache.cache.has('images:thumb:b')).toBe(true);
  });
});

describe('image requests', () => {
  let fake: FakeTransport;
  beforeEach(() => {
    requestCache.invalidate('');
    requestCache.revisions.clear();
    fake = new FakeTransport().install();
  });
  afterEach(() => setTransport(null));

  it('two identical listImages calls issued together make one images_list call', async () => {
    fake.on('images_list', () => page(1));
    const filters = { workflowStatus: 'approved' as const, order: 'approvedDesc' as const };
    await Promise.all([listImages(undefined, 50, filters), listImages(undefined, 50, filters)]);
    expect(fake.callsOf('images_list')).toEqual([{ cmd: 'images_list', args: { limit: 50, filters } }]);
  });

  it('list keys spell absent parts with fixed words and are dropped by invalidateImageLists', async () => {
    fake.on('images_list', () => page(1));
    const pending = listImages('c9', undefined, { qc: { kind: 'tags', tags: ['blurry'] } }, { offset: 40, projectionScope: 'prj_1' });
    expect([...requestCache.inFlight.keys()]).toEqual([
      'images:list:prj_1:c9:40:default:all:any-set:any-split:path:{"kind":"tags","tags":["blurry"]}:any-finding',
    ]);
    await pending;
    fake.on('images_get_view', () => ({ width: 1 }));
    await getImageView('img_1');
    invalidateImageLists();
    expect([...requestCache.cache.keys()]).toEqual(['images:view:img_1']);
  });
});
