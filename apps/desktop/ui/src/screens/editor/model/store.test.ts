import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Annotation, Point } from '../../../bridge/types';
import { setTransport } from '../../../bridge/wire';
import { setKeyValueStore } from '../../../state/storage';
import { annotation, binding, box, fakeNative, kImage, kOtherImage, maskGeometry, opsOf, project, type FakeNative } from './fake-native';
import type { PixelData } from './nodata';
import type { EditorBinding } from './editor-state';
import { EditorStore } from './store';
import { kTexts } from './texts';

let storage: Map<string, string>;

beforeEach(() => {
  vi.useFakeTimers();
  storage = new Map();
  setKeyValueStore({ getItem: (k) => storage.get(k) ?? null, setItem: (k, v) => void storage.set(k, v) });
});

afterEach(() => {
  setTransport(null);
  setKeyValueStore(undefined);
  vi.useRealTimers();
});

const settle = (ms = 0) => vi.advanceTimersByTimeAsync(ms);

async function shown(initial: Annotation[] = [], change: Partial<EditorBinding> = {}): Promise<{ store: EditorStore; native: FakeNative }> {
  const native = fakeNative(initial);
  const store = new EditorStore();
  store.show(binding(change));
  await settle();
  expect(store.getState().status).toBe('ready');
  return { store, native };
}

/** A brush stroke through the points, pressed at the first and released at the last. */
function stroke(store: EditorStore, points: Point[]): void {
  store.brush.press(points[0]!);
  for (const p of points.slice(1)) store.brush.move(p);
  store.brush.release();
}

const notice = (store: EditorStore) => store.getState().notice?.text ?? null;
const strokesOf = (native: FakeNative) => native.operations.filter((op) => op.type === 'createMaskWithStroke' || op.type === 'paintMask');

describe('drawing shapes', () => {
  it('sends a box of at least 2 × 2 image pixels and nothing smaller', async () => {
    const { store, native } = await shown();
    const cases: [Point, Point, boolean][] = [
      [{ x: 10, y: 10 }, { x: 11.5, y: 40 }, false],
      [{ x: 10, y: 10 }, { x: 40, y: 11.9 }, false],
      [{ x: 10, y: 10 }, { x: 12, y: 12 }, true],
    ];
    for (const [a, b, sent] of cases) {
      const before = native.operations.length;
      await store.createFromDrag('box', a, b);
      expect(native.operations.length - before, `${JSON.stringify(b)}`).toBe(sent ? 1 : 0);
    }
    expect(opsOf(native, 'create')[0]).toMatchObject({ imageId: kImage, classId: 0, geometry: { type: 'box', x: 10, y: 10, width: 2, height: 2 } });
  });

  it('opens the class popover after a new shape; Escape there deletes it, a pick reclassifies', async () => {
    const { store, native } = await shown();
    const created = await store.createFromDrag('orientedBox', { x: 20, y: 30 }, { x: 80, y: 70 });
    expect(created?.geometry).toEqual({ type: 'orientedBox', cx: 50, cy: 50, width: 60, height: 40, angleDeg: 0 });
    expect(store.getState().popover).toEqual({ annotationId: created!.id, bounds: { minX: 20, minY: 30, maxX: 80, maxY: 70 } });
    expect(store.getState().selection).toEqual([created!.id]);
    store.popoverDiscard();
    await settle();
    expect(opsOf(native, 'delete')).toEqual([{ type: 'delete', annotationId: created!.id }]);
    expect(store.getState().annotations).toEqual([]);

    const second = await store.createFromDrag('box', { x: 0, y: 0 }, { x: 10, y: 10 });
    store.popoverPick(2);
    await settle();
    expect(opsOf(native, 'updateClass')).toEqual([{ type: 'updateClass', annotationId: second!.id, classId: 2 }]);
    expect(store.getState().annotations[0]!.classId).toBe(2);
  });

  it('opens no popover with one class, and sends nothing without a class', async () => {
    const single = project({ classes: [{ id: 4, name: 'only', color: '#123456' }] });
    const { store, native } = await shown([], { project: single });
    await store.createFromDrag('box', { x: 0, y: 0 }, { x: 10, y: 10 });
    expect(store.getState().popover).toBeNull();
    expect(opsOf(native, 'create')[0]).toMatchObject({ classId: 4 });

    const none = await shown([], { project: project({ projectId: 'prj_01HZZZZZZZZZZZZZZZZZZZZZZQ', classes: [] }) });
    await none.store.createFromDrag('box', { x: 0, y: 0 }, { x: 10, y: 10 });
    expect(none.native.operations).toEqual([]);
  });

  it('sends no update for a shape put back where it was', async () => {
    const a = annotation(box(10, 10, 20, 20));
    const { store, native } = await shown([a]);
    expect(store.updateGeometry(a.id, box(10.0000001, 10, 20, 20))).toBeNull();
    await store.updateGeometry(a.id, box(11, 10, 20, 20));
    expect(opsOf(native, 'updateGeometry')).toHaveLength(1);
  });

  it('refuses to remove a vertex below three and removes the fourth', async () => {
    const ring = [
      { x: 0, y: 0 },
      { x: 10, y: 0 },
      { x: 10, y: 10 },
      { x: 0, y: 10 },
    ];
    const square = annotation({ type: 'polygon', rings: [ring] });
    const triangle = annotation({ type: 'polygon', rings: [ring.slice(0, 3)] });
    const { store, native } = await shown([square, triangle]);
    store.removeVertex(triangle.id, 0, 1);
    expect(notice(store)).toBe(kTexts.polygonMinVertices);
    store.removeVertex(square.id, 0, 1);
    await settle();
    expect(opsOf(native, 'updateGeometry')).toEqual([
      { type: 'updateGeometry', annotationId: square.id, geometry: { type: 'polygon', rings: [[ring[0], ring[2], ring[3]]] } },
    ]);
  });
});

