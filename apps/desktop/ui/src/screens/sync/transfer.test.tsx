import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, FakeTransport } from '../../bridge/fake-transport';
import { formatSize } from '../../ui/size';
import { sizeText } from '../open-flow/model';
import { TransferWindow } from './TransferWindow';
import { TransferRunner, transferReducer, type TransferState } from './transfer';

let host: HTMLElement;
let fake: FakeTransport;

beforeEach(() => {
  vi.useFakeTimers();
  fake = new FakeTransport().on('sync_job_cancel', () => null).install();
  host = document.createElement('div');
  document.body.appendChild(host);
});
afterEach(() => {
  render(null, host);
  host.remove();
  vi.useRealTimers();
});

const advance = (ms: number) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });

describe('the transfer runner', () => {
  it('applies events that arrive before the job id once it is known, and ignores other jobs', async () => {
    const id = deferred<string>();
    fake.on('sync_push', () => id.promise);
    const runner = new TransferRunner();
    const shown: (TransferState | null)[] = [];
    const final = runner.run('push', () => fake.invoke('sync_push', {}) as Promise<string>, (s) => shown.push(s), () => 1000);
    await advance(0);
    fake.emit('sync-job', { type: 'progress', jobId: 'j1', phase: 'merging', filesDone: 1, filesTotal: 4, bytesCopied: 10 });
    fake.emit('sync-job', { type: 'progress', jobId: 'other', phase: 'publishing', filesDone: 3, filesTotal: 9, bytesCopied: 99 });
    expect(runner.current).toMatchObject({ kind: 'running', jobId: null, phase: 'planning' });
    id.resolve('j1');
    await advance(0);
    expect(runner.current).toMatchObject({ kind: 'running', jobId: 'j1', phase: 'merging', filesDone: 1, filesTotal: 4 });
    fake.emit('sync-job', { type: 'progress', jobId: 'other', phase: 'publishing', filesDone: 3, filesTotal: 9, bytesCopied: 99 });
    expect(runner.current).toMatchObject({ phase: 'merging' });
    fake.emit('sync-job', { type: 'pushed', jobId: 'j1', outcome: { conflictedImageIds: [], wasFastForward: true } });
    expect(await final).toMatchObject({ type: 'pushed', jobId: 'j1' });
    expect(runner.current.kind).toBe('idle');
    expect(shown.at(-1)).toBeNull();
  });

  it('closes the window and passes the error on when the start fails', async () => {
    fake.on('sync_pull_refresh', () => {
      throw { code: 'sync.already_running', message: 'a sync is already running', correlationId: 'c' };
    });
    const runner = new TransferRunner();
    const publish = vi.fn();
    await expect(runner.run('refresh', () => fake.invoke('sync_pull_refresh', {}) as Promise<string>, publish)).rejects.toMatchObject({
      code: 'sync.already_running',
    });
    expect(runner.current.kind).toBe('idle');
    expect(publish).toHaveBeenLastCalledWith(null);
  });

  it('stops only once the job id is known, and keeps the stopped window until it is closed', async () => {
    const id = deferred<string>();
    fake.on('sync_pull_start', () => id.promise);
    const runner = new TransferRunner();
    const final = runner.run('pull', () => fake.invoke('sync_pull_start', {}) as Promise<string>, () => {});
    await advance(0);
    runner.cancel();
    expect(fake.callsOf('sync_job_cancel')).toHaveLength(0);
    id.resolve('j2');
    await advance(0);
    runner.cancel();
    runner.cancel();
    expect(fake.callsOf('sync_job_cancel').map((c) => c.args)).toEqual([{ jobId: 'j2' }]);
    // Progress that was already on its way while stopping changes nothing.
    fake.emit('sync-job', { type: 'progress', jobId: 'j2', phase: 'copying', filesDone: 5, filesTotal: 9, bytesCopied: 1 });
    expect(runner.current.kind).toBe('cancelling');
    fake.emit('sync-job', { type: 'cancelled', jobId: 'j2', filesDone: 5, filesTotal: 9 });
    expect(await final).toMatchObject({ type: 'cancelled' });
    expect(runner.current).toEqual({ kind: 'cancelled', transfer: 'pull', filesDone: 5, filesTotal: 9 });
    runner.dismiss();
    expect(runner.current.kind).toBe('idle');
  });

  it('leaves an idle or stopped transfer as it is', () => {
    const stopped: TransferState = { kind: 'cancelled', transfer: 'push', filesDone: 1, filesTotal: 2 };
    expect(transferReducer(stopped, { type: 'failed', jobId: 'j', error: { code: 'x', message: 'y' } } as never)).toBe(stopped);
    expect(transferReducer({ kind: 'idle' }, { type: 'planned', jobId: 'j', filesTotal: 3, imageCount: 3 })).toEqual({ kind: 'idle' });
  });
});

