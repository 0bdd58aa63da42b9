import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeTransport } from '../../bridge/fake-transport';
import type { ProjectSummary, PushOutcome, RefreshOutcome } from '../../bridge/types';
import { setTransport } from '../../bridge/wire';
import { App } from '../../shell/App';
import { mounts, type Mounts, type OpenFlowProps } from '../../shell/mounts';
import { useShell, type ShellApi } from '../../shell/shell-context';
import { setKeyValueStore } from '../../state/storage';
import { CloseConfirmation } from '../workspace/CloseConfirmation';
import { refreshTransfers } from './actions';
import { SyncControl, SyncStrip } from './SyncViews';
import { SyncTransferOverlay } from './TransferWindow';
import { useAutoPull } from './use-auto-pull';

const copy = (change: Partial<ProjectSummary> = {}): ProjectSummary => ({
  projectId: 'prj_c',
  datasetRoot: '/home/me/.local/share/kestrova/mirrors/prj_c/dataset',
  remoteRoot: '/mnt/share/coco8',
  syncMode: 'mirrored',
  format: 'yolo_detection',
  imageCount: 8,
  annotationCount: 30,
  classes: [],
  diagnostics: [],
  ...change,
});

let fake: FakeTransport;
let host: HTMLElement;
let shell: ShellApi;
let openFlow: OpenFlowProps;
let liveness: () => unknown;
let unsent: number;
let lastPushAt: string | null;
let appSettings: Record<string, unknown>;
/** The events each start command's job sends, before and after its id is answered. */
let jobEvents: Record<string, (jobId: string) => object[]>;
const saved: Partial<Mounts> = {};

function Probe() {
  shell = useShell();
  return null;
}
function Resolver() {
  return <p data-testid="resolver">{useShell().state.conflictedImageIds.join(',')}</p>;
}

const advance = (ms: number) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
const $ = (testId: string) => document.querySelector<HTMLElement>(`[data-testid="${testId}"]`);
const within = (testId: string) => {
  const root = $(testId);
  if (!root) throw new Error(`no ${testId}`);
  return root;
};
const button = (testId: string, label: string) => {
  const found = [...within(testId).querySelectorAll('button')].find((b) => b.textContent === label);
  if (!found) throw new Error(`no button "${label}" in ${testId}`);
  return found;
};
const labels = (testId: string) => [...within(testId).querySelectorAll('button')].map((b) => b.textContent);
const click = async (testId: string, label: string) => {
  act(() => button(testId, label).click());
  await advance(0);
};
const toast = () => $('toast')?.textContent ?? null;
const status = () => within('sync-strip').querySelector('[data-testid="sync-status"]')!.textContent;

function job(cmd: string, jobId: string) {
  return () => {
    for (const event of jobEvents[cmd]?.(jobId) ?? []) fake.emit('sync-job', event);
    return jobId;
  };
}
const pushed = (outcome: Partial<PushOutcome>) => (jobId: string) => [
  { type: 'progress', jobId, phase: 'merging', filesDone: 0, filesTotal: 0, bytesCopied: 0 },
  { type: 'pushed', jobId, outcome: { conflictedImageIds: [], wasFastForward: false, maskFilesCopied: 0, generationId: 'g', ...outcome } },
];
const refreshed = (outcome: Partial<RefreshOutcome>) => (jobId: string) => [
  {
    type: 'refreshed',
    jobId,
    outcome: {
      alreadyCurrent: false,
      conflictedImageIds: [],
      imagesFetched: 0,
      maskFilesFetched: 0,
      needsReload: true,
      reviewSetsUpdated: false,
      ...outcome,
    },
  },
];
const failedEvent = (message: string, correlationId?: string) => (jobId: string) =>
  [{ type: 'failed', jobId, error: { code: 'sync.remote_unreachable', message, ...(correlationId ? { correlationId } : {}) } }];

