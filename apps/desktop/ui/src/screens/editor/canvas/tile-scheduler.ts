// Which display tiles to ask the native side for, and what to do with its answers. The tile
// command is synchronous on the native side, so few small requests are in flight at a time and
// the rest wait here, where a pan or zoom can still drop them. An answer for another image or
// preset, or for a tile that left the view meanwhile, is dropped.
import { TileCache, tileKey, type TileId } from './tiles';

export interface TileAnswer extends TileId {
  url: string;
  /** The tile's size in level pixels. */
  width: number;
  height: number;
}

export type FetchTiles = (level: number, coordinates: { x: number; y: number }[], signal: AbortSignal) => Promise<TileAnswer[]>;

export interface TileSchedulerOptions {
  /** Requests in flight at once. */
  maxRequests?: number;
  /** Tiles per request. */
  batchSize?: number;
  /** Answers kept. */
  capacity?: number;
  /** A kept answer leaves the cache. */
  onEvict?: (tile: TileAnswer, key: string) => void;
  /** A wanted tile arrived. */
  onTile?: (tile: TileAnswer, key: string) => void;
}

export class TileScheduler {
  readonly cache: TileCache<TileAnswer>;
  /** Tiles asked for since the last reset, and answers dropped as stale or unwanted. */
  requested = 0;
  dropped = 0;
  private source: string | null = null;
  private epoch = 0;
  private abort = new AbortController();
  private queue: TileId[] = [];
  private wanted = new Set<string>();
  private readonly inFlight = new Set<string>();
  private readonly failed = new Set<string>();
  private requests = 0;
  private readonly maxRequests: number;
  private readonly batchSize: number;
  private readonly onTile: (tile: TileAnswer, key: string) => void;

  constructor(
    private readonly fetchTiles: FetchTiles,
    options: TileSchedulerOptions = {},
  ) {
    this.maxRequests = Math.max(1, options.maxRequests ?? 2);
    this.batchSize = Math.max(1, Math.min(64, options.batchSize ?? 4));
    this.cache = new TileCache<TileAnswer>(options.capacity ?? 256, options.onEvict);
    this.onTile = options.onTile ?? (() => {});
  }

  /** Requests of this scheduler now running. */
  get running(): number {
    return this.requests;
  }

  /** Tiles waiting to be asked for. */
  get waiting(): readonly TileId[] {
    return this.queue;
  }

  /** Another image or preset: everything known so far belongs to the old one. */
  reset(source: string | null): void {
    if (source === this.source) return;
    this.source = source;
    this.epoch += 1;
    this.abort.abort();
    this.abort = new AbortController();
    this.queue = [];
    this.wanted = new Set();
    this.inFlight.clear();
    this.failed.clear();
    this.requests = 0;
    this.requested = 0;
    this.dropped = 0;
    this.cache.clear();
  }

  /** The tiles the view needs now, most important first; the ones not yet asked for wait in this order. */
  want(tiles: readonly TileId[]): void {
    if (this.source === null) return;
    this.wanted = new Set(tiles.map(tileKey));
    for (let i = tiles.length - 1; i >= 0; i--) this.cache.touch(tileKey(tiles[i]!));
    this.queue = tiles.filter((t) => {
      const key = tileKey(t);
      return !this.cache.has(key) && !this.inFlight.has(key) && !this.failed.has(key);
    });
    this.cache.trim(this.wanted);
    this.pump();
  }

  isWanted(key: string): boolean {
    return this.wanted.has(key);
  }

  private pump(): void {
    while (this.requests < this.maxRequests && this.queue.length > 0) {
      const level = this.queue[0]!.level;
      const batch: TileId[] = [];
      const rest: TileId[] = [];
      for (const t of this.queue) (batch.length < this.batchSize && t.level === level ? batch : rest).push(t);
      this.queue = rest;
      this.send(level, batch);
    }
  }

  private send(level: number, batch: TileId[]): void {
    const epoch = this.epoch;
    const keys = batch.map(tileKey);
    for (const key of keys) this.inFlight.add(key);
    this.requests += 1;
    this.requested += batch.length;
    const settle = () => {
      for (const key of keys) {
        if (!this.inFlight.delete(key)) continue;
        // Asked for and not answered: not asked again for this image and preset.
        this.failed.add(key);
      }
      this.requests -= 1;
      this.pump();
    };
    let request: Promise<TileAnswer[]>;
    try {
      request = this.fetchTiles(level, batch.map(({ x, y }) => ({ x, y })), this.abort.signal);
    } catch (error) {
      request = Promise.reject(error);
    }
    request.then(
      (answers) => {
        if (epoch !== this.epoch) return;
        for (const tile of answers) {
          const key = tileKey(tile);
          if (!this.inFlight.delete(key)) continue;
          if (!this.wanted.has(key)) {
            this.dropped += 1;
            continue;
          }
          this.cache.set(key, tile, this.wanted);
          this.onTile(tile, key);
        }
        settle();
      },
      () => {
        if (epoch === this.epoch) settle();
      },
    );
  }
}
