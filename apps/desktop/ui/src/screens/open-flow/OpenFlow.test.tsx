import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { deferred, FakeTransport, flush } from '../../bridge/fake-transport';
import type { DetectionCandidate, ProjectSummary } from '../../bridge/types';
import { OpenFlow } from './OpenFlow';

let host: HTMLElement;
let fake: FakeTransport;
let opened: ProjectSummary[];

const summary = { projectId: 'prj_1', name: 'coco8' } as unknown as ProjectSummary;
const candidates: DetectionCandidate[] = [
  { format: 'yoloDetection', confidence: 0.9, reason: 'data.yaml', imagesDir: 'images', labelsDir: 'labels', yamlPath: 'data.yaml', imageCount: 8, labelCount: 8, splits: [] },
  { format: 'cocoDetection', confidence: 0.4, reason: 'json', imagesDir: 'images', annotationsPath: 'a.json', imageCount: 8, labelCount: 8, splits: [] },
];

const settle = () =>
  act(async () => {
    for (let i = 0; i < 5; i++) await flush();
  });
const q = (selector: string) => host.querySelector<HTMLElement>(selector);
const step = () => q('[data-testid="open-flow"]')?.dataset.step;
const button = (text: string) =>
  [...host.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent?.trim() === text);
const click = async (el: HTMLElement | null | undefined) => {
  expect(el).toBeTruthy();
  await act(() => el!.click());
  await settle();
};
const emit = async (payload: unknown) => {
  await act(() => fake.emit('project-job', payload));
  await settle();
};

beforeEach(async () => {
  host = document.createElement('div');
  document.body.append(host);
  opened = [];
  fake = new FakeTransport()
    .on('recents_list', () => [])
    .on('dialog_pick_folder', () => '/data/coco8')
    .on('project_open_start', () => 'open-1')
    .on('project_import_start', () => 'import-1')
    .on('project_job_cancel', () => null)
    .install();
  render(
    <OpenFlow appVersion="3.9.0" onProjectOpened={(s) => opened.push(s)} onReset={() => {}} onOpenSettings={() => {}} onOpenAbout={() => {}} />,
    host,
  );
  await settle();
});

afterEach(() => {
  render(null, host);
  host.remove();
});

