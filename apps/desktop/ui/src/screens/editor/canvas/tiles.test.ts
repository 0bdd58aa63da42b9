import { describe, expect, it, vi } from 'vitest';
import { TileScheduler, type TileAnswer } from './tile-scheduler';
import { levelForScale, planView, TileCache, tileKey, tilePixels, tilesCovering, type TileId } from './tiles';

const keys = (tiles: readonly TileId[]) => tiles.map(tileKey).sort();

describe('the level for a view scale', () => {
  it.each([
    // scale, device pixel ratio, level count, level
    [1, 1, 5, 0],
    [40, 1, 5, 0],
    [0.5000001, 1, 5, 0],
    [0.5, 1, 5, 1],
    [0.4999, 1, 5, 1],
    [0.25, 2, 5, 1],
    [0.25, 1, 5, 2],
    [1 / 16, 1, 5, 4],
    [0.001, 1, 5, 4],
    [0.001, 1, 1, 0],
    [0.3, 1, 0, 0],
    [0, 1, 5, 4],
    [Number.NaN, 1, 5, 4],
  ])('scale %f at ratio %f with %i levels is level %i', (scale, dpr, count, level) => {
    expect(levelForScale(scale, dpr, count)).toBe(level);
  });
});

describe('the tiles covering a view', () => {
  const image = { width: 1000, height: 600 };

  it.each([
    ['the top-left corner', { scale: 1, x: 0, y: 0 }, { width: 300, height: 300 }, ['0/0/0', '0/0/1', '0/1/0', '0/1/1']],
    ['a view ending exactly on a tile border', { scale: 1, x: 0, y: 0 }, { width: 256, height: 256 }, ['0/0/0']],
    ['the partial last column and row', { scale: 1, x: -800, y: -500 }, { width: 300, height: 300 }, ['0/3/1', '0/3/2']],
    ['a view past the image', { scale: 1, x: -2000, y: 0 }, { width: 300, height: 300 }, []],
    ['a view wider than the image', { scale: 1, x: 100, y: 100 }, { width: 3000, height: 3000 }, [0, 1, 2, 3].flatMap((x) => [0, 1, 2].map((y) => `0/${x}/${y}`))],
  ])('%s', (_name, view, viewport, want) => {
    expect(keys(tilesCovering(view, viewport, image, 0, 0))).toEqual([...want].sort());
  });

  it('reaches the margin beyond the viewport', () => {
    const view = { scale: 1, x: -300, y: -300 };
    expect(keys(tilesCovering(view, { width: 200, height: 200 }, { width: 4096, height: 4096 }, 0, 0))).toEqual(['0/1/1']);
    expect(tilesCovering(view, { width: 200, height: 200 }, { width: 4096, height: 4096 }, 0, 60)).toHaveLength(9);
  });

  it('names one tile for a whole coarse level, and the nearest tiles first', () => {
    expect(keys(tilesCovering({ scale: 0.25, x: 0, y: 0 }, { width: 800, height: 800 }, image, 2, 0))).toEqual(['2/0/0']);
    const tiles = tilesCovering({ scale: 1, x: -300, y: -300 }, { width: 200, height: 200 }, { width: 4096, height: 4096 }, 0, 300);
    expect(tileKey(tiles[0]!)).toBe('0/1/1');
  });

  it.each([
    [{ level: 0, x: 3, y: 2 }, 232, 88],
    [{ level: 0, x: 0, y: 0 }, 256, 256],
    [{ level: 2, x: 0, y: 0 }, 250, 150],
    [{ level: 1, x: 1, y: 1 }, 244, 44],
  ])('tile %o of a 1000 × 600 raster is %i × %i', (tile, width, height) => {
    expect(tilePixels(tile, 1000, 600)).toEqual({ width, height });
  });

  it('takes a coarser level when the view would need too many tiles', () => {
    const plan = planView({ scale: 1, x: 0, y: 0 }, { width: 2560, height: 1600 }, { width: 8192, height: 8192 }, 6, 1, 0, 40);
    expect(plan.level).toBe(1);
    expect(plan.tiles.length).toBeLessThanOrEqual(40);
    // The last level is one tile, so a plan always ends somewhere.
    expect(planView({ scale: 1, x: 0, y: 0 }, { width: 2560, height: 1600 }, { width: 8192, height: 8192 }, 6, 1, 0, 0).level).toBe(5);
  });
});

describe('the tile cache', () => {
  it('evicts the least recently used beyond its capacity, never a kept one', () => {
    const evicted: string[] = [];
    const cache = new TileCache<number>(3, (_v, key) => evicted.push(key));
    for (const [i, key] of ['a', 'b', 'c'].entries()) cache.set(key, i);
    cache.touch('a');
    cache.set('d', 3);
    expect(evicted).toEqual(['b']);
    cache.set('e', 4, new Set(['c', 'a', 'd']));
    expect(evicted).toEqual(['b']);
    expect(cache.size).toBe(4);
    cache.trim(new Set());
    expect(evicted).toEqual(['b', 'c']);
    cache.clear();
    expect(cache.size).toBe(0);
    expect(evicted.sort()).toEqual(['a', 'b', 'c', 'd', 'e']);
  });
});

