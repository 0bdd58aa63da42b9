import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, FakeTransport } from '../../bridge/fake-transport';
import type { AppSettings, SegmenterStatus } from '../../bridge/types';
import { setTransport } from '../../bridge/wire';
import { ShellContext, type ShellApi } from '../../shell/shell-context';
import { ReadAhead, ReadAheadRunner, readAheadTargets, type ReadAheadInputs } from './read-ahead';
import { readAheadJobs } from './read-ahead-jobs';
import { kDefaultStatus, resolveStatus, useSmartSelectModel, type SmartSelectModel } from '../../stores/smart-select';

const settle = (ms = 0) => vi.advanceTimersByTimeAsync(ms);

const active = (modelId: string, requestedProvider = 'auto'): SegmenterStatus => ({
  ...kDefaultStatus,
  activeModelId: modelId,
  activeProvider: 'CPU',
  diagnostics: { ...kDefaultStatus.diagnostics, requestedProvider, encoderPlacement: 'cpu', decoderPlacement: 'cpu' },
  ready: true,
});

beforeEach(() => {
  vi.useFakeTimers();
  readAheadJobs.clear();
});

afterEach(() => {
  setTransport(null);
  vi.useRealTimers();
});

describe('the model status', () => {
  const failure = { code: 'segmenter.model_not_installed', message: 'model sam2.1-hiera-small is not installed', correlationId: 'c' };
  it.each([
    { name: 'no model id', choice: { modelId: null, provider: 'auto' }, current: active('x'), activate: null, status: kDefaultStatus, error: null, activated: false },
    { name: 'the status already shows the model and provider', choice: { modelId: 'm', provider: 'auto' }, current: active('m'), activate: null, status: active('m'), error: null, activated: false },
    { name: 'another provider', choice: { modelId: 'm', provider: 'cpu' }, current: active('m'), activate: active('m', 'cpu'), status: active('m', 'cpu'), error: null, activated: true },
    { name: 'another model', choice: { modelId: 'm', provider: 'auto' }, current: active('n'), activate: active('m'), status: active('m'), error: null, activated: true },
    { name: 'a provider spelt in lower case', choice: { modelId: 'm', provider: 'coreml' }, current: active('m', 'coreMl'), activate: null, status: active('m', 'coreMl'), error: null, activated: false },
    { name: 'activation fails', choice: { modelId: 'm', provider: 'auto' }, current: kDefaultStatus, activate: failure, status: kDefaultStatus, error: failure.message, activated: true },
  ])('$name', async ({ choice, current, activate, status, error, activated }) => {
    const fake = new FakeTransport()
      .on('segmenter_status', () => current)
      .on('segmenter_activate', () => {
        if (activate && 'code' in activate) throw activate;
        return activate;
      })
      .install();
    await expect(resolveStatus(choice)).resolves.toEqual({ status, error });
    expect(fake.callsOf('segmenter_activate').map((c) => c.args)).toEqual(activated ? [{ modelId: 'm' }] : []);
  });

  it('gives the default status without an error when the status cannot be read', async () => {
    new FakeTransport().on('segmenter_status', () => Promise.reject({ code: 'x', message: 'y', correlationId: 'c' })).install();
    await expect(resolveStatus({ modelId: 'm', provider: 'auto' })).resolves.toEqual({ status: kDefaultStatus, error: null });
  });

  it('drops the answer for a choice that changed meanwhile, and asks again on refresh', async () => {
    const first = deferred<SegmenterStatus>();
    const answers = [first.promise];
    const fake = new FakeTransport()
      .on('segmenter_status', () => answers.shift() ?? active('b'))
      .on('segmenter_activate', ({ modelId }) => active(String(modelId)))
      .install();
    let seen: SmartSelectModel | null = null;
    function Probe({ app }: { app: AppSettings }) {
      seen = useSmartSelectModel(app);
      return null;
    }
    const host = document.createElement('div');
    act(() => render(<Probe app={{ smartSelectModelId: 'a' }} />, host));
    expect(seen!.loading).toBe(true);
    act(() => render(<Probe app={{ smartSelectModelId: 'b' }} />, host));
    await act(async () => {
      await settle();
    });
    expect(seen!.status.activeModelId).toBe('b');
    first.resolve(active('z'));
    await act(async () => {
      await settle();
    });
    expect(seen!.status.activeModelId).toBe('b');
    expect(seen!.loading).toBe(false);
    act(() => seen!.refresh());
    await act(async () => {
      await settle();
    });
    expect(fake.callsOf('segmenter_status')).toHaveLength(3);
    act(() => render(null, host));
  });
});