describe('keypoints', () => {
  const pose = project({ format: 'yolo_pose', poseSchema: { keypointCount: 3, labels: ['a', 'b', 'c'], edges: [[0, 1]] } });

  it('creates the whole skeleton, places the next point, toggles on a tap and says when all are placed', async () => {
    const { store, native } = await shown([], { project: pose });
    store.setTool('keypoints');
    store.placeKeypoint({ x: 40, y: 50 });
    await settle();
    const created = store.getState().annotations[0]!;
    expect(created.geometry).toEqual({
      type: 'keypoints',
      points: [
        { x: 40, y: 50, visibility: 'visible' },
        { x: 0, y: 0, visibility: 'notLabeled' },
        { x: 0, y: 0, visibility: 'notLabeled' },
      ],
    });
    expect(store.getState().popover).toBeNull();
    store.placeKeypoint({ x: 500, y: -3 });
    await settle();
    expect((store.getState().annotations[0]!.geometry as { points: unknown[] }).points[1]).toEqual({ x: 400, y: 0, visibility: 'visible' });
    store.releaseKeypoint(created.id, 0, null);
    await settle();
    expect((store.getState().annotations[0]!.geometry as { points: unknown[] }).points[0]).toMatchObject({ visibility: 'occluded' });
    store.placeKeypoint({ x: 5, y: 5 });
    await settle();
    store.placeKeypoint({ x: 6, y: 6 });
    expect(notice(store)).toBe(kTexts.skeletonPlaced);
    expect(opsOf(native, 'updateGeometry')).toHaveLength(3);
  });

  it('gates the tool without a pose schema', async () => {
    const { store } = await shown();
    store.setTool('keypoints');
    expect(store.getState().tool).toBe('select');
    store.placeKeypoint({ x: 1, y: 1 });
    expect(notice(store)).toBe(kTexts.noPoseSchema);
  });
});

