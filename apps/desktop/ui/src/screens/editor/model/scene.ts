// Drawing shapes on a 2D context in image coordinates. Shapes of one colour share one path, so
// ten thousand of them cost a few strokes rather than ten thousand.
import type { Annotation, ClassSummary, Geometry, Point } from '../../../bridge/types';
import { obbCorners, type Bounds } from './geometry';
import { kFallbackClassColor } from './texts';

export interface Scene {
  annotations: readonly Annotation[];
  outlineOf: (id: string) => Point[] | null;
  /** The indexed bounds of a shape, which stand in for it when it is a few pixels on screen. */
  boundsOf?: (id: string) => Bounds | null;
  colorOf: (classId: number) => string;
  selection: ReadonlySet<string>;
  hidden: string | null;
  edges: readonly [number, number][];
}

export function classColors(classes: readonly ClassSummary[]): (classId: number) => string {
  const byId = new Map(classes.map((c) => [c.id, /^#[0-9a-f]{6}$/i.test(c.color ?? '') ? c.color : kFallbackClassColor]));
  return (classId) => byId.get(classId) ?? kFallbackClassColor;
}

/** A ring, every `step`-th point of it: a shape a few pixels wide needs no more. */
function ringPath(ctx: CanvasRenderingContext2D, ring: readonly Point[], step = 1): void {
  if (ring.length === 0) return;
  ctx.moveTo(ring[0]!.x, ring[0]!.y);
  for (let i = step; i < ring.length; i += step) ctx.lineTo(ring[i]!.x, ring[i]!.y);
  ctx.closePath();
}

/** Adds the shape's outline to the current path; keypoints are drawn on their own. */
export function shapePath(ctx: CanvasRenderingContext2D, geometry: Geometry, outline: Point[] | null, step = 1): void {
  switch (geometry.type) {
    case 'box':
      ctx.rect(geometry.x, geometry.y, geometry.width, geometry.height);
      return;
    case 'orientedBox':
      ringPath(ctx, obbCorners(geometry));
      return;
    case 'polygon':
      for (const ring of geometry.rings) ringPath(ctx, ring, ring.length >= 3 * step ? step : 1);
      return;
    case 'mask':
      if (outline && outline.length >= 3) ringPath(ctx, outline, outline.length >= 3 * step ? step : 1);
      return;
    case 'keypoints':
      return;
  }
}

export function drawKeypoints(
  ctx: CanvasRenderingContext2D,
  geometry: Extract<Geometry, { type: 'keypoints' }>,
  edges: readonly [number, number][],
  color: string,
  unit: number,
): void {
  const pts = geometry.points;
  ctx.beginPath();
  for (const [a, b] of edges) {
    const p = pts[a];
    const q = pts[b];
    if (!p || !q || p.visibility === 'notLabeled' || q.visibility === 'notLabeled') continue;
    ctx.moveTo(p.x, p.y);
    ctx.lineTo(q.x, q.y);
  }
  ctx.strokeStyle = color;
  ctx.lineWidth = 1.5 * unit;
  ctx.stroke();
  for (const k of pts) {
    if (k.visibility === 'notLabeled') continue;
    ctx.beginPath();
    ctx.arc(k.x, k.y, 4 * unit, 0, Math.PI * 2);
    if (k.visibility === 'visible') {
      ctx.fillStyle = color;
      ctx.fill();
    }
    ctx.strokeStyle = k.visibility === 'visible' ? '#fff' : color;
    ctx.lineWidth = 1.5 * unit;
    ctx.stroke();
  }
}

/** Draws every shape of the scene; `unit` is one screen pixel in image pixels. */
export function drawScene(ctx: CanvasRenderingContext2D, scene: Scene, shown: readonly Annotation[], unit: number): void {
  const groups = new Map<string, Annotation[]>();
  const selected: Annotation[] = [];
  const keypoints: Annotation[] = [];
  for (const a of shown) {
    if (a.id === scene.hidden) continue;
    if (a.geometry.type === 'keypoints') keypoints.push(a);
    else if (scene.selection.has(a.id)) selected.push(a);
    else {
      const color = scene.colorOf(a.classId);
      let group = groups.get(color);
      if (!group) groups.set(color, (group = []));
      group.push(a);
    }
  }
  ctx.lineJoin = 'miter';
  // Below this size on screen a shape is drawn as its bounding rectangle; up to a few dozen
  // pixels with one point in `step` of its rings.
  const tiny = 4 * unit;
  const paint = (shapes: readonly Annotation[], color: string, fillAlpha: number, width: number) => {
    ctx.beginPath();
    for (const a of shapes) {
      const b = a.geometry.type === 'box' ? null : scene.boundsOf?.(a.id);
      const size = b ? Math.max(b.maxX - b.minX, b.maxY - b.minY) : Infinity;
      if (b && size < tiny) ctx.rect(b.minX, b.minY, b.maxX - b.minX, b.maxY - b.minY);
      else shapePath(ctx, a.geometry, scene.outlineOf(a.id), size < 48 * unit ? Math.max(1, Math.floor((24 * unit) / Math.max(size, unit) )) : 1);
    }
    ctx.globalAlpha = fillAlpha;
    ctx.fillStyle = color;
    ctx.fill('evenodd');
    ctx.globalAlpha = 1;
    ctx.strokeStyle = color;
    ctx.lineWidth = width * unit;
    ctx.stroke();
  };
  for (const [color, group] of groups) paint(group, color, 0.14, 1.5);
  for (const a of selected) paint([a], scene.colorOf(a.classId), 0.28, 3);
  for (const a of keypoints) {
    if (a.geometry.type === 'keypoints') drawKeypoints(ctx, a.geometry, scene.edges, scene.colorOf(a.classId), unit * (scene.selection.has(a.id) ? 1.3 : 1));
  }
}
