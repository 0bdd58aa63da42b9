// How two versions of an image's annotations differ, and how each annotation is named.
import type { Annotation, ClassSummary } from '../../bridge/types';

export const kSameAnnotations = 'Same annotations';
export const kOnlyStatusDiffers = 'The annotations are identical — only the review status differs.';

const identity = (a: Annotation) => JSON.stringify([a.classId, a.geometry]);

/** "{a} only in yours, {r} only in theirs, {c} changed" without the zero parts; "" when equal. */
export function differenceSummary(mine: readonly Annotation[], theirs: readonly Annotation[]): string {
  const theirsById = new Map(theirs.map((a) => [a.id, a]));
  const mineIds = new Set(mine.map((a) => a.id));
  let onlyMine = 0;
  let changed = 0;
  for (const a of mine) {
    const other = theirsById.get(a.id);
    if (!other) onlyMine += 1;
    else if (identity(a) !== identity(other)) changed += 1;
  }
  const onlyTheirs = theirs.filter((a) => !mineIds.has(a.id)).length;
  const parts: string[] = [];
  if (onlyMine > 0) parts.push(`${onlyMine} only in yours`);
  if (onlyTheirs > 0) parts.push(`${onlyTheirs} only in theirs`);
  if (changed > 0) parts.push(`${changed} changed`);
  return parts.join(', ');
}

const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const round = (v: unknown) => Math.round(num(v)).toString();

/** An annotation's class as the disclosure names it: a change of class alone must show there. */
export const className = (classes: readonly ClassSummary[], classId: number) =>
  classes.find((c) => c.id === classId)?.name ?? `class ${classId}`;

/** One line per annotation in the disclosure. */
export function describeAnnotation(a: Annotation): string {
  const g = a.geometry as unknown as Record<string, unknown>;
  switch (g.type) {
    case 'box':
      return `box at ${round(g.x)}, ${round(g.y)}`;
    case 'orientedBox':
      return `oriented box at ${round(g.cx)}, ${round(g.cy)}`;
    case 'polygon': {
      const rings = Array.isArray(g.rings) ? g.rings : [];
      const first = Array.isArray(rings[0]) ? rings[0] : [];
      return `polygon, ${first.length} points`;
    }
    case 'mask':
      return 'mask';
    case 'keypoints':
      return `${Array.isArray(g.points) ? g.points.length : 0} keypoints`;
    default:
      return String(g.type);
  }
}

export type Shape =
  | { kind: 'rect'; x: number; y: number; width: number; height: number; angleDeg: number }
  | { kind: 'polygon'; points: [number, number][] }
  | { kind: 'points'; points: [number, number][] };

const pointOf = (p: unknown): [number, number] => {
  const o = (p ?? {}) as Record<string, unknown>;
  return [num(o.x), num(o.y)];
};

/** What is drawn over the image: a mask as the rectangle of its whole canvas. */
export function shapeOf(a: Annotation): Shape | null {
  const g = a.geometry as unknown as Record<string, unknown>;
  switch (g.type) {
    case 'box':
      return { kind: 'rect', x: num(g.x), y: num(g.y), width: num(g.width), height: num(g.height), angleDeg: 0 };
    case 'orientedBox': {
      const w = num(g.width);
      const h = num(g.height);
      return { kind: 'rect', x: num(g.cx) - w / 2, y: num(g.cy) - h / 2, width: w, height: h, angleDeg: num(g.angleDeg) };
    }
    case 'mask':
      return { kind: 'rect', x: 0, y: 0, width: num(g.width), height: num(g.height), angleDeg: 0 };
    case 'polygon': {
      const rings = Array.isArray(g.rings) ? g.rings : [];
      return { kind: 'polygon', points: (Array.isArray(rings[0]) ? rings[0] : []).map(pointOf) };
    }
    case 'keypoints': {
      const points = Array.isArray(g.points) ? g.points : [];
      return {
        kind: 'points',
        points: points
          .filter((p) => (p as Record<string, unknown>)?.visibility !== 'notLabeled')
          .map(pointOf),
      };
    }
    default:
      return null;
  }
}