describe('brush strokes', () => {
  it('samples a stroke every 4 pixels and sends it 350 ms after release', async () => {
    const { store, native } = await shown([], { initialSelection: [] });
    store.setTool('brush');
    stroke(store, [{ x: 10, y: 10 }, { x: 30, y: 10 }]);
    await settle(349);
    expect(native.operations).toEqual([]);
    await settle(1);
    const [op] = opsOf(native, 'createMaskWithStroke');
    expect(op).toMatchObject({ imageId: kImage, classId: 0, radius: 12 });
    const points = op!.points as [number, number][];
    expect(points[0]).toEqual([10, 10]);
    expect(points.at(-1)).toEqual([30, 10]);
    for (let i = 1; i < points.length; i++) expect(points[i]![0] - points[i - 1]![0]).toBeLessThanOrEqual(4);
    expect(store.getState().selection).toEqual([store.getState().annotations[0]!.id]);
  });

  const continuation: { name: string; gap: number; wait: number; operations: number }[] = [
    { name: 'a press 20 px on within 350 ms continues the stroke (radius 8)', gap: 20, wait: 300, operations: 1 },
    { name: 'a press 24 px on is the last that continues', gap: 24, wait: 300, operations: 1 },
    { name: 'a press 25 px on starts another stroke', gap: 25, wait: 300, operations: 2 },
    { name: 'a press after the send starts another stroke', gap: 20, wait: 350, operations: 2 },
  ];
  for (const c of continuation) {
    it(c.name, async () => {
      const { store, native } = await shown();
      store.setTool('brush');
      store.setRadius(8);
      stroke(store, [{ x: 50, y: 50 }, { x: 70, y: 50 }]);
      await settle(c.wait);
      stroke(store, [{ x: 70 + c.gap, y: 50 }, { x: 120, y: 50 }]);
      await settle(400);
      const sent = native.operations.filter((op) => op.type === 'createMaskWithStroke' || op.type === 'paintMask');
      expect(sent).toHaveLength(c.operations);
      if (c.operations === 1) {
        const points = sent[0]!.points as [number, number][];
        expect(points.at(-1)).toEqual([120, 50]);
        for (let i = 1; i < points.length; i++) expect(Math.abs(points[i]![0] - points[i - 1]![0])).toBeLessThanOrEqual(4);
      }
    });
  }

  it('paints into the selected mask, and Enter sends at once', async () => {
    const mask = annotation(maskGeometry());
    const { store, native } = await shown([mask], { initialSelection: [mask.id] });
    store.setTool('brush');
    stroke(store, [{ x: 20, y: 20 }]);
    store.brush.confirm();
    await settle();
    expect(opsOf(native, 'paintMask')).toEqual([{ type: 'paintMask', annotationId: mask.id, points: [[20, 20]], radius: 12, erase: false }]);
  });

  it('sends nothing for a stroke outside the image and says so', async () => {
    const { store, native } = await shown();
    store.setTool('brush');
    stroke(store, [{ x: -20, y: -20 }, { x: -13, y: -40 }]);
    await settle(400);
    expect(native.operations).toEqual([]);
    expect(notice(store)).toBe(kTexts.strokeOutside);
    // Within the radius of the edge still paints.
    stroke(store, [{ x: -11, y: 100 }]);
    await settle(400);
    expect(opsOf(native, 'createMaskWithStroke')[0]!.points).toEqual([[-11, 100]]);
  });

  it('drops nodata points with auto-clean, tells when nothing is left, and paints over nodata without it', async () => {
    const { store, native } = await shown();
    // A dark frame 20 pixels wide around a bright middle.
    const width = 400;
    const height = 300;
    const data = new Uint8ClampedArray(width * height * 4);
    for (let y = 0; y < height; y++) {
      for (let x = 0; x < width; x++) {
        const bright = x >= 20 && y >= 20 && x < width - 20 && y < height - 20;
        data.fill(bright ? 200 : 0, (y * width + x) * 4, (y * width + x) * 4 + 3);
        data[(y * width + x) * 4 + 3] = 255;
      }
    }
    const pixels: PixelData = { width, height, data, imageWidth: width, imageHeight: height };
    store.setPixelSource(() => pixels);
    store.setTool('brush');
    stroke(store, [{ x: 5, y: 100 }, { x: 30, y: 100 }]);
    await settle(400);
    const points = strokesOf(native)[0]!.points as [number, number][];
    expect(points.every(([x]) => x >= 20)).toBe(true);
    // Entirely on nodata: every point is kept, so the stroke paints there.
    stroke(store, [{ x: 5, y: 200 }, { x: 9, y: 200 }]);
    await settle(400);
    expect(strokesOf(native)).toHaveLength(2);
    // Nodata points dropped, the rest farther than the radius outside the image.
    store.setRadius(1);
    stroke(store, [{ x: 398, y: 150 }, { x: 406, y: 150 }]);
    await settle(400);
    expect(notice(store)).toBe(kTexts.strokeOnNodata);
    expect(strokesOf(native)).toHaveLength(2);
    store.setAutoClean(false);
    expect(storage.get('kestrova.ui.brushAutoClean')).toBe('false');
    stroke(store, [{ x: 5, y: 100 }]);
    await settle(400);
    expect(strokesOf(native)[2]!.points).toEqual([[5, 100]]);
  });

  it('picks the eraser target or refuses with the right text', async () => {
    const { store } = await shown();
    store.setTool('brush');
    store.toggleErase();
    store.brush.press({ x: 30, y: 30 });
    expect(notice(store)).toBe(kTexts.noMaskUnderEraser);

    const mask = annotation(maskGeometry());
    const untraced = fakeNative([mask]);
    untraced.outline = () => null;
    const traced = new EditorStore();
    traced.show(binding());
    await settle();
    traced.setTool('brush');
    traced.toggleErase();
    traced.brush.press({ x: 30, y: 30 });
    expect(notice(traced)).toBe(kTexts.outlineTracingErase);
  });

  it('erases the mask under the brush and reports blank and empty results', async () => {
    const mask = annotation(maskGeometry());
    const { store, native } = await shown([mask]);
    store.setTool('brush');
    store.toggleErase();
    // Outside the outline but with the brush circle over it.
    stroke(store, [{ x: 68, y: 30 }]);
    await settle(400);
    expect(opsOf(native, 'paintMask')[0]).toMatchObject({ annotationId: mask.id, erase: true });
    const answers: [object, string][] = [
      [{ paintedPixels: 0 }, kTexts.eraserBlank],
      [{ paintedPixels: 5, maskIsEmpty: true }, kTexts.maskEmpty],
    ];
    for (const [answer, text] of answers) {
      native.strokeAnswer = () => answer;
      stroke(store, [{ x: 30, y: 30 }]);
      await settle(400);
      expect(notice(store)).toBe(text);
    }
  });

  it('shows a stroke that painted nothing as outside the image', async () => {
    const { store, native } = await shown();
    native.refuse = (op) =>
      op.type === 'createMaskWithStroke' ? { code: 'annotations.stroke_painted_nothing', message: 'that stroke did not cover any pixel', correlationId: 'c' } : null;
    store.setTool('brush');
    stroke(store, [{ x: 30, y: 30 }]);
    await settle(400);
    expect(store.getState().notice).toEqual({ text: kTexts.strokeOutside, code: null, tone: 'notice' });
  });

  it('converts a painted mask 450 ms after the answer with a non-mask output; a new press cancels it', async () => {
    const { store, native } = await shown([], { brushOutput: 'polygon', tolerance: 3 });
    store.setTool('brush');
    stroke(store, [{ x: 30, y: 30 }]);
    await settle(350);
    await settle(449);
    expect(opsOf(native, 'convertGeometry')).toEqual([]);
    await settle(1);
    const id = store.getState().annotations[0]!.id;
    expect(opsOf(native, 'convertGeometry')).toEqual([{ type: 'convertGeometry', annotationId: id, target: { polygon: { tolerance: 3 } } }]);

    stroke(store, [{ x: 200, y: 200 }]);
    await settle(350 + 200);
    store.brush.press({ x: 200, y: 200 });
    await settle(1000);
    expect(opsOf(native, 'convertGeometry')).toHaveLength(1);
  });

  it('sends a pending stroke to its own image when the image changes, and drops its answer', async () => {
    const { store, native } = await shown();
    store.setTool('brush');
    stroke(store, [{ x: 30, y: 30 }]);
    store.show(binding({ imageId: kOtherImage }));
    await settle();
    expect(opsOf(native, 'createMaskWithStroke')[0]).toMatchObject({ imageId: kImage });
    expect(store.getState().imageId).toBe(kOtherImage);
    expect(store.getState().annotations).toEqual([]);
  });

  it('keeps the radius within 1 to 200 under its storage key', async () => {
    const { store } = await shown();
    for (const [given, kept] of [
      [0, 1],
      [1, 1],
      [200, 200],
      [201, 200],
    ] as const) {
      store.setRadius(given);
      expect(store.getState().radius).toBe(kept);
    }
    expect(storage.get('kestrova.ui.brushRadius')).toBe('200');
    store.setTool('brush');
    expect(storage.get('kestrova.ui.tool')).toBe('brush');
  });
});

