// The display tiles of a tiled raster on the canvas, between the coarse whole-image picture and
// the shape layer. A box the size of the image, moved and scaled like the picture, holds one
// element per tile at its place in image pixels: a pan or zoom moves the box, not the tiles. Finer
// levels lie above coarser ones, so a coarser tile shows until the finer tiles over it have
// arrived, and then leaves the page.
import { getDisplayTiles } from '../../../bridge/images';
import type { DisplayTile } from '../../../bridge/types';
import type { ViewTransform } from '../model/view';
import { TileScheduler, type FetchTiles, type TileAnswer } from './tile-scheduler';
import { gridOf, kTileSize, levelSpan, planView, tilePixels, tileRect, visibleRect, type TileId, type Viewport } from './tiles';

/** The margin, in screen pixels, of tiles asked for beyond the viewport's edges. */
const kMarginPx = 128;
/** More tiles than this in view make the layer use the next coarser level. */
const kMaxTilesInView = 144;

export interface TiledSource {
  imageId: string;
  width: number;
  height: number;
  levelCount: number;
  preset: unknown;
}

interface Placed {
  tile: TileAnswer;
  img: HTMLImageElement;
  loaded: boolean;
}

const sourceKey = (s: TiledSource) => `${s.imageId}:${s.width}x${s.height}:${s.levelCount}:${JSON.stringify(s.preset)}`;

export const fetchDisplayTiles =
  (source: TiledSource): FetchTiles =>
  (level, coordinates, signal) =>
    getDisplayTiles(source.imageId, source.preset, level, coordinates, signal).then((answer) =>
      (answer as DisplayTile[]).map((t) => {
        const size = tilePixels(t, source.width, source.height);
        return { level: t.level, x: t.x, y: t.y, url: t.asset.url, width: t.asset.width ?? size.width, height: t.asset.height ?? size.height };
      }),
    );

export class TileLayer {
  readonly el: HTMLDivElement;
  private source: TiledSource | null = null;
  private fetchTiles: FetchTiles = () => Promise.resolve([]);
  private readonly scheduler: TileScheduler;
  private readonly placed = new Map<string, Placed>();
  private view: ViewTransform = { scale: 1, x: 0, y: 0 };
  private viewport: Viewport = { width: 0, height: 0 };
  private level = 0;
  private frame = 0;

  constructor(private readonly makeFetch: (source: TiledSource) => FetchTiles = fetchDisplayTiles) {
    this.el = document.createElement('div');
    this.el.className = 'kvo-editor-tiles';
    this.el.dataset.testid = 'editor-tiles';
    this.el.hidden = true;
    this.scheduler = new TileScheduler((level, coordinates, signal) => this.fetchTiles(level, coordinates, signal), {
      onTile: (tile, key) => this.arrive(tile, key),
      onEvict: (_tile, key) => this.remove(key),
    });
  }

  /** The raster to tile, or none (a direct picture, or the per-channel grid). */
  setSource(source: TiledSource | null): void {
    const key = source ? sourceKey(source) : null;
    if (key === (this.source ? sourceKey(this.source) : null)) return;
    this.source = source;
    this.fetchTiles = source ? this.makeFetch(source) : () => Promise.resolve([]);
    this.scheduler.reset(key);
    this.el.hidden = !source;
    if (source) {
      this.el.style.width = `${source.width}px`;
      this.el.style.height = `${source.height}px`;
      this.schedule();
    } else {
      this.publish();
    }
  }

  place(view: ViewTransform, viewport: Viewport): void {
    this.view = view;
    this.viewport = viewport;
    if (!this.source) return;
    this.el.style.transform = `translate(${view.x}px, ${view.y}px) scale(${view.scale})`;
    this.schedule();
  }

  destroy(): void {
    cancelAnimationFrame(this.frame);
    this.frame = 0;
    this.setSource(null);
    this.el.remove();
  }

