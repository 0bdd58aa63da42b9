// Handles of the selected shape, in screen pixels, and the shapes a handle drag makes.
import type { Geometry, Point } from '../../../bridge/types';
import { obbCorners } from '../model/geometry';
import { toScreen, type ViewTransform } from '../model/view';

export const kHandleRadius = 6;
export const kRotateHandleOffset = 24;

export type BoxHandle = 'nw' | 'n' | 'ne' | 'e' | 'se' | 's' | 'sw' | 'w';

export type Handle =
  | { kind: 'box'; handle: BoxHandle; at: Point }
  | { kind: 'obbCorner'; corner: number; at: Point }
  | { kind: 'obbRotate'; at: Point }
  | { kind: 'vertex'; ring: number; index: number; at: Point }
  | { kind: 'midpoint'; ring: number; after: number; at: Point; image: Point }
  | { kind: 'keypoint'; index: number; at: Point };

export function handlesOf(geometry: Geometry, view: ViewTransform): Handle[] {
  const s = (p: Point) => toScreen(view, p);
  switch (geometry.type) {
    case 'box': {
      const { x, y, width: w, height: h } = geometry;
      const spots: [BoxHandle, number, number][] = [
        ['nw', x, y],
        ['n', x + w / 2, y],
        ['ne', x + w, y],
        ['e', x + w, y + h / 2],
        ['se', x + w, y + h],
        ['s', x + w / 2, y + h],
        ['sw', x, y + h],
        ['w', x, y + h / 2],
      ];
      return spots.map(([handle, hx, hy]) => ({ kind: 'box', handle, at: s({ x: hx, y: hy }) }));
    }
    case 'orientedBox': {
      const corners = obbCorners(geometry).map((p, corner): Handle => ({ kind: 'obbCorner', corner, at: s(p) }));
      return [...corners, { kind: 'obbRotate', at: rotateHandle(geometry, view) }];
    }
    case 'polygon': {
      const out: Handle[] = [];
      geometry.rings.forEach((ring, r) => {
        ring.forEach((p, i) => {
          const q = ring[(i + 1) % ring.length]!;
          const mid = { x: (p.x + q.x) / 2, y: (p.y + q.y) / 2 };
          out.push({ kind: 'midpoint', ring: r, after: i, at: s(mid), image: mid });
        });
        ring.forEach((p, index) => out.push({ kind: 'vertex', ring: r, index, at: s(p) }));
      });
      return out;
    }
    case 'keypoints':
      return geometry.points.flatMap((k, index): Handle[] => (k.visibility === 'notLabeled' ? [] : [{ kind: 'keypoint', index, at: s(k) }]));
    case 'mask':
      return [];
  }
}

function rotateHandle(g: Extract<Geometry, { type: 'orientedBox' }>, view: ViewTransform): Point {
  const a = (g.angleDeg * Math.PI) / 180;
  const d = g.height / 2 + kRotateHandleOffset / view.scale;
  return toScreen(view, { x: g.cx + d * Math.sin(a), y: g.cy - d * Math.cos(a) });
}

/** The handle under the screen point; vertices win over midpoints. */
export function handleAt(handles: readonly Handle[], sx: number, sy: number): Handle | null {
  let best: Handle | null = null;
  let bestDistance = kHandleRadius + 0.5;
  for (const h of handles) {
    const d = Math.hypot(h.at.x - sx, h.at.y - sy);
    const better = d < bestDistance || (d <= bestDistance && best?.kind === 'midpoint' && h.kind !== 'midpoint');
    if (better) {
      best = h;
      bestDistance = d;
    }
  }
  return best;
}

export function resizeBox(g: Extract<Geometry, { type: 'box' }>, handle: BoxHandle, p: Point): Geometry {
  let minX = g.x;
  let minY = g.y;
  let maxX = g.x + g.width;
  let maxY = g.y + g.height;
  if (handle.includes('w')) minX = p.x;
  if (handle.includes('e')) maxX = p.x;
  if (handle.includes('n')) minY = p.y;
  if (handle.includes('s')) maxY = p.y;
  return {
    type: 'box',
    x: Math.min(minX, maxX),
    y: Math.min(minY, maxY),
    width: Math.abs(maxX - minX),
    height: Math.abs(maxY - minY),
  };
}

/** Drags one corner; the opposite corner stays. */
export function resizeObb(g: Extract<Geometry, { type: 'orientedBox' }>, corner: number, p: Point): Geometry {
  const fixed = obbCorners(g)[(corner + 2) % 4]!;
  const a = (g.angleDeg * Math.PI) / 180;
  const dx = p.x - fixed.x;
  const dy = p.y - fixed.y;
  const lx = dx * Math.cos(a) + dy * Math.sin(a);
  const ly = -dx * Math.sin(a) + dy * Math.cos(a);
  return { ...g, cx: fixed.x + dx / 2, cy: fixed.y + dy / 2, width: Math.abs(lx), height: Math.abs(ly) };
}

export function rotateObb(g: Extract<Geometry, { type: 'orientedBox' }>, p: Point): Geometry {
  let angle = (Math.atan2(p.y - g.cy, p.x - g.cx) * 180) / Math.PI + 90;
  if (angle > 180) angle -= 360;
  return { ...g, angleDeg: angle };
}

export function moveVertex(g: Extract<Geometry, { type: 'polygon' }>, ring: number, index: number, p: Point): Geometry {
  return { type: 'polygon', rings: g.rings.map((r, i) => (i === ring ? r.map((q, k) => (k === index ? { x: p.x, y: p.y } : q)) : r)) };
}
