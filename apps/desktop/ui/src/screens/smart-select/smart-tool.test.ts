import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred } from '../../bridge/fake-transport';
import type { MaskCandidate, Point, PredictResult } from '../../bridge/types';
import { setTransport } from '../../bridge/wire';
import { setKeyValueStore } from '../../state/storage';
import { binding, fakeNative, kImage, kOtherImage, opsOf, project, type FakeNative } from '../editor/model/fake-native';
import { EditorStore } from '../editor/model/store';
import { kSmartLoading, kSmartNeedsModel } from '../editor/model/texts';
import { smartGateOf } from '../editor/model/editor-state';
import { ReadAhead } from './read-ahead';
import { readAheadJobs } from './read-ahead-jobs';
import { addPrompt, freshSelection, removePointNear, takeAnswer, cycle } from './selection';
import { simplifiedPoints, simplifyRing } from './simplify';
import { kNotPreparedCode, kRetryMs, SmartTool } from './smart-tool';
import { kSmartTexts } from './texts';

const settle = (ms = 0) => vi.advanceTimersByTimeAsync(ms);

/** A square ring of side 2r around (cx, cy), with a point on every edge's middle. */
function squareRing(cx: number, cy: number, r: number): Point[] {
  return [
    { x: cx - r, y: cy - r },
    { x: cx, y: cy - r },
    { x: cx + r, y: cy - r },
    { x: cx + r, y: cy },
    { x: cx + r, y: cy + r },
    { x: cx, y: cy + r },
    { x: cx - r, y: cy + r },
    { x: cx - r, y: cy },
  ];
}

const candidate = (r: number): MaskCandidate => ({ ring: squareRing(100, 100, r), score: 0.9, areaFraction: 0.1 });
const answer = (radii: number[], bestIndex = 0): PredictResult => ({ candidates: radii.map(candidate), bestIndex });
const notPrepared = { code: kNotPreparedCode, message: 'the image is not prepared', correlationId: 'c' };

interface Scripted {
  native: FakeNative;
  store: EditorStore;
  tool: SmartTool;
  /** The next answers of `segmenter_predict`, in order; the last one repeats. */
  predictions: (PredictResult | object | Promise<PredictResult>)[];
  prepare: unknown;
}

let detach: (() => void) | null = null;
let storage: Map<string, string>;

async function scripted(projectChange = {}): Promise<Scripted> {
  const native = fakeNative();
  const s: Scripted = { native, store: new EditorStore(), tool: null as unknown as SmartTool, predictions: [answer([10, 20, 30], 1)], prepare: null };
  native.transport
    .on('segmenter_prepare_image', () => s.prepare)
    .on('segmenter_job_cancel', () => null)
    .on('segmenter_predict', () => {
      const next = s.predictions.length > 1 ? s.predictions.shift()! : s.predictions[0]!;
      if (next instanceof Promise) return next;
      if ('code' in next) throw next;
      return next;
    });
  s.store.setSmartGate(null);
  s.store.show(binding({ project: project(projectChange) }));
  await settle();
  s.tool = new SmartTool(s.store);
  detach = s.tool.attach();
  s.store.setTool('smart');
  await settle();
  return s;
}

const click = (tool: SmartTool, p: Point, alt = false) => tool.prompt(p, p, alt);
const predictCalls = (s: Scripted) => s.native.transport.callsOf('segmenter_predict');

beforeEach(() => {
  vi.useFakeTimers();
  storage = new Map();
  setKeyValueStore({ getItem: (k) => storage.get(k) ?? null, setItem: (k, v) => void storage.set(k, v) });
  readAheadJobs.clear();
});

afterEach(() => {
  detach?.();
  detach = null;
  setTransport(null);
  setKeyValueStore(undefined);
  vi.useRealTimers();
});

