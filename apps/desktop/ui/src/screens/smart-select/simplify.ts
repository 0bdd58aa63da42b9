// Ramer–Douglas–Peucker simplification of a closed outline at a tolerance in image pixels.
import type { Point } from '../../bridge/types';

/** Squared distance of p from the chord a–b (from a itself when the chord has no length). */
function distanceSquared(p: Point, a: Point, b: Point): number {
  const dx = b.x - a.x;
  const dy = b.y - a.y;
  const length = dx * dx + dy * dy;
  if (length === 0) return (p.x - a.x) ** 2 + (p.y - a.y) ** 2;
  const cross = dx * (p.y - a.y) - dy * (p.x - a.x);
  return (cross * cross) / length;
}

/**
 * What the simplification keeps, even when that is fewer than 3 points: keeping a selection
 * refuses such a ring as too small. The ring is simplified as a line from its first point to
 * its last, both always kept.
 */
export function simplifiedPoints(ring: readonly Point[], tolerance: number): readonly Point[] {
  if (ring.length < 3 || !(tolerance > 0)) return ring;
  const line = ring;
  const keep = new Uint8Array(line.length);
  keep[0] = 1;
  keep[line.length - 1] = 1;
  const limit = tolerance * tolerance;
  const stack: [number, number][] = [[0, line.length - 1]];
  while (stack.length > 0) {
    const [first, last] = stack.pop()!;
    let farthest = -1;
    let farthestDistance = -1;
    for (let i = first + 1; i < last; i++) {
      const d = distanceSquared(line[i]!, line[first]!, line[last]!);
      if (d > farthestDistance) {
        farthest = i;
        farthestDistance = d;
      }
    }
    if (farthest < 0 || farthestDistance <= limit) continue;
    keep[farthest] = 1;
    stack.push([first, farthest], [farthest, last]);
  }
  const out: Point[] = [];
  for (let i = 0; i < line.length; i++) if (keep[i]) out.push(line[i]!);
  return out;
}

/** For showing: a ring of fewer than 3 points, a tolerance of 0 or less, or a result of fewer than 3 points gives the ring unchanged. */
export function simplifyRing(ring: readonly Point[], tolerance: number): readonly Point[] {
  const out = simplifiedPoints(ring, tolerance);
  return out.length < 3 ? ring : out;
}
