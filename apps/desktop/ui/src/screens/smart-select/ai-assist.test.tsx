import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { deferred, FakeTransport, flush } from '../../bridge/fake-transport';
import { appSettingsSet } from '../../bridge/commands/app';
import type { AppSettings, ModelStatus, SegmenterJobEvent } from '../../bridge/types';
import { setTransport } from '../../bridge/wire';
import { ShellContext, type ShellApi } from '../../shell/shell-context';
import { AiAssistPanel } from './AiAssistPanel';
import { formatSize, prefetchExplanation, summaryText } from './format';
import { applyJobEvent, kNoProgress } from './panel-progress';
import { ReadAhead } from './read-ahead';
import { readAheadJobs } from './read-ahead-jobs';
import { SmartTool } from './smart-tool';
import { kDefaultStatus } from '../../stores/smart-select';
import { EditorStore } from '../editor/model/store';

const model = (id: string, change: Partial<ModelStatus> = {}): ModelStatus => ({
  id,
  displayName: `Model ${id}`,
  notes: `<b>notes of ${id}</b>`,
  totalBytes: 69260358,
  installed: false,
  bytesOnDisk: 0,
  licenseName: 'MIT',
  licenseRequiresAcceptance: false,
  canUseAccelerator: false,
  ...change,
});

const kModels = [
  model('small', { installed: true }),
  model('sam', { licenseName: 'SAM License (Meta)', licenseRequiresAcceptance: true, totalBytes: 947233609 }),
  model('partial', { bytesOnDisk: 12_000_000 }),
];

let host: HTMLElement;
let fake: FakeTransport;
let app: AppSettings;
let refreshed: number;

const settle = async () => {
  for (let i = 0; i < 5; i++) await act(() => flush());
};
const $ = (testId: string) => host.querySelector<HTMLElement>(`[data-testid="${testId}"]`);
const button = (text: string, within: ParentNode = host) =>
  [...within.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent === text) ?? null;
const row = (id: string) => host.querySelector<HTMLElement>(`[data-model-id="${id}"]`)!;
const order = () => fake.calls.map((c) => (c.cmd === 'app_settings_set' ? `set:${JSON.stringify(c.args.settings)}` : c.cmd));

async function mount(settings: AppSettings = {}, first?: () => void) {
  app = { ...settings };
  fake = new FakeTransport()
    .on('segmenter_models_list', () => kModels)
    .on('segmenter_model_license', () => 'SAM License\n<i>Last Updated</i>')
    .on('segmenter_model_download_start', () => 'job-dl')
    .on('segmenter_model_remove', () => null)
    .on('segmenter_job_cancel', () => null)
    .on('app_settings_set', ({ settings: s }) => s)
    .install();
  first?.();
  const shell = {
    settings: {
      app,
      updateApp: async (change: Partial<AppSettings>) => {
        app = { ...app, ...change };
        await appSettingsSet(app);
        return true;
      },
    },
  } as unknown as ShellApi;
  host = document.createElement('div');
  document.body.appendChild(host);
  act(() =>
    render(
      <ShellContext.Provider value={shell}>
        <AiAssistPanel smartSelectStatus={kDefaultStatus} smartSelectError={null} onSmartSelectChanged={() => refreshed++} />
      </ShellContext.Provider>,
      host,
    ),
  );
  await settle();
}

const emit = async (event: SegmenterJobEvent) => {
  fake.emit('segmenter-job', event);
  await settle();
};

beforeEach(() => {
  refreshed = 0;
  readAheadJobs.clear();
});

afterEach(() => {
  // Only the cases that mounted the tab have a host to clear.
  if (host?.isConnected) {
    act(() => render(null, host));
    host.remove();
  }
  setTransport(null);
});