describe('prompts', () => {
  it.each([
    { name: '5 × 40 is a point at the press', release: { x: 15, y: 50 }, points: [{ x: 10, y: 10, positive: true }], box: null },
    { name: '6 × 6 is a box', release: { x: 16, y: 16 }, points: [], box: { x: 10, y: 10, width: 6, height: 6 } },
    { name: 'a drag up and left spans the same box', release: { x: 4, y: 2 }, points: [], box: { x: 4, y: 2, width: 6, height: 8 } },
  ])('a drag of $name', ({ release, points, box }) => {
    const s = addPrompt(freshSelection(kImage), { x: 10, y: 10 }, release, false);
    expect(s.points).toEqual(points);
    expect(s.boxPrompt).toEqual(box);
    expect(s.pending).toBe(true);
  });

  it('replaces an earlier box, and Alt makes an excluding point', () => {
    let s = addPrompt(freshSelection(kImage), { x: 0, y: 0 }, { x: 20, y: 20 }, false);
    s = addPrompt(s, { x: 50, y: 50 }, { x: 60, y: 70 }, false);
    s = addPrompt(s, { x: 5, y: 5 }, { x: 5, y: 5 }, true);
    expect(s.boxPrompt).toEqual({ x: 50, y: 50, width: 10, height: 20 });
    expect(s.points).toEqual([{ x: 5, y: 5, positive: false }]);
  });

  it.each([
    { distance: 9, left: 0 },
    { distance: 10, left: 1 },
  ])('a right-click $distance screen px from a point leaves $left', ({ distance, left }) => {
    const toScreen = (p: Point) => ({ x: p.x * 2 + 3, y: p.y * 2 + 3 });
    const s = takeAnswer(addPrompt(freshSelection(kImage), { x: 10, y: 10 }, { x: 10, y: 10 }, false), answer([10]));
    const next = removePointNear(s, { x: 23 + distance, y: 23 }, toScreen);
    expect(next.points).toHaveLength(left);
    // The last prompt gone, the candidates go with it.
    expect(next.candidates).toHaveLength(left === 0 ? 0 : 1);
  });

  it('keeps the candidates while a box is left after removing the last point', () => {
    let s = addPrompt(freshSelection(kImage), { x: 0, y: 0 }, { x: 20, y: 20 }, false);
    s = takeAnswer(addPrompt(s, { x: 30, y: 30 }, { x: 30, y: 30 }, false), answer([10]));
    expect(removePointNear(s, { x: 30, y: 30 }, (p) => p).candidates).toHaveLength(1);
  });
});

describe('candidates', () => {
  it('keeps the cycled-to index over "bestIndex" and clamps it to a shorter answer', async () => {
    const s = await scripted();
    click(s.tool, { x: 100, y: 100 });
    await settle();
    expect(s.tool.selection!.candidateIndex).toBe(1);
    s.tool.cycle(1);
    expect(s.tool.selection!.candidateIndex).toBe(2);
    s.predictions = [answer([10, 20, 30], 0), answer([10, 20], 0)];
    click(s.tool, { x: 110, y: 100 });
    await settle();
    expect(s.tool.selection!.candidateIndex).toBe(2);
    click(s.tool, { x: 120, y: 100 });
    await settle();
    expect(s.tool.selection!.candidateIndex).toBe(1);
  });

  it('wraps around both ways', () => {
    const s = takeAnswer(addPrompt(freshSelection(kImage), { x: 1, y: 1 }, { x: 1, y: 1 }, false), answer([1, 2, 3]));
    expect(cycle(s, -1).candidateIndex).toBe(2);
    expect(cycle(cycle(cycle(s, 1), 1), 1).candidateIndex).toBe(0);
  });

  it('uses only the answer to the newest of two predictions in flight', async () => {
    const s = await scripted();
    const older = deferred<PredictResult>();
    const newer = deferred<PredictResult>();
    s.predictions = [older.promise, newer.promise];
    click(s.tool, { x: 100, y: 100 });
    click(s.tool, { x: 120, y: 100 });
    expect(s.tool.statusLine()).toBe(kSmartTexts.finding);
    newer.resolve(answer([10, 20], 1));
    await settle();
    older.resolve(answer([10, 20, 30, 40], 3));
    await settle();
    expect(s.tool.selection!.candidates).toHaveLength(2);
    expect(s.tool.selection!.candidateIndex).toBe(1);
    expect(s.tool.statusLine()).toBeNull();
  });
});