describe('open flow', () => {
  it('opens a project whose outcome arrives before the start command answers', async () => {
    const answer = deferred<string>();
    fake.on('project_open_start', () => answer.promise);
    await click(button('Browse folders'));
    expect(step()).toBe('scanning');
    expect(fake.callsOf('sync_probe_remote')).toHaveLength(1);
    await emit({ type: 'openCompleted', jobId: 'open-7', result: { kind: 'alreadyOpen', summary } });
    expect(opened).toEqual([]);
    answer.resolve('open-7');
    await settle();
    expect(opened).toEqual([summary]);
  });

  it('ignores outcomes of jobs it did not start', async () => {
    await click(button('Browse folders'));
    await emit({ type: 'openCompleted', jobId: 'someone-else', result: { kind: 'alreadyOpen', summary } });
    expect(opened).toEqual([]);
    expect(step()).toBe('scanning');
  });

  it('returns to the review with the same selection when the import is cancelled', async () => {
    await click(button('Browse folders'));
    await emit({ type: 'openCompleted', jobId: 'open-1', result: { kind: 'needsSetup', candidates } });
    expect(step()).toBe('needsSetup');
    expect(host.textContent).toContain('90% match');
    const radios = host.querySelectorAll<HTMLInputElement>('input[type="radio"]');
    await click(radios[1]);
    expect(host.textContent).toContain('COCO detection is ready to import.');
    await click(button('Open dataset'));
    expect(step()).toBe('initializing');
    expect(fake.callsOf('project_import_start')[0]!.args).toEqual({
      mode: 'initialize',
      request: { path: '/data/coco8', format: 'coco_detection', imagesPath: 'images', cocoPath: 'a.json' },
    });
    await emit({ type: 'progress', jobId: 'import-1', phase: 'scan', processedImages: 2, totalImages: 0, annotationCount: 3 });
    expect(q('[data-testid="import-progress"]')?.textContent).toBe('Scanning: 2 images · 3 annotations');
    await click(button('Cancel import'));
    expect(fake.callsOf('project_job_cancel')[0]!.args).toEqual({ jobId: 'import-1' });
    await emit({ type: 'cancelled', jobId: 'import-1' });
    expect(step()).toBe('needsSetup');
    expect(host.querySelectorAll<HTMLInputElement>('input[type="radio"]')[1]!.checked).toBe(true);
  });

  it('offers the review again after a failed import', async () => {
    await click(button('Browse folders'));
    await emit({ type: 'openCompleted', jobId: 'open-1', result: { kind: 'needsRepair', candidates, explanation: 'The workspace holds no images.' } });
    expect(host.textContent).toContain('The workspace holds no images.');
    await click(button('Repair and open'));
    await emit({ type: 'failed', jobId: 'import-1', error: { code: 'import.bad', message: '<b>broken</b> label' } });
    expect(step()).toBe('error');
    expect(q('[role="alert"]')?.textContent).toBe('<b>broken</b> label');
    await click(button('Return to setup'));
    expect(step()).toBe('needsSetup');
    expect(host.textContent).toContain('Repair and open');
  });

  it('goes to the manual form when nothing is detected, and back to the start', async () => {
    await click(button('Browse folders'));
    await emit({ type: 'openCompleted', jobId: 'open-1', result: { kind: 'needsSetup', candidates: [] } });
    expect(step()).toBe('manualMapping');
    expect(document.activeElement?.textContent).toBe('Map coco8');
    expect(q('[data-testid="open-flow-refusals"]')).toBeNull();
    await click(button('Back'));
    expect(step()).toBe('idle');
  });

  it('says on the manual form why a layout found in the folder was not offered', async () => {
    const why = 'YOLO layout not offered: data.yaml lists the train images in the text file train.txt';
    await click(button('Browse folders'));
    await emit({ type: 'openCompleted', jobId: 'open-1', result: { kind: 'needsSetup', candidates: [], refusals: [why] } });
    expect(step()).toBe('manualMapping');
    const shown = q('[data-testid="open-flow-refusals"]');
    expect(shown?.textContent).toBe(`Kestrova found a layout here that it cannot import:${why}`);
    expect(shown?.querySelectorAll('li')).toHaveLength(1);
    // With other layouts offered, the reason waits on the manual form.
    await click(button('Back'));
    await click(button('Browse folders'));
    await emit({ type: 'openCompleted', jobId: 'open-1', result: { kind: 'needsRepair', candidates, explanation: 'x', refusals: [why] } });
    expect(step()).toBe('needsSetup');
    expect(q('[data-testid="open-flow-refusals"]')).toBeNull();
    await click(button('Adjust paths manually'));
    expect(q('[data-testid="open-flow-refusals"] li')?.textContent).toBe(why);
  });

  it.each([
    ['from what detection found', { imagesDir: 'pictures', labelsDir: 'labels', yamlPath: 'coco8.yaml' }, ['pictures', 'labels', 'coco8.yaml']],
    ['from the defaults for what it did not find', { imagesDir: 'pictures' }, ['pictures', 'labels', 'data.yaml']],
    ['from the defaults without a refused layout', undefined, ['images', 'labels', 'data.yaml']],
  ])('starts the manual form after a refusal %s', async (_, refusedLayout, fields) => {
    await click(button('Browse folders'));
    const result = { kind: 'needsSetup', candidates: [], refusals: ['why'], ...(refusedLayout ? { refusedLayout } : {}) };
    await emit({ type: 'openCompleted', jobId: 'open-1', result });
    expect(step()).toBe('manualMapping');
    const value = (name: string) => (q(`input[name="${name}"]`) as HTMLInputElement | null)?.value;
    expect([value('imagesPath'), value('labelsPath'), value('yamlPath')]).toEqual(fields);
    await click(button('Open dataset'));
    expect(fake.callsOf('project_import_start')[0]!.args.request).toMatchObject({
      imagesPath: fields[0],
      labelsPath: fields[1],
      yamlPath: fields[2],
    });
  });

  it('shows a failed start and returns to the start when the picker is cancelled', async () => {
    fake.on('project_open_start', () => {
      throw { code: 'project.not_found', message: 'No such folder' };
    });
    await click(button('Browse folders'));
    expect(step()).toBe('error');
    expect(button('Return to setup')).toBeUndefined();
    fake.on('dialog_pick_folder', () => null);
    await click(button('Choose another folder'));
    expect(step()).toBe('error');
  });

  it('cancelling an open job returns to the start', async () => {
    await click(button('Browse folders'));
    await click(button('Cancel scan'));
    await emit({ type: 'cancelled', jobId: 'open-1' });
    expect(step()).toBe('idle');
  });

  it('opens a dropped local folder and ignores anything else', async () => {
    const stage = q('[data-testid="open-flow-stage"]')!;
    const drop = (uris: string) => {
      const event = new Event('drop', { bubbles: true, cancelable: true }) as DragEvent;
      Object.defineProperty(event, 'dataTransfer', { value: { getData: (t: string) => (t === 'text/uri-list' ? uris : '') } });
      return event;
    };
    await act(() => void stage.dispatchEvent(drop('https://example.com/x')));
    await settle();
    expect(step()).toBe('idle');
    await act(() => void stage.dispatchEvent(drop('file:///data/my%20set')));
    await settle();
    expect(fake.callsOf('project_open_start')[0]!.args).toEqual({ path: '/data/my set' });
  });
});