describe('the AI assist tab', () => {
  it('lists the models in order with their sizes, notes as text and their actions', async () => {
    await mount({ smartSelectModelId: 'small' });
    const rows = [...host.querySelectorAll<HTMLElement>('[data-testid="ai-model"]')];
    expect(rows.map((r) => r.dataset.modelId)).toEqual(['small', 'sam', 'partial']);
    expect(row('small').textContent).toContain('69 MB');
    expect(row('small').querySelector('b')).toBeNull();
    expect(row('small').textContent).toContain('<b>notes of small</b>');
    expect(row('small').textContent).toContain('In use');
    expect(button('Use this model', row('small'))).toBeNull();
    expect(button('Read the SAM License (Meta)', row('sam'))).not.toBeNull();
    expect(button('Resume download', row('partial'))).not.toBeNull();
    expect(row('partial').textContent).toContain('12 MB already downloaded — resuming will not start over.');
  });

  it('clears the chosen model before removing it', async () => {
    await mount({ smartSelectModelId: 'small' });
    act(() => button('Remove', row('small'))!.click());
    await settle();
    const calls = order();
    const cleared = calls.indexOf('set:{"smartSelectModelId":null}');
    expect(cleared).toBeGreaterThanOrEqual(0);
    expect(calls.indexOf('segmenter_model_remove')).toBeGreaterThan(cleared);
    expect(refreshed).toBe(1);
  });

  it('shows the terms before downloading, and saves the acceptance before the download starts', async () => {
    await mount();
    act(() => button('Download', row('sam'))!.click());
    await settle();
    expect(fake.callsOf('segmenter_model_license').map((c) => c.args)).toEqual([{ modelId: 'sam' }]);
    expect(fake.callsOf('segmenter_model_download_start')).toEqual([]);
    expect($('ai-terms')!.querySelector('h4')!.textContent).toBe('SAM License (Meta)');
    expect($('ai-terms-text')!.textContent).toBe('SAM License\n<i>Last Updated</i>');
    expect($('ai-terms-text')!.querySelector('i')).toBeNull();

    act(() => button('Close')!.click());
    await settle();
    expect($('ai-terms')).toBeNull();
    expect(fake.callsOf('segmenter_model_download_start')).toEqual([]);

    act(() => button('Download', row('sam'))!.click());
    await settle();
    act(() => button('Accept and download')!.click());
    await settle();
    const calls = order();
    const accepted = calls.indexOf('set:{"acceptedModelLicenses":["sam"]}');
    expect(accepted).toBeGreaterThanOrEqual(0);
    expect(calls.indexOf('segmenter_model_download_start')).toBeGreaterThan(accepted);
  });

  it('starts a model without terms at once and follows its download from events', async () => {
    await mount();
    act(() => button('Resume download', row('partial'))!.click());
    await settle();
    expect(fake.callsOf('segmenter_model_license')).toEqual([]);
    await emit({ type: 'progress', jobId: 'job-dl', modelId: 'partial', phase: 'download', doneBytes: 30_000_000, totalBytes: 69_260_358 });
    expect(row('partial').textContent).toContain('Downloading Model partial');
    expect(row('partial').textContent).toContain('30 MB of 69 MB');
    act(() => button('Cancel', row('partial'))!.click());
    await settle();
    expect(fake.callsOf('segmenter_job_cancel').map((c) => c.args)).toEqual([{ jobId: 'job-dl' }]);
    await emit({ type: 'failed', jobId: 'job-dl', error: { code: 'segmenter.download_failed', message: 'download of a.onnx failed: offline', correlationId: 'c' } });
    expect($('ai-download-progress')).toBeNull();
    expect($('ai-error')!.textContent).toBe('download of a.onnx failed: offline');
    expect(fake.callsOf('segmenter_models_list')).toHaveLength(2);
  });

  it('shows none of the read-ahead\'s failures, also when the editor heard them first', async () => {
    let detach = () => {};
    await mount({}, () => {
      detach = new SmartTool(new EditorStore()).attach();
    });
    readAheadJobs.add('job-neighbour');
    await emit({ type: 'failed', jobId: 'job-neighbour', error: { code: 'x', message: 'neighbour', correlationId: 'c' } });
    expect($('ai-error')).toBeNull();
    detach();
  });

  it.each([
    { name: 'the read-ahead\'s job', answer: 'job-early', shown: false },
    { name: 'no read-ahead job', answer: null, shown: true },
  ])('holds a failure that comes before the read-ahead\'s answer: $name', async ({ answer, shown }) => {
    await mount();
    const late = deferred<string | null>();
    fake.on('segmenter_prepare_image', () => late.promise);
    const readAhead = new ReadAhead();
    readAhead.update({ ready: true, enabled: true, imageId: 'a', ids: ['a', 'b'], smartChosen: false, lastEncodeMs: 100 });
    await emit({ type: 'failed', jobId: 'job-early', error: { code: 'x', message: 'neighbour', correlationId: 'c' } });
    expect($('ai-error')).toBeNull();
    late.resolve(answer);
    await settle();
    expect($('ai-error')?.textContent ?? null).toBe(shown ? 'neighbour' : null);
    readAhead.stop();
  });
});

describe('progress from events', () => {
  it('records precomputation, ends it with its summary, and refreshes after a finished download', () => {
    let p = applyJobEvent(kNoProgress, { type: 'progress', jobId: 'd', modelId: 'm', phase: 'dataset_precompute', doneBytes: 2, totalBytes: 8 }).progress;
    expect(p.precompute).toEqual({ jobId: 'd', done: 2, total: 8 });
    p = applyJobEvent(p, { type: 'datasetReady', jobId: 'd', modelId: 'm', encoded: 3, alreadyCached: 1, unsupported: 2, failed: 1 }).progress;
    expect(p.precompute).toBeNull();
    expect(summaryText(p.summary!)).toBe('Encoded 3. 1 already cached. 2 skipped — Smart Select needs native RGB, not scientific rasters. 1 failed.');
    p = applyJobEvent(p, { type: 'progress', jobId: 'x', modelId: 'm', phase: 'download', doneBytes: 1, totalBytes: 2 }).progress;
    const done = applyJobEvent(p, { type: 'modelReady', jobId: 'x', modelId: 'm' });
    expect(done.progress.downloads).toEqual({});
    expect(done.effects).toEqual({ reload: true, refresh: true, error: null });
  });
});

describe('texts', () => {
  it.each([
    [69260358, '69 MB'],
    [999_499_999, '999 MB'],
    [1e9, '1.0 GB'],
    [1_850_000_000, '1.9 GB'],
  ])('%d bytes read %s', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });

  it.each([
    [{ encoded: 0, alreadyCached: 0, unsupported: 2, failed: 0 }, 'Nothing could be encoded. 2 skipped — Smart Select needs native RGB, not scientific rasters.'],
    [{ encoded: 0, alreadyCached: 4, unsupported: 0, failed: 1 }, 'Encoded 0. 4 already cached. 1 failed.'],
    [{ encoded: 0, alreadyCached: 0, unsupported: 0, failed: 0 }, 'Encoded 0.'],
  ])('summary %o', (summary, text) => {
    expect(summaryText(summary)).toBe(text);
  });

  it.each([
    [null, ''],
    [1500, ' 1.5s per image with this model.'],
    [2500, ' 2.5s per image with this model, so only the next one is read ahead, and only while Smart Select is active.'],
  ])('read-ahead explanation for %s ms', (ms, tail) => {
    expect(prefetchExplanation(ms).endsWith(tail)).toBe(true);
  });
});