describe('conversions and the export format', () => {
  it('in a yolo_detection project converts nothing to a polygon and still to a box', async () => {
    const poly = annotation({ type: 'polygon', rings: [[{ x: 0, y: 0 }, { x: 9, y: 0 }, { x: 9, y: 9 }]] });
    const b = annotation(box(1, 1, 5, 5));
    const { store, native } = await shown([poly, b], { project: project({ format: 'yolo_detection' }), initialSelection: [b.id] });
    store.convertSelection('polygon');
    store.toMask();
    await settle();
    expect(native.operations).toEqual([]);
    store.select([poly.id]);
    store.convertSelection('box');
    await settle();
    expect(opsOf(native, 'convertGeometry')).toEqual([{ type: 'convertGeometry', annotationId: poly.id, target: 'box' }]);
  });

  it('M turns a shape into a mask and switches to the brush; with a mask selected it only switches', async () => {
    const b = annotation(box(1, 1, 5, 5));
    const { store, native } = await shown([b], { initialSelection: [b.id] });
    store.toMask();
    await settle();
    expect(opsOf(native, 'convertGeometry')).toEqual([{ type: 'convertGeometry', annotationId: b.id, target: 'mask' }]);
    expect(store.getState().tool).toBe('brush');
    expect(notice(store)).toBe(kTexts.convertedToMask);
    store.setTool('select');
    store.toMask();
    await settle();
    expect(opsOf(native, 'convertGeometry')).toHaveLength(1);
    expect(store.getState().tool).toBe('brush');
  });
});

