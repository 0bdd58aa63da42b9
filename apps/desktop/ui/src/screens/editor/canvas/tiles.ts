// The display-tile grid of a tiled raster: which pyramid level a view scale needs, which tiles of
// that level cover the view, and a bounded cache of the tiles that came back. A tile of level L
// holds at most 256 × 256 pixels, each standing for 2^L × 2^L image pixels; tiles at the right and
// bottom edges are smaller.
import type { ViewTransform } from '../model/view';

export const kTileSize = 256;

export interface TileId {
  level: number;
  x: number;
  y: number;
}

export const tileKey = (t: TileId) => `${t.level}/${t.x}/${t.y}`;

/** Image pixels per level pixel. */
export const levelSpan = (level: number) => 2 ** level;

/**
 * The coarsest level that still gives every device pixel its own level pixel, so that a tile is
 * never drawn larger than its own size on the screen; level 0 from 1:1 on.
 */
export function levelForScale(scale: number, dpr: number, levelCount: number): number {
  const last = Math.max(0, levelCount - 1);
  const devicePerImage = scale * (dpr > 0 ? dpr : 1);
  if (!(devicePerImage > 0) || !Number.isFinite(devicePerImage)) return last;
  if (devicePerImage >= 1) return 0;
  // The small slack keeps an exact power of two (scale 0.5, 0.25 …) on its own level.
  const level = Math.floor(-Math.log2(devicePerImage) + 1e-9);
  return Math.min(last, Math.max(0, level));
}

/** Columns and rows of a level's grid: a tile exists wherever its origin lies inside the image. */
export function gridOf(width: number, height: number, level: number): { columns: number; rows: number } {
  const side = kTileSize * levelSpan(level);
  return { columns: Math.max(0, Math.ceil(width / side)), rows: Math.max(0, Math.ceil(height / side)) };
}

export interface Viewport {
  width: number;
  height: number;
}

/** The image rectangle the viewport shows, widened by `marginPx` screen pixels on each side. */
export function visibleRect(view: ViewTransform, viewport: Viewport, marginPx: number) {
  const s = view.scale > 0 ? view.scale : 1;
  return {
    left: (-marginPx - view.x) / s,
    top: (-marginPx - view.y) / s,
    right: (viewport.width + marginPx - view.x) / s,
    bottom: (viewport.height + marginPx - view.y) / s,
  };
}

/**
 * The tiles of `level` that meet the shown part of the image (plus the margin), the ones nearest
 * the viewport's centre first. Nothing when the image lies entirely outside.
 */
export function tilesCovering(
  view: ViewTransform,
  viewport: Viewport,
  image: { width: number; height: number },
  level: number,
  marginPx: number,
): TileId[] {
  const { columns, rows } = gridOf(image.width, image.height, level);
  if (columns === 0 || rows === 0 || viewport.width <= 0 || viewport.height <= 0) return [];
  const r = visibleRect(view, viewport, marginPx);
  const left = Math.max(0, r.left);
  const top = Math.max(0, r.top);
  const right = Math.min(image.width, r.right);
  const bottom = Math.min(image.height, r.bottom);
  if (right <= left || bottom <= top) return [];
  const side = kTileSize * levelSpan(level);
  const x0 = Math.floor(left / side);
  const y0 = Math.floor(top / side);
  // A right or bottom edge exactly on a tile border does not reach the next tile.
  const x1 = Math.min(columns - 1, Math.ceil(right / side) - 1);
  const y1 = Math.min(rows - 1, Math.ceil(bottom / side) - 1);
  const cx = (view.x * -1 + viewport.width / 2) / view.scale / side - 0.5;
  const cy = (view.y * -1 + viewport.height / 2) / view.scale / side - 0.5;
  const tiles: TileId[] = [];
  for (let y = y0; y <= y1; y++) for (let x = x0; x <= x1; x++) tiles.push({ level, x, y });
  return tiles.sort((a, b) => Math.hypot(a.x - cx, a.y - cy) - Math.hypot(b.x - cx, b.y - cy));
}

/**
 * The level to draw and its tiles: the level for the scale, made coarser while its covering set
 * would hold more than `maxTiles` (a very large window, or a high pixel ratio).
 */
export function planView(
  view: ViewTransform,
  viewport: Viewport,
  image: { width: number; height: number },
  levelCount: number,
  dpr: number,
  marginPx: number,
  maxTiles: number,
): { level: number; tiles: TileId[] } {
  let level = levelForScale(view.scale, dpr, levelCount);
  let tiles = tilesCovering(view, viewport, image, level, marginPx);
  while (tiles.length > maxTiles && level < levelCount - 1) {
    level += 1;
    tiles = tilesCovering(view, viewport, image, level, marginPx);
  }
  return { level, tiles };
}

/** A tile's size in level pixels: smaller at the right and bottom edges, never padded. */
export function tilePixels(t: TileId, imageWidth: number, imageHeight: number): { width: number; height: number } {
  const span = levelSpan(t.level);
  const side = kTileSize * span;
  return {
    width: Math.max(0, Math.min(kTileSize, Math.ceil((imageWidth - t.x * side) / span))),
    height: Math.max(0, Math.min(kTileSize, Math.ceil((imageHeight - t.y * side) / span))),
  };
}

/** The image rectangle a tile of `width` × `height` level pixels covers. */
export function tileRect(t: TileId, width: number, height: number) {
  const span = levelSpan(t.level);
  return { left: t.x * kTileSize * span, top: t.y * kTileSize * span, width: width * span, height: height * span };
}

/**
 * Least recently used entries up to `capacity`; entries named as kept are never evicted, so the
 * cache may briefly hold more than its capacity while they all are in view.
 */
export class TileCache<V> {
  private readonly entries = new Map<string, V>();

  constructor(
    readonly capacity: number,
    private readonly onEvict: (value: V, key: string) => void = () => {},
  ) {}

  get size(): number {
    return this.entries.size;
  }

  has(key: string): boolean {
    return this.entries.has(key);
  }

  get(key: string): V | undefined {
    return this.entries.get(key);
  }

  /** Marks the entry as just used. */
  touch(key: string): void {
    const value = this.entries.get(key);
    if (value === undefined) return;
    this.entries.delete(key);
    this.entries.set(key, value);
  }

  set(key: string, value: V, keep: ReadonlySet<string> = new Set()): void {
    const old = this.entries.get(key);
    if (old !== undefined && old !== value) this.onEvict(old, key);
    this.entries.delete(key);
    this.entries.set(key, value);
    this.trim(keep, key);
  }

  /** Evicts down to the capacity, sparing the kept keys and the one just set. */
  trim(keep: ReadonlySet<string>, spare?: string): void {
    if (this.entries.size <= this.capacity) return;
    for (const [key, value] of this.entries) {
      if (this.entries.size <= this.capacity) break;
      if (keep.has(key) || key === spare) continue;
      this.entries.delete(key);
      this.onEvict(value, key);
    }
  }

  values(): IterableIterator<V> {
    return this.entries.values();
  }

  clear(): void {
    const all = [...this.entries];
    this.entries.clear();
    for (const [key, value] of all) this.onEvict(value, key);
  }
}