describe('getting a shared project onto this computer', () => {
  const offer = (change: object = {}) =>
    fake.on('sync_probe_remote', () => ({ remoteRoot: '/data/coco8', state: 'ready', projectId: 'prj_s', imageCount: 1234, estimatedBytes: 1536, ...change }));
  const sync = async (payload: unknown) => {
    await act(() => fake.emit('sync-job', payload));
    await settle();
  };

  it.each([
    [{}, false],
    [{ atomicRenameOk: true }, false],
    [{ atomicRenameOk: false }, true],
  ])('offers a local copy (%o): safe-write warning %s', async (change, warned) => {
    offer(change);
    await click(button('Browse folders'));
    expect(q('h1')!.innerHTML).toBe('Work on a local copy of <code>coco8</code>?');
    expect(host.textContent).toContain('Copying 1,234 images (about 1.5 KB) to this computer');
    const warning = q('[data-testid="safe-write-warning"]');
    expect(warning !== null).toBe(warned);
    if (warning) expect(warning.getAttribute('role')).toBe('status');
  });

  it('downloads in the transfer window with the current path, stops, and resumes', async () => {
    offer();
    fake.on('sync_pull_start', () => 'pull-1').on('sync_job_cancel', () => null);
    await click(button('Browse folders'));
    await click(button('Make a local copy'));
    const overlay = () => q('[data-testid="transfer-overlay"]')!;
    expect(overlay().querySelector('h2')!.textContent).toBe('Copying coco8 to this computer');
    await sync({ type: 'planned', jobId: 'pull-1', filesTotal: 10, imageCount: 8 });
    await sync({ type: 'progress', jobId: 'pull-1', phase: 'copying', filesDone: 4, filesTotal: 10, bytesCopied: 2048, currentPath: 'images/<i>4</i>.jpg' });
    await sync({ type: 'progress', jobId: 'other', phase: 'copying', filesDone: 9, filesTotal: 10, bytesCopied: 9999 });
    expect(overlay().querySelector('[data-testid="transfer-count"]')!.textContent).toMatch(/^4 of 10 files · about 2.0 KB/);
    expect(overlay().querySelector('[data-testid="transfer-path"]')!.textContent).toBe('images/<i>4</i>.jpg');
    await click(button('Stop copying'));
    expect(fake.callsOf('sync_job_cancel').map((c) => c.args)).toEqual([{ jobId: 'pull-1' }]);
    expect(button('Stop copying')!.title).toBe('Already stopping.');
    await sync({ type: 'cancelled', jobId: 'pull-1', filesDone: 4, filesTotal: 10 });
    expect(overlay().textContent).toContain('Stopped after 4 of 10 files. Nothing was lost');
    await click(button('Resume'));
    expect(fake.callsOf('sync_pull_start')).toHaveLength(2);
    expect(step()).toBe('pulling');
  });

  it.each([
    ['answers', () => ({ state: 'ready', imageCount: 8 }), false],
    ['is gone', () => ({ state: 'notInitialized', imageCount: 0 }), true],
    ['does not answer in time', () => ({ state: 'unreachable', imageCount: 0 }), true],
    ['cannot be checked', () => {
      throw { code: 'sync.probe_failed', message: 'x', correlationId: 'c' };
    }, true],
  ] as const)('with a local copy here, a shared folder that %s decides whether updating is said to need it', async (_, liveness, hinted) => {
    const check = deferred<unknown>();
    const mirror = { projectId: 'prj_s', remoteRoot: '/share/team', localRoot: '/copies/team/dataset', pullState: 'complete' };
    fake.on('dialog_pick_folder', () => '/share/team').on('sync_probe_liveness', () => check.promise);
    await click(button('Browse folders'));
    await emit({ type: 'openCompleted', jobId: 'open-1', result: { kind: 'mirrorAvailable', mirror } });
    expect(step()).toBe('mirrorAvailable');
    expect(q('h1')!.textContent).toBe('You already have a local copy of team');
    expect(fake.callsOf('sync_probe_liveness').map((c) => c.args)).toEqual([{ remoteRoot: '/share/team' }]);
    expect(host.textContent).not.toContain('Updating first needs the shared folder to be reachable.');
    try {
      check.resolve(liveness());
    } catch (failure) {
      check.reject(failure);
    }
    await settle();
    expect(host.textContent?.includes('Updating first needs the shared folder to be reachable.')).toBe(hinted);
    await click(button('Open the local copy'));
    expect(fake.callsOf('project_open_start').at(-1)?.args).toEqual({ path: '/copies/team/dataset' });
  });

  it.each([
    ['inProgress', 'The download of team is unfinished', 'Resume download'],
    ['complete', 'This local copy of team needs repairing', 'Repair local copy'],
  ] as const)('a local copy (%s) that cannot be opened is downloaded again from its shared folder', async (pullState, title, action) => {
    const mirror = { projectId: 'prj_s', remoteRoot: '/share/team', localRoot: '/data/coco8', pullState };
    fake.on('mirror_list', () => [mirror]).on('sync_pull_start', () => 'pull-1');
    await click(button('Browse folders'));
    await emit({ type: 'failed', jobId: 'open-1', error: { code: 'project.local_copy_damaged', message: 'why', correlationId: 'c' } });
    expect(step()).toBe('localCopyDamaged');
    expect(q('h1')!.textContent).toBe(title);
    expect(host.textContent).toContain('why');
    await click(button(action));
    expect(fake.callsOf('sync_pull_start').map((c) => c.args)).toEqual([{ remoteRoot: '/share/team' }]);
    expect(step()).toBe('pulling');
  });
});