describe('the read-ahead', () => {
  const ids = ['i0', 'i1', 'i2', 'i3', 'i4', 'i5'];
  const inputs = (change: Partial<ReadAheadInputs> = {}): ReadAheadInputs => ({
    ready: true,
    enabled: true,
    imageId: 'i1',
    ids,
    smartChosen: false,
    lastEncodeMs: 1500,
    ...change,
  });

  it.each([
    { name: 'a fast model', change: {}, targets: ['i2', 'i3', 'i4', 'i0'] },
    { name: 'a slow model without the Smart tool', change: { lastEncodeMs: 2500 }, targets: [] },
    { name: 'a slow model with the Smart tool', change: { lastEncodeMs: 2500, smartChosen: true }, targets: ['i2'] },
    { name: '2000 ms, not above the limit', change: { lastEncodeMs: 2000 }, targets: ['i2', 'i3', 'i4', 'i0'] },
    { name: 'the end of the list', change: { imageId: 'i5' }, targets: ['i4'] },
    { name: 'the setting off', change: { enabled: false }, targets: [] },
    { name: 'no model ready', change: { ready: false }, targets: [] },
    { name: 'an image outside the loaded window', change: { imageId: 'i9' }, targets: [] },
  ])('$name prepares $targets', ({ change, targets }) => {
    expect(readAheadTargets(inputs(change))).toEqual(targets);
  });

  it('cancels the previous jobs on a move, and a job id that arrives after it at once', async () => {
    const late = deferred<string | null>();
    let n = 0;
    const fake = new FakeTransport()
      .on('segmenter_prepare_image', ({ imageId }) => (imageId === 'i0' ? late.promise : imageId === 'i4' ? null : `job-${++n}`))
      .on('segmenter_job_cancel', () => Promise.reject({ code: 'x', message: 'gone', correlationId: 'c' }))
      .install();
    const readAhead = new ReadAhead();
    readAhead.update(inputs());
    await settle();
    expect(fake.callsOf('segmenter_prepare_image').map((c) => c.args)).toEqual([
      { imageId: 'i2', priority: 'prefetch' },
      { imageId: 'i3', priority: 'prefetch' },
      { imageId: 'i4', priority: 'prefetch' },
      { imageId: 'i0', priority: 'prefetch' },
    ]);
    readAhead.update(inputs());
    expect(fake.callsOf('segmenter_prepare_image')).toHaveLength(4);

    readAhead.update(inputs({ imageId: 'i2' }));
    await settle();
    expect(fake.callsOf('segmenter_job_cancel').map((c) => c.args.jobId)).toEqual(['job-1', 'job-2']);
    late.resolve('job-late');
    await settle();
    expect(fake.callsOf('segmenter_job_cancel').map((c) => c.args.jobId)).toEqual(['job-1', 'job-2', 'job-late']);
    expect([...readAheadJobs]).toEqual(expect.arrayContaining(['job-1', 'job-2', 'job-late']));

    readAhead.update(inputs({ imageId: 'i2', smartChosen: true }));
    await settle();
    expect(fake.callsOf('segmenter_job_cancel')).toHaveLength(3 + 3);
  });

  it.each([
    { name: 'the current image of the open project', open: true, app: {}, targets: ['i2', 'i3', 'i4', 'i0'] },
    { name: 'no open project', open: false, app: {}, targets: [] },
    { name: 'the setting off', open: true, app: { smartSelectPrefetchNeighbours: false }, targets: [] },
  ])('runs in the background from the shell: $name', async ({ open, app, targets }) => {
    const fake = new FakeTransport().on('segmenter_prepare_image', () => null).install();
    const shell = {
      project: open ? { projectId: 'p' } : null,
      state: { currentImageId: 'i1' },
      loadedImageIds: ids,
      smartSelect: { status: active('m'), loading: false, error: null, refresh: () => {} },
      settings: { app },
    } as unknown as ShellApi;
    const host = document.createElement('div');
    act(() =>
      render(
        <ShellContext.Provider value={shell}>
          <ReadAheadRunner />
        </ShellContext.Provider>,
        host,
      ),
    );
    await settle();
    expect(fake.callsOf('segmenter_prepare_image').map((c) => c.args.imageId)).toEqual(targets);
    act(() => render(null, host));
  });
});