describe('several annotations at once', () => {
  const failing = (ids: string[]) => (op: Record<string, unknown>) =>
    ids.includes(String(op.annotationId)) ? { code: 'leases.image_locked', message: 'Ada is currently editing this image', correlationId: 'c' } : null;

  it('deletes the rest when one of three fails, keeps that one and tells of it', async () => {
    const all = [annotation(box(0, 0, 5, 5)), annotation(box(10, 0, 5, 5)), annotation(box(20, 0, 5, 5))];
    const { store, native } = await shown(all);
    native.refuse = failing([all[1]!.id]);
    store.selectAll();
    await store.deleteSelection();
    expect(store.getState().annotations.map((a) => a.id)).toEqual([all[1]!.id]);
    expect(store.getState().selection).toEqual([]);
    expect(store.getState().notice).toEqual({
      text: 'Could not delete 1 of 3 annotations; the rest went through. Ada is currently editing this image',
      code: 'leases.image_locked',
      tone: 'error',
    });
    await settle(3999);
    expect(store.getState().notice).not.toBeNull();
    await settle(1);
    expect(store.getState().notice).toBeNull();
  });

  it('reclassifies by class position and tells when every change failed', async () => {
    const all = [annotation(box(0, 0, 5, 5)), annotation(box(10, 0, 5, 5))];
    const { store, native } = await shown(all);
    store.selectAll();
    store.selectClassAt(2);
    await settle();
    expect(store.getState().activeClassId).toBe(2);
    expect(store.getState().annotations.map((a) => a.classId)).toEqual([2, 2]);
    native.refuse = failing(all.map((a) => a.id));
    await store.reclassify(all.map((a) => a.id), 1);
    expect(notice(store)).toBe('Could not reclassify any of the 2 annotations. Ada is currently editing this image');
  });
});

