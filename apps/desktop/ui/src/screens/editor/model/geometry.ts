// Shape arithmetic of the editor: bounds, hit tests, moves, comparison and the export-format gate.
import { formatKinds, formatRow } from '../../../bridge/formats';
import type { Geometry, GeometryKind, Keypoint, Point } from '../../../bridge/types';

export interface Bounds {
  minX: number;
  minY: number;
  maxX: number;
  maxY: number;
}

const kEpsilon = 0.000001;

export function obbCorners(g: { cx: number; cy: number; width: number; height: number; angleDeg: number }): Point[] {
  const a = (g.angleDeg * Math.PI) / 180;
  const cos = Math.cos(a);
  const sin = Math.sin(a);
  const hw = g.width / 2;
  const hh = g.height / 2;
  return [
    [-hw, -hh],
    [hw, -hh],
    [hw, hh],
    [-hw, hh],
  ].map(([dx, dy]) => ({ x: g.cx + dx! * cos - dy! * sin, y: g.cy + dx! * sin + dy! * cos }));
}

export function boundsOfPoints(points: Iterable<Point>): Bounds | null {
  let minX = Infinity;
  let minY = Infinity;
  let maxX = -Infinity;
  let maxY = -Infinity;
  for (const p of points) {
    if (!Number.isFinite(p.x) || !Number.isFinite(p.y)) continue;
    if (p.x < minX) minX = p.x;
    if (p.y < minY) minY = p.y;
    if (p.x > maxX) maxX = p.x;
    if (p.y > maxY) maxY = p.y;
  }
  return minX === Infinity ? null : { minX, minY, maxX, maxY };
}

/** A mask is bounded by its outline; without one it has no extent on the canvas. */
export function boundsOf(geometry: Geometry, outline?: Point[] | null): Bounds | null {
  switch (geometry.type) {
    case 'box':
      return { minX: geometry.x, minY: geometry.y, maxX: geometry.x + geometry.width, maxY: geometry.y + geometry.height };
    case 'orientedBox':
      return boundsOfPoints(obbCorners(geometry));
    case 'polygon':
      return boundsOfPoints(geometry.rings.flat());
    case 'keypoints':
      return boundsOfPoints(geometry.points.filter((p) => p.visibility !== 'notLabeled'));
    case 'mask':
      return outline && outline.length >= 3 ? boundsOfPoints(outline) : null;
  }
}

/** Even-odd containment of a point in one ring. */
export function inRing(ring: readonly Point[], x: number, y: number): boolean {
  let inside = false;
  for (let i = 0, j = ring.length - 1; i < ring.length; j = i++) {
    const a = ring[i]!;
    const b = ring[j]!;
    if (a.y > y !== b.y > y && x < ((b.x - a.x) * (y - a.y)) / (b.y - a.y) + a.x) inside = !inside;
  }
  return inside;
}

export function inRings(rings: readonly (readonly Point[])[], x: number, y: number): boolean {
  let inside = false;
  for (const ring of rings) if (inRing(ring, x, y)) inside = !inside;
  return inside;
}

/** Whether the point (image pixels) lies on the shape; `slack` widens thin shapes and keypoints. */
export function hitsGeometry(geometry: Geometry, p: Point, slack: number, outline?: Point[] | null): boolean {
  switch (geometry.type) {
    case 'box': {
      const b = boundsOf(geometry)!;
      return p.x >= b.minX - slack && p.x <= b.maxX + slack && p.y >= b.minY - slack && p.y <= b.maxY + slack;
    }
    case 'orientedBox': {
      const a = (-geometry.angleDeg * Math.PI) / 180;
      const dx = p.x - geometry.cx;
      const dy = p.y - geometry.cy;
      const lx = dx * Math.cos(a) - dy * Math.sin(a);
      const ly = dx * Math.sin(a) + dy * Math.cos(a);
      return Math.abs(lx) <= geometry.width / 2 + slack && Math.abs(ly) <= geometry.height / 2 + slack;
    }
    case 'polygon':
      return inRings(geometry.rings, p.x, p.y) || geometry.rings.some((ring) => nearRing(ring, p, slack));
    case 'keypoints':
      return keypointAt(geometry.points, p, slack) !== -1;
    case 'mask':
      return !!outline && outline.length >= 3 && (inRing(outline, p.x, p.y) || nearRing(outline, p, slack));
  }
}