describe('the tile scheduler', () => {
  interface Call {
    level: number;
    coordinates: { x: number; y: number }[];
    signal: AbortSignal;
    resolve: (answers: TileAnswer[]) => void;
    reject: (error: unknown) => void;
  }

  function setUp(options: { capacity?: number; onEvict?: () => void } = {}) {
    const calls: Call[] = [];
    const arrived: string[] = [];
    const scheduler = new TileScheduler(
      (level, coordinates, signal) =>
        new Promise((resolve, reject) => {
          calls.push({ level, coordinates, signal, resolve, reject });
        }),
      { maxRequests: 2, batchSize: 4, capacity: options.capacity ?? 64, onEvict: options.onEvict, onTile: (_t, key) => arrived.push(key) },
    );
    const answer = (call: Call) =>
      call.resolve(call.coordinates.map(({ x, y }) => ({ level: call.level, x, y, url: `asset://${call.level}/${x}/${y}`, width: 256, height: 256 })));
    return { calls, arrived, scheduler, answer };
  }

  const row = (level: number, from: number, to: number) => Array.from({ length: to - from }, (_, i) => ({ level, x: from + i, y: 0 }));
  const settle = () => new Promise((r) => setTimeout(r, 0));

  it('keeps two requests of four tiles in flight and sends the rest as they come back', async () => {
    const { calls, scheduler, answer, arrived } = setUp();
    scheduler.reset('img_a');
    scheduler.want(row(0, 0, 10));
    expect(calls.map((c) => c.coordinates.length)).toEqual([4, 4]);
    answer(calls[0]!);
    await settle();
    expect(calls.map((c) => c.coordinates.length)).toEqual([4, 4, 2]);
    expect(arrived).toEqual(['0/0/0', '0/1/0', '0/2/0', '0/3/0']);
    // A tile already here or on its way is not asked for again.
    scheduler.want(row(0, 0, 10));
    expect(calls).toHaveLength(3);
  });

  it('drops the tiles that left the view: unsent ones are never asked for, answered ones are not kept', async () => {
    const { calls, scheduler, answer, arrived } = setUp();
    scheduler.reset('img_a');
    scheduler.want(row(0, 0, 10));
    // Zoomed in elsewhere: only level 1 is wanted now.
    scheduler.want(row(1, 0, 2));
    expect(scheduler.waiting).toEqual(row(1, 0, 2));
    answer(calls[0]!);
    await settle();
    expect(arrived).toEqual([]);
    expect(scheduler.dropped).toBe(4);
    expect(scheduler.cache.size).toBe(0);
    expect(calls[2]).toMatchObject({ level: 1, coordinates: [{ x: 0, y: 0 }, { x: 1, y: 0 }] });
  });

  it('ignores the answers of a previous image and cancels their wait', async () => {
    const { calls, scheduler, answer, arrived } = setUp();
    scheduler.reset('img_a');
    scheduler.want(row(0, 0, 8));
    scheduler.reset('img_b');
    expect(calls[0]!.signal.aborted).toBe(true);
    scheduler.want(row(0, 0, 2));
    // The new image does not wait behind the old requests' slots.
    expect(calls).toHaveLength(3);
    answer(calls[0]!);
    answer(calls[1]!);
    await settle();
    expect(arrived).toEqual([]);
    expect(scheduler.running).toBe(1);
    answer(calls[2]!);
    await settle();
    expect(arrived).toEqual(['0/0/0', '0/1/0']);
    expect(scheduler.running).toBe(0);
  });

  it('does not ask again for tiles that failed, until the source changes', async () => {
    const { calls, scheduler } = setUp();
    scheduler.reset('img_a');
    scheduler.want(row(0, 0, 2));
    calls[0]!.reject({ code: 'images.tile_generate_failed', message: 'tile is outside the image' });
    await settle();
    expect(scheduler.running).toBe(0);
    scheduler.want(row(0, 0, 2));
    expect(calls).toHaveLength(1);
    scheduler.reset('img_a:composite');
    scheduler.want(row(0, 0, 2));
    expect(calls).toHaveLength(2);
  });

  it('keeps at most its capacity of tiles while the view moves on', async () => {
    const evict = vi.fn();
    const { calls, scheduler, answer } = setUp({ capacity: 6, onEvict: evict });
    scheduler.reset('img_a');
    for (let step = 0; step < 5; step++) {
      scheduler.want(row(0, step * 4, step * 4 + 4));
      for (const call of calls.splice(0)) answer(call);
      await settle();
      expect(scheduler.cache.size).toBeLessThanOrEqual(6);
    }
    expect(evict).toHaveBeenCalledTimes(20 - 6);
    // The tiles in view are the ones kept.
    for (const t of row(0, 16, 20)) expect(scheduler.cache.has(tileKey(t))).toBe(true);
  });
});