describe('the image', () => {
  it('drops an answer that arrives after the image changed', async () => {
    const a = annotation(box(0, 0, 5, 5));
    const { store, native } = await shown([a]);
    const pending = store.updateGeometry(a.id, box(1, 0, 5, 5));
    store.show(binding({ imageId: kOtherImage }));
    await pending;
    await settle();
    expect(native.operations).toHaveLength(1);
    expect(store.getState().annotations).toEqual([]);
  });

  const reads: [string, 'ready' | 'error'][] = [
    ['images_get_view', 'error'],
    ['annotations_list', 'error'],
    ['images_get', 'ready'],
  ];
  for (const [command, status] of reads) {
    it(`is ${status} when ${command} fails`, async () => {
      const native = fakeNative();
      native.transport.on(command, () => {
        throw { code: 'images.not_found', message: 'image not found', correlationId: 'c' };
      });
      const store = new EditorStore();
      store.show(binding());
      await settle();
      expect(store.getState().status).toBe(status);
      expect(store.getState().error).toBe(status === 'error' ? 'image not found' : null);
    });
  }

  it('reloads the list after undo on the same image and keeps the selection that is left', async () => {
    const a = annotation(box(0, 0, 5, 5));
    const b = annotation(box(9, 0, 5, 5));
    const { store, native } = await shown([a, b], { initialSelection: [a.id, b.id] });
    expect(store.getState().selection).toEqual([a.id, b.id]);
    native.annotations.set(kImage, [a]);
    store.reload();
    await settle();
    expect(store.getState().annotations).toEqual([a]);
    expect(store.getState().selection).toEqual([a.id]);
  });

  it('asks for the outlines of many masks with a bounded number in flight, once per revision', async () => {
    const masks = Array.from({ length: 30 }, (_, i) => annotation(maskGeometry(`m${i}`)));
    let inFlight = 0;
    let most = 0;
    const native = fakeNative(masks);
    native.transport.on('masks_get_outline', async () => {
      inFlight++;
      most = Math.max(most, inFlight);
      await new Promise((resolve) => setTimeout(resolve, 5));
      inFlight--;
      return [{ x: 0, y: 0 }, { x: 5, y: 0 }, { x: 5, y: 5 }];
    });
    const store = new EditorStore();
    store.show(binding());
    await settle(200);
    expect(native.transport.callsOf('masks_get_outline')).toHaveLength(30);
    expect(most).toBeLessThanOrEqual(8);
    expect(masks.every((m) => store.outlines.has(m))).toBe(true);
    store.reload();
    await settle(200);
    expect(native.transport.callsOf('masks_get_outline')).toHaveLength(30);
  });

  it('refuses to move a mask whose outline is not traced yet', async () => {
    const mask = annotation(maskGeometry());
    const native = fakeNative([mask]);
    native.outline = () => null;
    const store = new EditorStore();
    store.show(binding());
    await settle();
    expect(store.translateMask(mask.id, 3.4, 0)).toBeNull();
    expect(notice(store)).toBe(kTexts.outlineTracingMove);
  });

  it('moves a traced mask by the rounded offset', async () => {
    const mask = annotation(maskGeometry());
    const { store, native } = await shown([mask]);
    await store.translateMask(mask.id, 3.4, -2.6);
    expect(opsOf(native, 'translateMask')).toEqual([{ type: 'translateMask', annotationId: mask.id, dx: 3, dy: -3 }]);
    expect(store.translateMask(mask.id, 0.4, 0.2)).toBeNull();
  });
});
