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
  checksumsKnown: true,
  fileNames: [`${id}_encoder.onnx`, `${id}_decoder.onnx`],
  ...change,
});

const kModels = [
  model('small', { installed: true }),
  model('sam', { licenseName: 'SAM License (Meta)', licenseRequiresAcceptance: true, totalBytes: 947233609 }),
  model('partial', { bytesOnDisk: 12_000_000 }),
  model('unknown', { checksumsKnown: false, bytesOnDisk: 5_000_000 }),
  model('unknownInstalled', { checksumsKnown: false, installed: true }),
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
    expect(rows.map((r) => r.dataset.modelId)).toEqual(['small', 'sam', 'partial', 'unknown', 'unknownInstalled']);
    expect(row('small').textContent).toContain('69 MB');
    expect(row('small').querySelector('b')).toBeNull();
    expect(row('small').textContent).toContain('<b>notes of small</b>');
    expect(row('small').textContent).toContain('In use');
    expect(button('Use this model', row('small'))).toBeNull();
    expect(button('Read the SAM License (Meta)', row('sam'))).not.toBeNull();
    expect(button('Resume download', row('partial'))).not.toBeNull();
    expect(row('partial').textContent).toContain('12 MB already downloaded — resuming will not start over.');
  });

  it('offers neither a download nor an installation of a model whose checksums are not known', async () => {
    await mount();
    const unknown = row('unknown');
    expect(unknown.querySelector('[data-testid="ai-checksums-unknown"]')!.textContent).toBe(
      "The checksums of this model's files are not yet known, so it can't be downloaded or installed yet.",
    );
    expect([...unknown.querySelectorAll('button')]).toEqual([]);
    expect(unknown.textContent).not.toContain('already downloaded');
    // Installed all the same (a stand-in, say): it is used and removed like any other.
    expect(row('unknownInstalled').querySelector('[data-testid="ai-checksums-unknown"]')).toBeNull();
    expect(button('Use this model', row('unknownInstalled'))).not.toBeNull();
    expect([...$('ai-install-model')!.querySelectorAll('option')].map((o) => o.value)).toEqual(['sam', 'partial']);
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
    expect(button('Cancelling…', row('partial'))!.disabled).toBe(true);
    await emit({ type: 'failed', jobId: 'job-dl', error: { code: 'segmenter.download_failed', message: 'Couldn’t download it: offline', correlationId: 'c' } });
    expect($('ai-download-progress')).toBeNull();
    // The failure stays with its row, which offers the download again.
    expect($('ai-error')).toBeNull();
    expect(row('partial').querySelector('[data-testid="ai-model-note"]')!.textContent).toBe('Couldn’t download it: offline');
    expect(button('Resume download', row('partial'))).not.toBeNull();
    expect(fake.callsOf('segmenter_models_list')).toHaveLength(2);
  });

  // A job runs as soon as it is queued: with no network its last event can beat the start's answer.
  it.each([
    { name: 'failed', events: ['progress', 'failed'], note: 'offline', again: true },
    { name: 'cancelled', events: ['cancelled'], note: null, again: true },
    { name: 'still running', events: ['progress'], note: null, again: false },
  ])('follows a download whose events come before the start answers: $name', async ({ events, note, again }) => {
    await mount();
    const late = deferred<string>();
    fake.on('segmenter_model_download_start', () => late.promise);
    act(() => button('Download', row('sam'))!.click());
    await settle();
    act(() => button('Accept and download')!.click());
    await settle();
    for (const type of events) {
      if (type === 'progress') await emit({ type, jobId: 'job-early', modelId: 'sam', phase: 'download', doneBytes: 0, totalBytes: 947233609 });
      else if (type === 'failed') await emit({ type, jobId: 'job-early', error: { code: 'segmenter.download_failed', message: 'offline', correlationId: 'c' } });
      else await emit({ type: 'cancelled', jobId: 'job-early' });
    }
    late.resolve('job-early');
    await settle();
    expect(row('sam').querySelector('[data-testid="ai-download-progress"]') === null).toBe(again);
    expect(button('Download', row('sam')) !== null).toBe(again);
    expect(row('sam').querySelector('[data-testid="ai-model-note"]')?.textContent ?? null).toBe(note);
  });

  it('shows a refused start beside its row', async () => {
    await mount();
    fake.on('segmenter_model_download_start', () => {
      throw { code: 'segmenter.queue_full', message: 'work queue is full; try again after current work completes', correlationId: 'c' };
    });
    act(() => button('Resume download', row('partial'))!.click());
    await settle();
    expect(row('partial').querySelector('[data-testid="ai-model-note"]')!.textContent).toBe('work queue is full; try again after current work completes');
    expect($('ai-error')).toBeNull();
  });

  it('ends a precomputation whose summary comes before the start answers', async () => {
    await mount();
    const late = deferred<string>();
    fake.on('segmenter_prepare_dataset', () => late.promise);
    act(() => $('ai-precompute')!.click());
    await settle();
    await emit({ type: 'datasetReady', jobId: 'job-pre', modelId: 'small', encoded: 2, alreadyCached: 0, unsupported: 0, failed: 0 });
    late.resolve('job-pre');
    await settle();
    expect($('ai-precompute-progress')).toBeNull();
    expect($('ai-precompute')).not.toBeNull();
    expect(host.textContent).toContain('Encoded 2.');
  });
});

