// Brush stroke arithmetic: sampling, continuation and the clean-up before a stroke is sent.
import type { Point } from '../../../bridge/types';
import type { NodataProbe } from './nodata';

export const kStrokeStep = 4;
export const kStrokeSendDelayMs = 350;
export const kAutoConvertDelayMs = 450;
export const kMinBrushRadius = 1;
export const kMaxBrushRadius = 200;
export const kDefaultBrushRadius = 12;
export const kBrushRadiusStep = 2;

export function clampRadius(radius: number): number {
  if (!Number.isFinite(radius)) return kDefaultBrushRadius;
  return Math.min(kMaxBrushRadius, Math.max(kMinBrushRadius, radius));
}

/** Appends `next` to the stroke, with straight-line points so that no gap exceeds the step. */
export function extendStroke(points: Point[], next: Point, step = kStrokeStep): void {
  const last = points[points.length - 1];
  if (last) {
    const distance = Math.hypot(next.x - last.x, next.y - last.y);
    const parts = Math.ceil(distance / step);
    for (let i = 1; i < parts; i++) {
      points.push({ x: last.x + ((next.x - last.x) * i) / parts, y: last.y + ((next.y - last.y) * i) / parts });
    }
  }
  points.push(next);
}

/** How near the last point of a pending stroke a new press must be to continue it. */
export const continueDistance = (radius: number) => Math.max(24, 2 * radius);

export type StrokeVerdict = { points: Point[] } | { points: []; reason: 'nodata' | 'outside' };

/** Drops points on nodata (when it applies) and points farther than the radius outside the image. */
export function cleanStroke(
  points: readonly Point[],
  radius: number,
  size: { width: number; height: number },
  options: { erase: boolean; autoClean: boolean; nodata: NodataProbe | null },
): StrokeVerdict {
  let kept: readonly Point[] = points;
  let nodataRemoved = false;
  const { nodata } = options;
  if (options.autoClean && !options.erase && nodata?.hasBorder) {
    const off = points.filter((p) => !nodata.isNodata(p.x, p.y));
    // A stroke entirely on nodata keeps every point.
    if (off.length > 0) {
      nodataRemoved = off.length < points.length;
      kept = off;
    }
  }
  const inside = kept.filter((p) => {
    const dx = Math.max(0, -p.x, p.x - size.width);
    const dy = Math.max(0, -p.y, p.y - size.height);
    return Math.hypot(dx, dy) <= radius;
  });
  if (inside.length === 0) return { points: [], reason: nodataRemoved ? 'nodata' : 'outside' };
  return { points: inside };
}