describe('preparation', () => {
  it('prepares a new image with priority "active" when the tool is chosen', async () => {
    const s = await scripted();
    expect(s.native.transport.callsOf('segmenter_prepare_image').map((c) => c.args)).toEqual([{ imageId: kImage, priority: 'active' }]);
  });

  it('waits for an unprepared image, asking every 250 ms, and shows the candidates once it is ready', async () => {
    const s = await scripted();
    s.prepare = 'job-active';
    s.predictions = [notPrepared];
    click(s.tool, { x: 100, y: 100 });
    await settle();
    expect(s.tool.statusLine()).toBe(kSmartTexts.preparing);
    expect(s.native.transport.callsOf('segmenter_prepare_image').at(-1)!.args).toEqual({ imageId: kImage, priority: 'active' });
    expect(predictCalls(s)).toHaveLength(1);
    await settle(kRetryMs);
    expect(predictCalls(s)).toHaveLength(2);
    await settle(kRetryMs);
    expect(predictCalls(s)).toHaveLength(3);
    s.predictions = [answer([10, 20, 30], 1)];
    s.native.transport.emit('segmenter-job', { type: 'imageReady', jobId: 'job-active', imageId: kImage, modelId: 'm' });
    await settle();
    expect(s.tool.selection!.candidates).toHaveLength(3);
    expect(s.tool.statusLine()).toBeNull();
    const asked = predictCalls(s).length;
    await settle(kRetryMs * 4);
    expect(predictCalls(s)).toHaveLength(asked);
  });

  it('leaves the image on screen alone for the read-ahead\'s failures and encode progress', async () => {
    const s = await scripted();
    readAheadJobs.add('job-neighbour');
    s.predictions = [notPrepared];
    s.prepare = 'job-active';
    click(s.tool, { x: 100, y: 100 });
    await settle();
    const error = { code: 'segmenter.image_decode_failed', message: 'failed to decode image b.jpg', correlationId: 'c' };
    s.native.transport.emit('segmenter-job', { type: 'failed', jobId: 'job-neighbour', error });
    await settle();
    expect(s.tool.statusLine()).toBe(kSmartTexts.preparing);

    s.predictions = [answer([10])];
    s.native.transport.emit('segmenter-job', { type: 'imageReady', jobId: 'job-active', imageId: kImage, modelId: 'm' });
    await settle();
    readAheadJobs.add('job-other');
    s.native.transport.emit('segmenter-job', { type: 'progress', jobId: 'job-other', modelId: 'm', phase: 'encode', doneBytes: 0, totalBytes: 1 });
    await settle();
    expect(s.tool.statusLine()).toBeNull();

    // A job of its own still speaks, even when the read-ahead had started it.
    s.native.transport.emit('segmenter-job', { type: 'failed', jobId: 'job-x', error });
    await settle();
    expect(s.tool.statusLine()).toBe(error.message);
  });

  describe('events that come before the read-ahead\'s answer names their job', () => {
    const error = { code: 'segmenter.image_decode_failed', message: 'failed to decode image b.jpg', correlationId: 'c' };
    it.each([
      { name: 'the neighbour\'s job: dropped', answer: 'job-early' as unknown, status: null },
      { name: 'another job: applied', answer: 'job-other', status: error.message },
      { name: 'no job: applied', answer: null, status: error.message },
      { name: 'a refused preparation: applied', answer: { code: 'x', message: 'y', correlationId: 'c' }, status: error.message },
    ])('$name', async ({ answer, status }) => {
      const s = await scripted();
      const late = deferred<unknown>();
      s.prepare = late.promise;
      const readAhead = new ReadAhead();
      readAhead.update({ ready: true, enabled: true, imageId: kImage, ids: [kImage, kOtherImage], smartChosen: true, lastEncodeMs: 100 });
      s.native.transport.emit('segmenter-job', { type: 'progress', jobId: 'job-early', modelId: 'm', phase: 'encode', doneBytes: 0, totalBytes: 0 });
      s.native.transport.emit('segmenter-job', { type: 'failed', jobId: 'job-early', error });
      await settle();
      expect(s.tool.statusLine()).toBeNull();
      if (answer !== null && typeof answer === 'object') late.reject(answer);
      else late.resolve(answer);
      await settle();
      expect(s.tool.statusLine()).toBe(status);
      readAhead.stop();
    });
  });

  it('takes its own job\'s events that came before the answer after the status the answer sets', async () => {
    const s = await scripted();
    const own = deferred<string | null>();
    s.prepare = own.promise;
    s.predictions = [notPrepared, answer([10, 20])];
    click(s.tool, { x: 100, y: 100 });
    await settle();
    expect(s.tool.statusLine()).toBe(kSmartTexts.preparing);
    s.native.transport.emit('segmenter-job', { type: 'imageReady', jobId: 'job-active', imageId: kImage, modelId: 'm' });
    await settle();
    own.resolve('job-active');
    await settle();
    expect(s.tool.selection!.candidates).toHaveLength(2);
    expect(s.tool.statusLine()).toBeNull();
  });

  it('shows why an image cannot be used and refuses presses on it', async () => {
    const native = fakeNative();
    native.transport.on('images_get_view', ({ imageId }) => ({ imageId, width: 64, height: 64, source: { kind: 'tiled', raster: { levelCount: 1 } } }));
    native.transport.on('segmenter_prepare_image', () => null);
    const store = new EditorStore();
    store.setSmartGate(null);
    store.show(binding());
    await settle();
    const tool = new SmartTool(store);
    detach = tool.attach();
    store.setTool('smart');
    await settle();
    expect(tool.statusLine()).toBe(kSmartTexts.unavailableImage);
    expect(tool.refusal()).toBe(kSmartTexts.cannotRead);
    expect(native.transport.callsOf('segmenter_prepare_image')).toEqual([]);
  });
});