beforeEach(async () => {
  vi.useFakeTimers();
  setKeyValueStore({ getItem: () => null, setItem: () => {} });
  liveness = () => ({ remoteRoot: '/mnt/share/coco8', state: 'ready', projectId: 'prj_c', imageCount: 8 });
  unsent = 0;
  lastPushAt = null;
  appSettings = { autoPullMinutes: 0 };
  jobEvents = {};
  fake = new FakeTransport()
    .on('app_get_health', () => ({ appVersion: '3.9.0', logDir: '/l', identityIsEphemeral: false }))
    .on('user_identity_get', () => ({ userId: 'usr_me', displayName: 'Me', deviceId: 'dev_1' }))
    .on('app_settings_get', () => appSettings)
    .on('project_settings_get', () => ({}))
    .on('review_sets_list', () => ({ revision: 1, sets: [] }))
    .on('review_sets_progress', () => [])
    .on('review_sets_reload', () => ({ revision: 1, sets: [] }))
    .on('project_get_stats', () => {
      throw { code: 'stats.index_query_failed', message: 'no index', correlationId: 'c' };
    })
    .on('workspace_list_conflicts', () => [])
    .on('sync_probe_liveness', () => liveness())
    .on('sync_status', () => ({ unsentImageCount: unsent, lastPushAt, baselineGenerationId: null, remoteGenerationId: null }))
    .on('sync_push', job('sync_push', 'push-1'))
    .on('sync_pull_refresh', job('sync_pull_refresh', 'refresh-1'))
    .on('sync_job_cancel', () => null)
    .on('sync_set_mode', (args) => args.mode)
    .on('project_close', () => null)
    .install();
  Object.assign(saved, { ...mounts });
  mounts.openFlow = (props: OpenFlowProps) => {
    openFlow = props;
    return null;
  };
  mounts.dashboard = SyncStrip;
  mounts.fasterPathNotice = Probe;
  mounts.syncStatusControl = SyncControl;
  mounts.syncTransferOverlay = SyncTransferOverlay;
  mounts.conflictResolver = Resolver;
  mounts.closeConfirmation = CloseConfirmation;
  mounts.useAutoPull = useAutoPull;
  mounts.refreshTransfers = refreshTransfers;
  host = document.createElement('div');
  document.body.appendChild(host);
});

afterEach(() => {
  act(() => render(null, host));
  host.remove();
  Object.assign(mounts, saved);
  setTransport(null);
  setKeyValueStore(undefined);
  vi.restoreAllMocks();
  vi.useRealTimers();
});

/** Starts the window with the settings of the test, then opens the project. */
async function open(summary = copy()) {
  act(() => render(<App />, host));
  await advance(0);
  act(() => openFlow.onProjectOpened(summary));
  await advance(0);
  await advance(0);
}

