import { describe, expect, it } from 'vitest';
import type { Geometry } from '../../../bridge/types';
import { handleAt, handlesOf, resizeBox, resizeObb, rotateObb } from '../canvas/handles';
import { extendStroke } from './brush';
import { hitsGeometry, obbCorners, sameGeometry } from './geometry';
import { SpatialIndex } from './spatial-index';
import { fitView, toImage, zoomAt } from './view';

describe('the view transform', () => {
  it('fits the image in the middle and zooms about the pointer', () => {
    const view = fitView(400, 300, 832, 632);
    expect(view).toEqual({ scale: 2, x: 16, y: 16 });
    const before = toImage(view, 300, 200);
    const zoomed = zoomAt(view, 1.25, 300, 200);
    const after = toImage(zoomed, 300, 200);
    expect(after.x).toBeCloseTo(before.x, 9);
    expect(after.y).toBeCloseTo(before.y, 9);
    expect(zoomed.scale).toBe(2.5);
  });
});

describe('handles', () => {
  const box: Extract<Geometry, { type: 'box' }> = { type: 'box', x: 10, y: 10, width: 20, height: 10 };
  it.each([
    ['se', { x: 40, y: 30 }, { x: 10, y: 10, width: 30, height: 20 }],
    ['nw', { x: 0, y: 5 }, { x: 0, y: 5, width: 30, height: 15 }],
    ['e', { x: 5, y: 99 }, { x: 5, y: 10, width: 5, height: 10 }],
    ['n', { x: 99, y: 25 }, { x: 10, y: 20, width: 20, height: 5 }],
  ] as const)('resizes a box from %s', (handle, p, expected) => {
    expect(resizeBox(box, handle, p)).toEqual({ type: 'box', ...expected });
  });

  it('keeps the opposite corner of an oriented box and turns it towards the pointer', () => {
    const obb: Extract<Geometry, { type: 'orientedBox' }> = { type: 'orientedBox', cx: 50, cy: 50, width: 40, height: 20, angleDeg: 30 };
    const fixed = obbCorners(obb)[0]!;
    const resized = resizeObb(obb, 2, { x: 90, y: 80 }) as typeof obb;
    const after = obbCorners(resized);
    expect(after[0]!.x).toBeCloseTo(fixed.x, 9);
    expect(after[0]!.y).toBeCloseTo(fixed.y, 9);
    expect(after[2]!.x).toBeCloseTo(90, 9);
    expect(after[2]!.y).toBeCloseTo(80, 9);
    expect((rotateObb(obb, { x: 80, y: 50 }) as typeof obb).angleDeg).toBeCloseTo(90, 9);
    expect((rotateObb(obb, { x: 50, y: 10 }) as typeof obb).angleDeg).toBeCloseTo(0, 9);
  });

  it('prefers a vertex to the midpoint next to it', () => {
    const polygon: Geometry = { type: 'polygon', rings: [[{ x: 0, y: 0 }, { x: 4, y: 0 }, { x: 4, y: 4 }]] };
    const found = handleAt(handlesOf(polygon, { scale: 1, x: 0, y: 0 }), 3, 0);
    expect(found).toMatchObject({ kind: 'vertex', index: 1 });
  });
});

describe('shapes', () => {
  it('hits an oriented box only inside its turned rectangle', () => {
    const obb: Geometry = { type: 'orientedBox', cx: 0, cy: 0, width: 40, height: 4, angleDeg: 90 };
    expect(hitsGeometry(obb, { x: 0, y: 18 }, 0)).toBe(true);
    expect(hitsGeometry(obb, { x: 18, y: 0 }, 0)).toBe(false);
  });

  it('compares numbers within 0.000001 and keypoint visibilities exactly', () => {
    const a: Geometry = { type: 'keypoints', points: [{ x: 1, y: 1, visibility: 'visible' }] };
    expect(sameGeometry(a, { type: 'keypoints', points: [{ x: 1.000001, y: 1, visibility: 'visible' }] })).toBe(true);
    expect(sameGeometry(a, { type: 'keypoints', points: [{ x: 1.0000011, y: 1, visibility: 'visible' }] })).toBe(false);
    expect(sameGeometry(a, { type: 'keypoints', points: [{ x: 1, y: 1, visibility: 'occluded' }] })).toBe(false);
  });

  it('fills a stroke so that no gap exceeds 4 pixels', () => {
    const points = [{ x: 0, y: 0 }];
    extendStroke(points, { x: 10, y: 0 });
    expect(points.map((p) => p.x)).toEqual([0, 10 / 3, 20 / 3, 10]);
    extendStroke(points, { x: 14, y: 0 });
    expect(points.at(-1)).toEqual({ x: 14, y: 0 });
    expect(points).toHaveLength(5);
  });

  it('finds shapes near a point and in a region through the grid', () => {
    const index = new SpatialIndex(16);
    index.set('a', { minX: 0, minY: 0, maxX: 10, maxY: 10 });
    index.set('b', { minX: 100, minY: 100, maxX: 120, maxY: 130 });
    index.set('huge', { minX: -1e6, minY: -1e6, maxX: 1e6, maxY: 1e6 });
    expect(index.at(5, 5).sort()).toEqual(['a', 'huge']);
    expect(index.at(50, 50)).toEqual(['huge']);
    expect(index.within({ minX: 90, minY: 90, maxX: 200, maxY: 200 }).sort()).toEqual(['b', 'huge']);
    index.set('a', { minX: 200, minY: 200, maxX: 210, maxY: 210 });
    expect(index.at(5, 5)).toEqual(['huge']);
    index.remove('huge');
    expect(index.within({ minX: -1e9, minY: -1e9, maxX: 1e9, maxY: 1e9 }).sort()).toEqual(['a', 'b']);
  });
});
