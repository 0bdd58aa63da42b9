// A uniform grid over the image: each shape is filed under the cells its bounds touch, so a
// pointer asks only the few shapes near it instead of all of them.
import type { Bounds } from './geometry';

const kMaxCellsPerShape = 4096;

export class SpatialIndex {
  private readonly cells = new Map<number, Set<string>>();
  private readonly placed = new Map<string, { keys: number[]; bounds: Bounds }>();
  /** Shapes too large for the grid are checked on every query. */
  private readonly wide = new Set<string>();

  constructor(private readonly cellSize: number) {}

  static forImage(width: number, height: number): SpatialIndex {
    // About 64 cells along the longer side, never smaller than 16 pixels.
    return new SpatialIndex(Math.max(16, Math.ceil(Math.max(width, height, 1) / 64)));
  }

  private key(cx: number, cy: number): number {
    return (cx + 32768) * 65536 + (cy + 32768);
  }

  private cellRange(b: Bounds) {
    const clamp = (v: number) => Math.max(-32768, Math.min(32767, Math.floor(v / this.cellSize)));
    return { x0: clamp(b.minX), y0: clamp(b.minY), x1: clamp(b.maxX), y1: clamp(b.maxY) };
  }

  set(id: string, bounds: Bounds | null): void {
    this.remove(id);
    if (!bounds) return;
    const { x0, y0, x1, y1 } = this.cellRange(bounds);
    if ((x1 - x0 + 1) * (y1 - y0 + 1) > kMaxCellsPerShape) {
      this.wide.add(id);
      this.placed.set(id, { keys: [], bounds });
      return;
    }
    const keys: number[] = [];
    for (let cx = x0; cx <= x1; cx++) {
      for (let cy = y0; cy <= y1; cy++) {
        const k = this.key(cx, cy);
        let cell = this.cells.get(k);
        if (!cell) this.cells.set(k, (cell = new Set()));
        cell.add(id);
        keys.push(k);
      }
    }
    this.placed.set(id, { keys, bounds });
  }

  boundsOf(id: string): Bounds | null {
    return this.placed.get(id)?.bounds ?? null;
  }

  remove(id: string): void {
    const entry = this.placed.get(id);
    if (!entry) return;
    for (const k of entry.keys) {
      const cell = this.cells.get(k);
      cell?.delete(id);
      if (cell?.size === 0) this.cells.delete(k);
    }
    this.wide.delete(id);
    this.placed.delete(id);
  }

  clear(): void {
    this.cells.clear();
    this.placed.clear();
    this.wide.clear();
  }

  /** Ids whose bounds, widened by `slack`, hold the point. */
  at(x: number, y: number, slack = 0): string[] {
    return this.within({ minX: x - slack, minY: y - slack, maxX: x + slack, maxY: y + slack });
  }

  /** Ids whose bounds meet the rectangle. */
  within(r: Bounds): string[] {
    const { x0, y0, x1, y1 } = this.cellRange(r);
    const seen = new Set<string>();
    const out: string[] = [];
    const consider = (id: string) => {
      if (seen.has(id)) return;
      seen.add(id);
      const b = this.placed.get(id)!.bounds;
      if (b.maxX >= r.minX && b.minX <= r.maxX && b.maxY >= r.minY && b.minY <= r.maxY) out.push(id);
    };
    if ((x1 - x0 + 1) * (y1 - y0 + 1) > this.cells.size) {
      this.placed.forEach((_, id) => consider(id));
      return out;
    }
    for (let cx = x0; cx <= x1; cx++) {
      for (let cy = y0; cy <= y1; cy++) this.cells.get(this.key(cx, cy))?.forEach(consider);
    }
    this.wide.forEach(consider);
    return out;
  }

  get size(): number {
    return this.placed.size;
  }
}