const running = (change: Partial<Extract<TransferState, { kind: 'running' }>> = {}): TransferState => ({
  kind: 'running',
  transfer: 'push',
  jobId: 'j',
  phase: 'copying',
  filesDone: 0,
  filesTotal: 0,
  bytesCopied: 0,
  startedAt: Date.now(),
  ...change,
});

function show(state: TransferState, extra: { onResume?: () => void; folder?: string } = {}) {
  const onStop = vi.fn();
  const onClose = vi.fn();
  const behind = vi.fn();
  window.addEventListener('keydown', behind);
  act(() =>
    render(<TransferWindow state={state as Exclude<TransferState, { kind: 'idle' }>} onStop={onStop} onClose={onClose} {...extra} />, host),
  );
  const escape = () => act(() => void window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })));
  const cleanup = () => window.removeEventListener('keydown', behind);
  return { onStop, onClose, behind, escape, cleanup };
}
const buttons = () => [...host.querySelectorAll('button')];

describe('the transfer window', () => {
  it.each([
    { name: 'before the id', state: running({ jobId: null }), label: 'Stop sending', reason: 'Still starting.' },
    {
      name: 'publishing a send',
      state: running({ phase: 'publishing' }),
      label: 'Stop sending',
      reason: 'The shared folder is already being written — stopping now would leave it half updated.',
    },
    {
      name: 'copying masks of a bring-in',
      state: running({ transfer: 'refresh', phase: 'copyingMasks' }),
      label: 'Stop',
      reason: 'Your local copy is already being written — stopping now would leave it half updated.',
    },
    { name: 'while stopping', state: { kind: 'cancelling', transfer: 'pull', jobId: 'j' } as TransferState, label: 'Stop copying', reason: 'Already stopping.' },
  ])('$name: the stop is disabled with its reason and Escape sends nothing', ({ state, label, reason }) => {
    const w = show(state);
    const [stop] = buttons();
    expect(stop!.textContent).toBe(label);
    expect(stop!.disabled).toBe(true);
    expect(stop!.title).toBe(reason);
    w.escape();
    expect(w.onStop).not.toHaveBeenCalled();
    expect(w.behind).not.toHaveBeenCalled();
    w.cleanup();
  });

  it('stops on Escape while the stop is allowed, and the view behind never sees the key', () => {
    const w = show(running({ transfer: 'refresh', phase: 'copying' }));
    expect(buttons()[0]!.disabled).toBe(false);
    w.escape();
    expect(w.onStop).toHaveBeenCalledTimes(1);
    expect(w.behind).not.toHaveBeenCalled();
    w.cleanup();
  });

  it.each([
    { state: running({ transfer: 'pull', phase: 'planning' }), folder: 'coco8', title: 'Copying coco8 to this computer', line: 'Working out what needs to be copied…' },
    { state: running({ transfer: 'pull', phase: 'planning' }), title: 'Copying to this computer', line: 'Working out what needs to be copied…' },
    { state: running({ transfer: 'push', phase: 'planning' }), title: 'Sending your changes', line: 'Checking the shared folder…' },
    { state: running({ transfer: 'refresh', phase: 'copying' }), title: 'Bringing in changes', line: 'Copying new images…' },
    { state: running({ transfer: 'push', phase: 'merging' }), title: 'Sending your changes', line: 'Comparing your work with the shared folder…' },
    { state: running({ transfer: 'push', phase: 'publishing' }), title: 'Sending your changes', line: 'Publishing to the shared folder…' },
    { state: running({ transfer: 'refresh', phase: 'publishing' }), title: 'Bringing in changes', line: 'Updating your local copy…' },
    { state: running({ transfer: 'pull', phase: 'copyingMasks' }), title: 'Copying to this computer', line: 'Copying masks…' },
    {
      state: { kind: 'cancelled', transfer: 'pull', filesDone: 1200, filesTotal: 3400 } as TransferState,
      title: 'Copying to this computer',
      line: 'Stopped after 1,200 of 3,400 files. Nothing was lost — resuming continues from where it stopped rather than starting again.',
    },
    {
      state: { kind: 'cancelled', transfer: 'push', filesDone: 0, filesTotal: 0 } as TransferState,
      title: 'Sending your changes',
      line: 'Stopped. Nothing was sent, and your work is still saved on this computer.',
    },
    {
      state: { kind: 'cancelled', transfer: 'refresh', filesDone: 0, filesTotal: 0 } as TransferState,
      title: 'Bringing in changes',
      line: 'Stopped. Nothing was brought in, and your local copy is unchanged.',
    },
  ])('$title: $line', ({ state, folder, title, line }) => {
    show(state, { folder }).cleanup();
    expect(host.querySelector('h2')!.textContent).toBe(title);
    expect(host.querySelector('[data-testid="transfer-phase"]')!.textContent).toBe(line);
  });

  it('counts files with the size and, after a second, the speed; the path as text', async () => {
    const w = show(running({ filesDone: 3, filesTotal: 10, bytesCopied: 3072, currentPath: 'images/<b>x</b>.jpg' }));
    const count = () => host.querySelector('[data-testid="transfer-count"]')!.textContent;
    expect(count()).toBe('3 of 10 files · about 3.0 KB');
    await advance(1000);
    expect(count()).toBe('3 of 10 files · about 3.0 KB · 3.0 KB/s');
    const path = host.querySelector('[data-testid="transfer-path"]')!;
    expect(path.textContent).toBe('images/<b>x</b>.jpg');
    expect(path.querySelector('b')).toBeNull();
    w.cleanup();
  });

  it('after a stop offers "Resume" and "Not now" where resuming is given, else "Close"; focus follows', () => {
    const stopped: TransferState = { kind: 'cancelled', transfer: 'pull', filesDone: 1, filesTotal: 2 };
    const onResume = vi.fn();
    let w = show(stopped, { onResume });
    expect(buttons().map((b) => b.textContent)).toEqual(['Resume', 'Not now']);
    expect(document.activeElement?.textContent).toBe('Resume');
    expect(host.querySelector('[role="progressbar"]')).toBeNull();
    act(() => buttons()[0]!.click());
    expect(onResume).toHaveBeenCalled();
    w.cleanup();
    render(null, host);
    w = show(stopped);
    expect(buttons().map((b) => b.textContent)).toEqual(['Close']);
    act(() => buttons()[0]!.click());
    expect(w.onClose).toHaveBeenCalled();
    w.cleanup();
  });

  it('moves focus to the stop button when the kind changes', () => {
    show({ kind: 'cancelling', transfer: 'push', jobId: 'j' }).cleanup();
    show(running({ phase: 'copying' })).cleanup();
    expect(document.activeElement?.textContent).toBe('Stop sending');
  });
});

describe('sizes', () => {
  it.each([
    [0, 'an unknown amount', '0 B'],
    [500, 'about 500 bytes', '500 B'],
    [1536, 'about 1.5 KB', '1.5 KB'],
    [10240, 'about 10 KB', '10 KB'],
  ])('%d bytes: window %s, list %s', (bytes, window, list) => {
    expect(sizeText(bytes, 'en-US')).toBe(window);
    expect(formatSize(bytes)).toBe(list);
  });
});