describe('the sync strip', () => {
  it('up to date: nothing to send, bring-in allowed, never sent from here', async () => {
    await open();
    expect(status()).toBe('Everything is shared.');
    expect(within('sync-chip').textContent).toBe('Local copy');
    expect(button('sync-strip', 'Send my changes').disabled).toBe(true);
    expect(button('sync-strip', 'Send my changes').title).toBe('There is nothing new to send.');
    expect(button('sync-strip', 'Bring in changes').disabled).toBe(false);
    expect(within('sync-waiting').textContent).toBe('Waiting to send Nothing');
    expect(within('sync-last-sent').textContent).toBe('Last sent Never from this computer');
  });

  it('one unsent image waits to be sent, and the send is marked ready', async () => {
    unsent = 1;
    lastPushAt = new Date(Date.now() - 7200_000).toISOString();
    await open();
    expect(status()).toBe('1 saved change is only on this computer.');
    expect(within('sync-waiting').textContent).toBe('Waiting to send 1 image');
    expect(within('sync-last-sent').textContent).toBe('Last sent 2 hours ago');
    expect(button('sync-strip', 'Send my changes').dataset.ready).toBe('true');
  });

  it.each([
    ['ready', true],
    ['notInitialized', false],
    ['needsRepair', false],
    ['unreachable', false],
    ['a failed call', false],
  ])('liveness %s: reachable %s', async (state, reachable) => {
    liveness = () => {
      if (state === 'a failed call') throw { code: 'sync.probe_failed', message: 'x', correlationId: 'c' };
      return { remoteRoot: '/mnt/share/coco8', state, imageCount: 0 };
    };
    await open();
    if (reachable) {
      expect(status()).toBe('Everything is shared.');
      return;
    }
    expect(within('sync-chip').textContent).toBe('Offline');
    expect(status()).toBe('Offline — working on your local copy. Your changes are saved here and can be sent when the connection is back.');
    for (const label of ['Send my changes', 'Bring in changes']) {
      expect(button('sync-strip', label).disabled).toBe(true);
      expect(button('sync-strip', label).title).toBe('The shared folder cannot be reached right now.');
    }
    expect(labels('sync-strip')).toEqual(['Try again', 'Work offline', 'Bring in changes', 'Send my changes', 'Change how this works']);
  });

  it('"Try again" checks again and returns to "Everything is shared." once the folder answers', async () => {
    liveness = () => ({ remoteRoot: '/mnt/share/coco8', state: 'notInitialized', imageCount: 0 });
    await open();
    expect(within('sync-chip').textContent).toBe('Offline');
    liveness = () => ({ remoteRoot: '/mnt/share/coco8', state: 'ready', imageCount: 8 });
    await click('sync-strip', 'Try again');
    expect(toast()).toBe('Checking the shared folder again…');
    await advance(0);
    expect(status()).toBe('Everything is shared.');
    expect(fake.callsOf('sync_probe_liveness')).toHaveLength(2);
  });

  it('a copy set to work offline: no probe, strip buttons hidden, the control’s disabled with the reason', async () => {
    unsent = 2;
    await open(copy({ syncMode: 'offline' }));
    expect(fake.callsOf('sync_probe_liveness')).toHaveLength(0);
    expect(within('sync-chip').textContent).toBe('Working offline');
    expect(status()).toBe('Working offline. 2 saved changes are waiting on this computer.');
    expect(labels('sync-strip')).toEqual(['Change how this works']);
    act(() => shell.showView('annotate'));
    await advance(0);
    for (const label of ['Send my changes', 'Bring in changes']) {
      expect(button('sync-control', label).disabled).toBe(true);
      expect(button('sync-control', label).title).toBe('This project is set to work offline. Switch it to Local copy in Settings first.');
    }
  });

  it.each([
    ['reachable', 'ready', 'Everything is shared.', ['Bring in changes', 'Send my changes']],
    ['unreachable', 'unreachable', 'Offline — working on your local copy. Your changes are saved here and can be sent when the connection is back.', ['Try again', 'Work offline', 'Bring in changes', 'Send my changes']],
  ])('the command bar control, %s: each action keeps an icon and its name once the densest bar hides labels', async (_, state, sentence, actions) => {
    liveness = () => ({ remoteRoot: '/mnt/share/coco8', state, imageCount: 8 });
    await open();
    act(() => shell.showView('annotate'));
    await advance(0);
    expect(within('sync-chip').title).toBe(sentence);
    const shown = [...within('sync-control').querySelectorAll('button')];
    expect(shown.map((b) => b.getAttribute('aria-label'))).toEqual(actions);
    for (const b of shown) {
      expect(b.querySelector('svg')).not.toBeNull();
      expect(b.title).toBeTruthy();
    }
  });

  it('"Work offline" switches the mode and says so', async () => {
    liveness = () => ({ remoteRoot: '/mnt/share/coco8', state: 'unreachable', imageCount: 0 });
    await open();
    await click('sync-strip', 'Work offline');
    expect(fake.callsOf('sync_set_mode').map((c) => c.args)).toEqual([{ mode: 'offline' }]);
    expect(shell.project?.syncMode).toBe('offline');
    expect(toast()).toBe('Working offline. The shared folder will not be contacted until you switch back.');
    expect(within('sync-chip').textContent).toBe('Working offline');
  });

  it('a failed status read is told and keeps the last counts; a late answer is dropped', async () => {
    unsent = 3;
    await open();
    expect(status()).toBe('3 saved changes are only on this computer.');
    fake.on('sync_status', () => {
      throw { code: 'sync.status_failed', message: 'link unreadable', correlationId: 'c' };
    });
    act(() => shell.raise('sync'));
    await advance(0);
    expect(toast()).toBe('Could not read sync status: link unreadable');
    expect(status()).toBe('3 saved changes are only on this computer.');
    let answer!: (v: unknown) => void;
    fake.on('sync_status', () => new Promise((resolve) => (answer = resolve)));
    act(() => shell.raise('sync'));
    await advance(0);
    const late = answer;
    fake.on('sync_status', () => ({ unsentImageCount: 1, lastPushAt: null }));
    act(() => shell.raise('sync'));
    await advance(0);
    late({ unsentImageCount: 9, lastPushAt: null });
    await advance(0);
    expect(status()).toBe('1 saved change is only on this computer.');
  });
});