describe('installing from model files', () => {
  const kFolder = '/media/usb/models/';

  it.each([
    { name: 'from the row', start: () => button('Install from files…', row('partial'))! },
    { name: 'from the control, for the model picked', start: () => $('ai-install-files')!, pick: 'partial' },
  ])('installs the files under the model\'s names in the chosen folder: $name', async ({ start, pick }) => {
    await mount();
    fake.on('dialog_pick_folder', () => kFolder).on('segmenter_model_install_from_files', () => null);
    if (pick) {
      const select = $('ai-install-model') as unknown as HTMLSelectElement;
      select.value = pick;
      act(() => void select.dispatchEvent(new Event('change', { bubbles: true })));
    }
    act(() => start().click());
    await settle();
    expect(fake.callsOf('segmenter_model_install_from_files').map((c) => c.args)).toEqual([
      { modelId: 'partial', paths: ['/media/usb/models/partial_encoder.onnx', '/media/usb/models/partial_decoder.onnx'] },
    ]);
    expect(refreshed).toBe(1);
    expect(fake.callsOf('segmenter_models_list')).toHaveLength(2);
    expect(row('partial').querySelector('[data-testid="ai-model-note"]')).toBeNull();
  });

  it('shows the installation under way, then its refusal, beside the row and the control', async () => {
    await mount();
    const answer = deferred<null>();
    fake.on('dialog_pick_folder', () => kFolder).on('segmenter_model_install_from_files', () => answer.promise);
    act(() => button('Install from files…', row('sam'))!.click());
    await settle();
    const note = () => row('sam').querySelector('[data-testid="ai-model-note"]')?.textContent ?? null;
    expect(note()).toBe('Installing Model sam: copying and checking its files…');
    expect(button('Download', row('sam'))!.disabled).toBe(true);
    const refusal = 'Couldn’t install Model sam: sam_encoder.onnx is not the published file.';
    answer.reject({ code: 'segmenter.checksum_mismatch', message: refusal, correlationId: 'c' });
    await settle();
    expect(note()).toBe(refusal);
    expect($('ai-install-note')!.textContent).toBe(refusal);
    expect($('ai-error')).toBeNull();
    expect(button('Download', row('sam'))!.disabled).toBe(false);
    expect(refreshed).toBe(0);
  });

  it('does nothing when no folder is chosen', async () => {
    await mount();
    fake.on('dialog_pick_folder', () => null);
    act(() => button('Install from files…', row('partial'))!.click());
    await settle();
    expect(fake.callsOf('segmenter_model_install_from_files')).toEqual([]);
    expect(row('partial').querySelector('[data-testid="ai-model-note"]')).toBeNull();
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
    expect(done.effects).toEqual({ reload: true, refresh: true, error: null, failedModel: null });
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