function distanceToSegment(p: Point, a: Point, b: Point): number {
  const vx = b.x - a.x;
  const vy = b.y - a.y;
  const length = vx * vx + vy * vy;
  const t = length === 0 ? 0 : Math.max(0, Math.min(1, ((p.x - a.x) * vx + (p.y - a.y) * vy) / length));
  return Math.hypot(p.x - (a.x + t * vx), p.y - (a.y + t * vy));
}

function nearRing(ring: readonly Point[], p: Point, slack: number): boolean {
  if (slack <= 0) return false;
  for (let i = 0; i < ring.length; i++) {
    if (distanceToSegment(p, ring[i]!, ring[(i + 1) % ring.length]!) <= slack) return true;
  }
  return false;
}

/** The nearest labelled keypoint within `radius`, or -1. */
export function keypointAt(points: readonly Keypoint[], p: Point, radius: number): number {
  let best = -1;
  let bestDistance = radius;
  points.forEach((k, i) => {
    if (k.visibility === 'notLabeled') return;
    const d = Math.hypot(k.x - p.x, k.y - p.y);
    if (d <= bestDistance) {
      best = i;
      bestDistance = d;
    }
  });
  return best;
}

export function translateGeometry(geometry: Geometry, dx: number, dy: number): Geometry {
  const move = (p: Point) => ({ ...p, x: p.x + dx, y: p.y + dy });
  switch (geometry.type) {
    case 'box':
      return { ...geometry, x: geometry.x + dx, y: geometry.y + dy };
    case 'orientedBox':
      return { ...geometry, cx: geometry.cx + dx, cy: geometry.cy + dy };
    case 'polygon':
      return { ...geometry, rings: geometry.rings.map((ring) => ring.map(move)) };
    case 'keypoints':
      return {
        ...geometry,
        points: geometry.points.map((k) => (k.visibility === 'notLabeled' ? k : { ...k, x: k.x + dx, y: k.y + dy })),
      };
    case 'mask':
      return geometry;
  }
}

const close = (a: number, b: number) => Math.abs(a - b) <= kEpsilon;
const samePoints = (a: readonly Point[], b: readonly Point[]) =>
  a.length === b.length && a.every((p, i) => close(p.x, b[i]!.x) && close(p.y, b[i]!.y));

/** Equal within 0.000001 in every number, and with the same keypoint visibilities. */
export function sameGeometry(a: Geometry, b: Geometry): boolean {
  if (a.type !== b.type) return false;
  switch (a.type) {
    case 'box': {
      const o = b as typeof a;
      return close(a.x, o.x) && close(a.y, o.y) && close(a.width, o.width) && close(a.height, o.height);
    }
    case 'orientedBox': {
      const o = b as typeof a;
      return (
        close(a.cx, o.cx) && close(a.cy, o.cy) && close(a.width, o.width) && close(a.height, o.height) && close(a.angleDeg, o.angleDeg)
      );
    }
    case 'polygon': {
      const o = b as typeof a;
      return a.rings.length === o.rings.length && a.rings.every((ring, i) => samePoints(ring, o.rings[i]!));
    }
    case 'keypoints': {
      const o = b as typeof a;
      return samePoints(a.points, o.points) && a.points.every((k, i) => k.visibility === o.points[i]!.visibility);
    }
    case 'mask': {
      const o = b as typeof a;
      return a.maskRef.maskId === o.maskRef.maskId && a.maskRef.revision === o.maskRef.revision;
    }
  }
}

/** Labelled keypoints are kept inside the image; unlabelled ones stay at their place. */
export function clampKeypoints(points: readonly Keypoint[], width: number, height: number): Keypoint[] {
  return points.map((k) =>
    k.visibility === 'notLabeled' ? k : { ...k, x: Math.min(width, Math.max(0, k.x)), y: Math.min(height, Math.max(0, k.y)) },
  );
}

export function clampGeometry(geometry: Geometry, width: number, height: number): Geometry {
  return geometry.type === 'keypoints' ? { ...geometry, points: clampKeypoints(geometry.points, width, height) } : geometry;
}

/** Whether the export format can hold the kind. Formats outside the catalogue hold every kind. */
export function formatCarries(format: string, kind: GeometryKind): boolean {
  const row = formatRow(format);
  return row ? formatKinds(row.capability).includes(kind) : true;
}