describe('sending', () => {
  beforeEach(() => {
    unsent = 2;
  });

  it('two conflicted images: the resolver opens with both; sending refused, bringing in allowed', async () => {
    jobEvents.sync_push = pushed({ conflictedImageIds: ['img_1', 'img_2'] });
    await open();
    await click('sync-strip', 'Send my changes');
    await advance(0);
    expect(within('resolver').textContent).toBe('img_1,img_2');
    expect(status()).toBe('2 images need you to choose which version to keep before sending.');
    expect(toast()).toBe('2 images changed in both places — choose which version to keep');
    expect(button('sync-strip', 'Send my changes').title).toBe('Choose which version to keep first.');
    expect(button('sync-strip', 'Bring in changes').disabled).toBe(false);
  });

  it.each([
    { name: 'a fast-forward send', fastForward: true, reloads: 0 },
    { name: 'a merged send', fastForward: false, reloads: 1 },
  ])('$name reloads $reloads time(s) and is shared', async ({ fastForward, reloads }) => {
    jobEvents.sync_push = (jobId) => {
      unsent = 0;
      return pushed({ wasFastForward: fastForward })(jobId);
    };
    await open();
    const canvas = shell.state.counters.canvas;
    await click('sync-strip', 'Send my changes');
    await advance(0);
    expect(shell.state.counters.canvas - canvas).toBe(reloads);
    expect(toast()).toBe('Your changes are now in the shared folder');
    expect(status()).toBe('Everything is shared.');
    expect(fake.callsOf('sync_status').length).toBeGreaterThanOrEqual(2);
  });

  it('a send stopped before publishing: nothing sent, the state by the unsent count, the window until closed', async () => {
    fake.on('sync_push', () => 'push-2');
    await open();
    act(() => button('sync-strip', 'Send my changes').click());
    await advance(0);
    fake.emit('sync-job', { type: 'progress', jobId: 'push-2', phase: 'merging', filesDone: 0, filesTotal: 0, bytesCopied: 0 });
    await advance(0);
    expect(status()).toBe('Sending your changes…');
    expect(button('transfer-overlay', 'Stop sending').disabled).toBe(false);
    await click('transfer-overlay', 'Stop sending');
    expect(fake.callsOf('sync_job_cancel').map((c) => c.args)).toEqual([{ jobId: 'push-2' }]);
    fake.emit('sync-job', { type: 'cancelled', jobId: 'push-2', filesDone: 0, filesTotal: 0 });
    await advance(0);
    expect(toast()).toBe('Sending stopped — nothing was sent');
    expect(status()).toBe('2 saved changes are only on this computer.');
    expect(within('transfer-overlay').textContent).toContain('Stopped. Nothing was sent, and your work is still saved on this computer.');
    await click('transfer-overlay', 'Close');
    expect($('transfer-overlay')).toBeNull();
  });

  it.each([
    { name: 'without a correlation id', correlationId: undefined, recovery: ['Try again', 'Work offline'] },
    { name: 'with one', correlationId: 'corr-9', recovery: ['Try again', 'Work offline', 'Show details'] },
  ])('a failed send $name', async ({ correlationId, recovery }) => {
    jobEvents.sync_push = failedEvent('could not reach the shared folder', correlationId);
    await open();
    await click('sync-strip', 'Send my changes');
    await advance(0);
    expect(status()).toBe('could not reach the shared folder');
    expect(toast()).toBe('could not reach the shared folder');
    expect(labels('sync-strip').slice(0, recovery.length)).toEqual(recovery);
    if (correlationId) {
      await click('sync-strip', 'Show details');
      expect(toast()).toBe('could not reach the shared folder (reference corr-9)');
    }
  });

  it('a failure gives way for good once the shared folder is checked again', async () => {
    jobEvents.sync_push = failedEvent('the shared folder no longer holds this project');
    await open();
    await click('sync-strip', 'Send my changes');
    await advance(0);
    expect(status()).toBe('the shared folder no longer holds this project');
    liveness = () => ({ remoteRoot: '/mnt/share/coco8', state: 'notInitialized', imageCount: 0 });
    await click('sync-strip', 'Try again');
    await advance(0);
    expect(within('sync-chip').textContent).toBe('Offline');
    liveness = () => ({ remoteRoot: '/mnt/share/coco8', state: 'ready', imageCount: 8 });
    await click('sync-strip', 'Try again');
    await advance(0);
    expect(status()).toBe('2 saved changes are only on this computer.');
  });

  it('a refused start fails with its message and no details', async () => {
    fake.on('sync_push', () => {
      throw { code: 'sync.already_running', message: 'a sync of this project is already running', correlationId: 'c-1' };
    });
    await open();
    await click('sync-strip', 'Send my changes');
    expect(status()).toBe('a sync of this project is already running');
    expect(labels('sync-strip')).not.toContain('Show details');
    expect($('transfer-overlay')).toBeNull();
  });
});