  private schedule(): void {
    if (this.frame) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      this.update();
    });
  }

  private update(): void {
    const source = this.source;
    if (!source || this.viewport.width <= 0) return;
    const dpr = globalThis.devicePixelRatio || 1;
    const plan = planView(this.view, this.viewport, source, source.levelCount, dpr, kMarginPx, kMaxTilesInView);
    this.level = plan.level;
    this.scheduler.want(plan.tiles);
    this.sync();
  }

  private arrive(tile: TileAnswer, key: string): void {
    const img = document.createElement('img');
    img.className = 'kvo-editor-tile';
    img.alt = '';
    img.decoding = 'async';
    img.draggable = false;
    img.crossOrigin = 'anonymous';
    img.dataset.tile = key;
    const r = tileRect(tile, tile.width, tile.height);
    img.style.left = `${r.left}px`;
    img.style.top = `${r.top}px`;
    img.style.width = `${r.width}px`;
    img.style.height = `${r.height}px`;
    img.style.zIndex = String(Math.max(1, (this.source?.levelCount ?? 1) - tile.level));
    const placed: Placed = { tile, img, loaded: false };
    img.onload = () => {
      placed.loaded = true;
      this.sync();
    };
    img.onerror = () => this.remove(key);
    this.placed.get(key)?.img.remove();
    this.placed.set(key, placed);
    img.src = tile.url;
  }

  private remove(key: string): void {
    const placed = this.placed.get(key);
    if (!placed) return;
    this.placed.delete(key);
    placed.img.onload = null;
    placed.img.onerror = null;
    placed.img.remove();
    placed.img.removeAttribute('src');
  }

  /** Puts the loaded tiles the view needs on the page and takes the others off. */
  private sync(): void {
    const source = this.source;
    if (!source) return;
    const level = this.level;
    const r = visibleRect(this.view, this.viewport, kMarginPx);
    const meets = (t: TileAnswer) => {
      const b = tileRect(t, t.width, t.height);
      return b.left < r.right && b.left + b.width > r.left && b.top < r.bottom && b.top + b.height > r.top;
    };
    const loadedAt = (t: TileId) => this.placed.get(`${t.level}/${t.x}/${t.y}`)?.loaded === true;
    let shown = 0;
    for (const placed of this.placed.values()) {
      const t = placed.tile;
      const show = placed.loaded && t.level >= level && meets(t) && (t.level === level || !this.coveredAt(t, level, source, loadedAt));
      if (show) shown += 1;
      if (show && !placed.img.isConnected) this.el.append(placed.img);
      else if (!show && placed.img.isConnected) placed.img.remove();
    }
    this.publish(shown);
  }

  /** Whether the loaded tiles of `level` cover all of the coarser tile `t` that lies in view. */
  private coveredAt(t: TileAnswer, level: number, source: TiledSource, loadedAt: (t: TileId) => boolean): boolean {
    const span = kTileSize * levelSpan(level);
    const b = tileRect(t, t.width, t.height);
    const r = visibleRect(this.view, this.viewport, 0);
    const left = Math.max(b.left, r.left, 0);
    const top = Math.max(b.top, r.top, 0);
    const right = Math.min(b.left + b.width, r.right, source.width);
    const bottom = Math.min(b.top + b.height, r.bottom, source.height);
    if (right <= left || bottom <= top) return true;
    const { columns, rows } = gridOf(source.width, source.height, level);
    const x1 = Math.min(columns - 1, Math.ceil(right / span) - 1);
    const y1 = Math.min(rows - 1, Math.ceil(bottom / span) - 1);
    for (let y = Math.floor(top / span); y <= y1; y++) {
      for (let x = Math.floor(left / span); x <= x1; x++) if (!loadedAt({ level, x, y })) return false;
    }
    return true;
  }

  /** The layer's state for tests and diagnostics. */
  private publish(shown = 0): void {
    const d = this.el.dataset;
    const values = {
      level: this.source ? String(this.level) : '',
      shown: String(shown),
      requested: String(this.scheduler.requested),
      dropped: String(this.scheduler.dropped),
      cached: String(this.scheduler.cache.size),
    };
    // Written only when changed: a write on every frame of a pan would invalidate style for nothing.
    for (const [name, value] of Object.entries(values)) if (d[name] !== value) d[name] = value;
  }
}