describe('keeping', () => {
  it('refuses a ring that simplifies below 3 points, and keeps it at a lower coarseness', async () => {
    const s = await scripted();
    s.predictions = [answer([8])];
    click(s.tool, { x: 100, y: 100 });
    await settle();
    s.tool.setCoarseness(20);
    await s.tool.keep();
    expect(s.tool.statusLine()).toBe(kSmartTexts.tooSmall);
    expect(opsOf(s.native, 'create')).toEqual([]);
    s.tool.setCoarseness(2);
    await s.tool.keep();
    await settle();
    const [created] = opsOf(s.native, 'create');
    expect(created).toMatchObject({ type: 'create', imageId: kImage, classId: 0 });
    expect(created!.geometry).toEqual({ type: 'polygon', rings: [simplifyRing(candidate(8).ring, 2)] });
    // No class popover and no selection follow a kept smart selection; the prompt starts afresh.
    expect(s.store.getState().popover).toBeNull();
    expect(s.store.getState().selection).toEqual([]);
    expect(s.tool.selection!.points).toEqual([]);
  });

  it.each([
    { name: 'with no candidate', classes: undefined, prompt: false, status: kSmartTexts.noSelection },
    { name: 'in a project without classes', classes: [], prompt: true, status: null },
  ])('sends nothing $name', async ({ classes, prompt, status }) => {
    const s = await scripted(classes ? { classes } : {});
    if (prompt) click(s.tool, { x: 100, y: 100 });
    await settle();
    await s.tool.keep();
    expect(opsOf(s.native, 'create')).toEqual([]);
    expect(s.tool.statusLine()).toBe(status);
  });

  it('keeps the prompt and its candidates when the create is refused', async () => {
    const s = await scripted();
    click(s.tool, { x: 100, y: 100 });
    await settle();
    s.native.refuse = () => ({ code: 'lease.held_elsewhere', message: 'another device is editing this image', correlationId: 'c' });
    await s.tool.keep();
    await settle();
    expect(s.store.getState().notice?.text).toBe('another device is editing this image');
    expect(s.tool.selection!.candidates).toHaveLength(3);
    s.native.refuse = null;
    await s.tool.keep();
    expect(opsOf(s.native, 'create')).toHaveLength(2);
    expect(s.tool.selection!.candidates).toEqual([]);
  });
});

describe('clearing', () => {
  it('starts afresh on Escape with a prompt, on leaving the tool and on another image', async () => {
    const s = await scripted();
    click(s.tool, { x: 100, y: 100 });
    await settle();
    expect(s.tool.clear()).toBe(true);
    expect(s.tool.clear()).toBe(false);
    click(s.tool, { x: 100, y: 100 });
    await settle();
    s.store.show(binding({ imageId: kOtherImage }));
    await settle();
    expect(s.tool.selection).toMatchObject({ imageId: kOtherImage, points: [], candidates: [] });
    click(s.tool, { x: 100, y: 100 });
    s.store.setTool('select');
    expect(s.tool.selection).toBeNull();
  });
});

describe('simplification', () => {
  const square = [
    { x: 0, y: 0 },
    { x: 5, y: 0 },
    { x: 10, y: 0 },
    { x: 10, y: 10 },
    { x: 0, y: 10 },
  ];
  it.each([
    { name: 'a ring of 2 points', ring: square.slice(0, 2), tolerance: 5, out: square.slice(0, 2) },
    { name: 'coarseness 0', ring: square, tolerance: 0, out: square },
    { name: 'a result below 3 points', ring: squareRing(0, 0, 3), tolerance: 20, out: squareRing(0, 0, 3) },
    { name: 'a square with a midpoint', ring: square, tolerance: 0.5, out: [square[0], square[2], square[3], square[4]] },
  ])('$name', ({ ring, tolerance, out }) => {
    expect(simplifyRing(ring, tolerance)).toEqual(out);
  });

  it('tells keeping of a result below 3 points, which showing leaves unchanged', () => {
    expect(simplifiedPoints(squareRing(0, 0, 3), 20)).toEqual([{ x: -3, y: -3 }, { x: -3, y: 0 }]);
    expect(simplifiedPoints(squareRing(0, 0, 3), 2).length).toBeGreaterThanOrEqual(3);
  });
});

describe('the gate', () => {
  it.each([
    { model: { loading: true, ready: false }, gate: kSmartLoading },
    { model: { loading: false, ready: false }, gate: kSmartNeedsModel },
    { model: { loading: false, ready: true }, gate: null },
  ])('$model gives $gate, and a chosen Smart tool falls back to Select when closed', async ({ model, gate }) => {
    fakeNative();
    const store = new EditorStore();
    store.setSmartGate(null);
    store.show(binding());
    await settle();
    store.setTool('smart');
    store.setSmartGate(smartGateOf(model));
    expect(store.gateOf('smart')).toBe(gate);
    expect(store.getState().tool).toBe(gate ? 'select' : 'smart');
    store.setTool('smart');
    expect(store.getState().tool).toBe(gate ? 'select' : 'smart');
  });
});