describe('bringing in', () => {
  it.each([
    { outcome: { alreadyCurrent: true, reviewSetsUpdated: true }, text: 'Brought in an updated split from the shared folder' },
    { outcome: { alreadyCurrent: true, reviewSetsUpdated: false }, text: 'Nothing new in the shared folder' },
    { outcome: { imagesFetched: 3 }, text: 'Brought in changes, including 3 new images' },
    { outcome: { imagesFetched: 0 }, text: 'Brought in changes from the shared folder' },
  ])('$text', async ({ outcome, text }) => {
    jobEvents.sync_pull_refresh = refreshed(outcome);
    await open();
    await click('sync-strip', 'Bring in changes');
    await advance(0);
    expect(toast()).toBe(text);
    expect(status()).toBe('Everything is shared.');
  });

  it('the dashboard refresh sends nothing after a bring-in that left conflicts', async () => {
    unsent = 1;
    jobEvents.sync_pull_refresh = refreshed({ conflictedImageIds: ['img_4'] });
    await open();
    await act(async () => {
      await shell.refreshProject();
    });
    expect(fake.callsOf('sync_pull_refresh')).toHaveLength(1);
    expect(fake.callsOf('sync_push')).toHaveLength(0);
    expect(within('resolver').textContent).toBe('img_4');
  });

  it('the dashboard refresh sends after a bring-in that ended well', async () => {
    unsent = 1;
    jobEvents.sync_pull_refresh = refreshed({ alreadyCurrent: true });
    jobEvents.sync_push = pushed({});
    await open();
    await act(async () => {
      await shell.refreshProject();
    });
    expect(fake.callsOf('sync_push')).toHaveLength(1);
  });
});

describe('the automatic bring-in', () => {
  const pulls = () => fake.callsOf('sync_pull_refresh').length;

  it.each([
    ['at 0 minutes', () => void (appSettings = { autoPullMinutes: 0 })],
    ['while the settings are unread', () => void fake.on('app_settings_get', () => new Promise(() => {}))],
  ])('is off %s', async (_, arrange) => {
    arrange();
    await open();
    await advance(3_600_000);
    expect(pulls()).toBe(0);
  });

  it('defaults to 5 minutes when the settings do not say', async () => {
    appSettings = {};
    jobEvents.sync_pull_refresh = refreshed({ alreadyCurrent: true });
    await open();
    await advance(300_000);
    expect(pulls()).toBe(1);
    expect(toast()).toBeNull();
  });

  it('runs every 300000 ms at 5 minutes, with no window and no state; tells only what it brought', async () => {
    appSettings = { autoPullMinutes: 5 };
    jobEvents.sync_pull_refresh = refreshed({ imagesFetched: 2 });
    await open();
    await advance(299_999);
    expect(pulls()).toBe(0);
    await advance(1);
    expect(pulls()).toBe(1);
    expect(toast()).toBe('Brought in 2 new images from the shared folder');
    expect($('transfer-overlay')).toBeNull();
    jobEvents.sync_pull_refresh = refreshed({ alreadyCurrent: true });
    await advance(300_000);
    expect(pulls()).toBe(2);
  });

  it('skips a tick while the page is hidden', async () => {
    appSettings = { autoPullMinutes: 5 };
    vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('hidden');
    await open();
    await advance(600_000);
    expect(pulls()).toBe(0);
  });

  it('skips while a transfer runs', async () => {
    appSettings = { autoPullMinutes: 5 };
    unsent = 1;
    fake.on('sync_push', () => 'push-long');
    await open();
    act(() => button('sync-strip', 'Send my changes').click());
    await advance(600_000);
    expect(pulls()).toBe(0);
  });

  it('skips while the shared folder does not answer, and fails silently', async () => {
    appSettings = { autoPullMinutes: 1 };
    liveness = () => ({ remoteRoot: '/mnt/share/coco8', state: 'unreachable', imageCount: 0 });
    await open();
    await advance(120_000);
    expect(pulls()).toBe(0);
    liveness = () => ({ remoteRoot: '/mnt/share/coco8', state: 'ready', imageCount: 8 });
    act(() => shell.raise('reachability'));
    await advance(0);
    jobEvents.sync_pull_refresh = failedEvent('share went away');
    await advance(60_000);
    expect(pulls()).toBe(1);
    expect(toast()).toBeNull();
  });
});

describe('closing with unsent work', () => {
  it('"Send them now" while the share does not answer toasts the failed event’s message; the project stays open', async () => {
    unsent = 1;
    const message = 'could not reach the shared folder; your work is safe in the local copy and can be sent when the connection is back';
    jobEvents.sync_push = failedEvent(message);
    await open();
    act(() => shell.setCloseConfirmation({ kind: 'unsentCommits', count: 1 }));
    await advance(0);
    expect(within('close-confirmation').textContent).toContain('Send your work before closing?');
    act(() => within('close-primary').click());
    await advance(500);
    expect(toast()).toBe(message);
    expect($('close-confirmation')).toBeNull();
    expect(fake.callsOf('project_close')).toHaveLength(0);
    expect(shell.project).not.toBeNull();
  });

  it('"Send them now" sends through the transfer window and then closes', async () => {
    unsent = 1;
    let finish!: () => void;
    fake.on('sync_push', () => {
      finish = () => pushed({})('push-3').forEach((e) => fake.emit('sync-job', e));
      return 'push-3';
    });
    await open();
    act(() => shell.setCloseConfirmation({ kind: 'unsentCommits', count: 1 }));
    await advance(0);
    act(() => within('close-primary').click());
    await advance(0);
    expect(within('transfer-overlay').querySelector('h2')!.textContent).toBe('Sending your changes');
    // The window on top takes Escape, not the question under it.
    act(() => void window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })));
    await advance(0);
    expect(fake.callsOf('sync_job_cancel').map((c) => c.args)).toEqual([{ jobId: 'push-3' }]);
    expect($('close-confirmation')).not.toBeNull();
    finish();
    await advance(0);
    expect(fake.callsOf('project_close').map((c) => c.args)).toEqual([{ discardEdits: false }]);
    expect($('project-shell')).toBeNull();
    expect($('transfer-overlay')).toBeNull();
  });
});
