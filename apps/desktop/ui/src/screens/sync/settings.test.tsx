import { render, type ComponentType } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, FakeTransport } from '../../bridge/fake-transport';
import type { MirrorStorageEntry, ProjectSummary } from '../../bridge/types';
import { setTransport } from '../../bridge/wire';
import { ShellContext, type ShellApi } from '../../shell/shell-context';
import { kOpenCopyReason, LocalCopiesList } from './LocalCopiesList';
import { modeReason, type ModeInputs } from './mode';
import { SyncModeSelector } from './SyncModeSelector';

let host: HTMLElement;
let fake: FakeTransport;
let shell: ShellApi;

const entry = (id: string, change: Partial<MirrorStorageEntry> = {}): MirrorStorageEntry => ({
  projectId: id,
  remoteRoot: `/mnt/share/${id}`,
  localRoot: `/home/me/mirrors/${id}/dataset`,
  pullState: 'complete',
  sizeBytes: 1536,
  unsentImageCount: 0,
  safeToRemove: false,
  ...change,
});

const advance = (ms = 0) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
const buttons = () => [...host.querySelectorAll('button')];
const click = async (label: string, nth = 0) => {
  const found = buttons().filter((b) => b.textContent === label)[nth];
  if (!found) throw new Error(`no button "${label}"`);
  act(() => found.click());
  await advance();
};
const text = () => host.textContent ?? '';

function show(
  Component: ComponentType,
  project: Partial<ProjectSummary> | null = { projectId: 'prj_open', syncMode: 'direct' },
  data: { reachable?: boolean | null; unsentCount?: number } = {},
) {
  shell = {
    project: project ? ({ datasetRoot: '/mnt/share/open', ...project } as ProjectSummary) : null,
    state: { syncTransfer: null, conflictedImageIds: [], dialogs: { settings: true } },
    data: { reachable: null, unsentCount: 0, ...data },
    closeDialog: vi.fn(),
    showToast: vi.fn(),
    setSyncTransfer: vi.fn(),
    projectOpened: vi.fn(),
    projectClosed: vi.fn(),
    replaceProject: vi.fn(),
    raise: vi.fn(),
  } as unknown as ShellApi;
  act(() =>
    render(
      <ShellContext.Provider value={shell}>
        <Component />
      </ShellContext.Provider>,
      host,
    ),
  );
}

beforeEach(() => {
  vi.useFakeTimers();
  fake = new FakeTransport().install();
  host = document.createElement('div');
  document.body.appendChild(host);
});
afterEach(() => {
  render(null, host);
  host.remove();
  setTransport(null);
  vi.useRealTimers();
});

describe('the local-copies list', () => {
  it.each([
    ['without copies', () => ({ totalBytes: 0, mirrors: [] })],
    [
      'on a failed summary',
      () => {
        throw { code: 'mirror.summary_failed', message: 'x', correlationId: 'c' };
      },
    ],
  ])('is hidden %s', async (_, answer) => {
    fake.on('mirror_storage_summary', answer);
    show(LocalCopiesList);
    await advance();
    expect(host.querySelector('[data-testid="local-copies"]')).toBeNull();
  });

  it('lists each copy with its facts, sizes in its own form, and the budget', async () => {
    fake.on('mirror_storage_summary', () => ({
      totalBytes: 10240,
      budgetBytes: 500,
      mirrors: [
        entry('a', { lastPushAt: '2026-12-01T10:00:00Z', safeToRemove: true }),
        entry('b', { sizeBytes: 500 }),
        entry('c', { pullState: 'inProgress', remoteRoot: '/mnt/<b>share</b>/c' }),
      ],
    }));
    show(LocalCopiesList);
    await advance();
    expect(host.querySelector('.local-copies-lead')!.textContent).toBe(
      '10 KB total. Deleting a copy does not touch the shared folder. Budget: 500 B.',
    );
    const rows = [...host.querySelectorAll('[data-testid="local-copy-row"]')].map((r) => r.textContent);
    expect(rows[0]).toContain(`Last sent ${new Date('2026-12-01T10:00:00Z').toLocaleDateString()} · 1.5 KB`);
    expect(rows[0]).toContain('Safe to reclaim');
    expect(rows[1]).toContain('Never sent back · 500 B');
    expect(rows[2]).toContain('Download unfinished');
    expect(rows[2]).toContain('Resume');
    expect(host.querySelector('b')).toBeNull();
  });

  it('shows the open project\'s copy in use, its Delete disabled with the reason, however safe it is', async () => {
    fake.on('mirror_storage_summary', () => ({
      totalBytes: 3072,
      mirrors: [entry('prj_open', { safeToRemove: true }), entry('b', { safeToRemove: true })],
    }));
    show(LocalCopiesList);
    await advance();
    const [open, other] = [...host.querySelectorAll('[data-testid="local-copy-row"]')];
    expect(open!.textContent).toContain(`In use${kOpenCopyReason}`);
    expect(open!.textContent).not.toContain('Safe to reclaim');
    const remove = open!.querySelector('button')!;
    expect([remove.textContent, remove.disabled, remove.title]).toEqual(['Delete', true, kOpenCopyReason]);
    expect(other!.textContent).toContain('Safe to reclaim');
    expect(other!.querySelector('button')!.disabled).toBe(false);

    // From the start screen no project is open: the same copy may go.
    render(null, host);
    show(LocalCopiesList, null);
    await advance();
    expect(host.querySelector('[data-testid="local-copy-row"]')!.textContent).toContain('Safe to reclaim');
    expect(host.querySelector('[data-testid="local-copy-row"] button')!.hasAttribute('disabled')).toBe(false);
  });

  it('offers "Resume" only when opened from an open project', async () => {
    fake.on('mirror_storage_summary', () => ({ totalBytes: 1, mirrors: [entry('c', { pullState: 'inProgress' })] }));
    show(LocalCopiesList, null);
    await advance();
    expect(buttons().map((b) => b.textContent)).toEqual(['Delete']);
  });

  it('deletes a copy and reads the list again; a failure shows under the list', async () => {
    let mirrors = [entry('a'), entry('b')];
    fake.on('mirror_storage_summary', () => ({ totalBytes: 3072, mirrors }));
    fake.on('mirror_delete', (args) => {
      if (args.projectId === 'b') throw { code: 'mirror.delete_failed', message: 'folder busy', correlationId: 'c' };
      mirrors = mirrors.filter((m) => m.projectId !== args.projectId);
      return null;
    });
    show(LocalCopiesList);
    await advance();
    await click('Delete', 0);
    expect(text()).toContain('Delete this copy? Any saved changes that were never sent to the shared folder will be lost.');
    await click('Delete the copy');
    expect(fake.callsOf('mirror_delete').map((c) => c.args)).toEqual([{ projectId: 'a' }]);
    expect(host.querySelectorAll('[data-testid="local-copy-row"]')).toHaveLength(1);
    await click('Delete');
    await click('Delete the copy');
    expect(host.querySelector('.local-copies-error')!.textContent).toBe('folder busy');
    expect(text()).not.toContain('Delete this copy?');
  });

  it('one row at a time: a resume row closes a delete row; an answer for an earlier resume row is ignored', async () => {
    fake.on('mirror_storage_summary', () => ({
      totalBytes: 3072,
      mirrors: [entry('c', { pullState: 'inProgress' }), entry('d', { pullState: 'inProgress' })],
    }));
    const probes: Record<string, ReturnType<typeof deferred<unknown>>> = {};
    fake.on('sync_probe_remote', (args) => {
      probes[String(args.remoteRoot)] = deferred<unknown>();
      return probes[String(args.remoteRoot)]!.promise;
    });
    show(LocalCopiesList);
    await advance();
    await click('Delete', 0);
    expect(text()).toContain('Delete this copy?');
    await click('Resume', 0);
    expect(text()).not.toContain('Delete this copy?');
    const row = () => host.querySelector('[data-testid="resume-row"]')!.textContent;
    expect(row()).toContain('Resume downloading c? Files already copied are kept and skipped.');
    expect(row()).toContain('Saving to /home/me/mirrors/c/dataset · 1.5 KB copied so far · checking the shared folder…');
    await click('Resume', 1);
    probes['/mnt/share/c']!.resolve({ state: 'ready', estimatedBytes: 999999, imageCount: 1, remoteRoot: '/mnt/share/c' });
    await advance();
    expect(row()).toContain('Resume downloading d?');
    expect(row()).toContain('checking the shared folder…');
    probes['/mnt/share/d']!.resolve({ state: 'ready', estimatedBytes: 10240, imageCount: 1, remoteRoot: '/mnt/share/d' });
    await advance();
    expect(row()).toContain('1.5 KB copied so far, about 10 KB in total');
    await click('Delete', 1);
    expect(host.querySelector('[data-testid="resume-row"]')).toBeNull();
  });

  it('"Resume download" closes the settings and downloads through the window', async () => {
    fake.on('mirror_storage_summary', () => ({ totalBytes: 1, mirrors: [entry('c', { pullState: 'inProgress' })] }));
    fake.on('sync_probe_remote', () => ({ state: 'unreachable', estimatedBytes: 0, imageCount: 0, remoteRoot: '/mnt/share/c' }));
    fake.on('sync_pull_start', () => {
      fake.emit('sync-job', { type: 'completed', jobId: 'pull-1', localRoot: '/home/me/mirrors/c/dataset', filesCopied: 1, filesSkipped: 2, bytesCopied: 3 });
      return 'pull-1';
    });
    show(LocalCopiesList);
    await advance();
    await click('Resume');
    const row = host.querySelector('[data-testid="resume-row"]')!.textContent!;
    expect(row).toContain('1.5 KB copied so far');
    expect(row).not.toContain('in total');
    expect(row).not.toContain('checking');
    await click('Resume download');
    await advance();
    expect(shell.closeDialog).toHaveBeenCalledWith('settings');
    expect(fake.callsOf('sync_pull_start').map((c) => c.args)).toEqual([{ remoteRoot: '/mnt/share/c' }]);
    expect(shell.showToast).toHaveBeenCalledWith('The local copy finished downloading');
    expect(shell.projectOpened).not.toHaveBeenCalled();
  });
});

describe('the mode selector', () => {
  const base: ModeInputs = { mode: 'mirrored', busy: false, reachable: true, conflictCount: 0, unsentCount: 0 };
  it.each([
    [{ busy: true }, 'offline', 'A transfer is already running.'],
    [{ mode: 'direct' }, 'offline', 'Make a local copy first — there is nothing to work offline from.'],
    [{ mode: 'direct', reachable: false }, 'mirrored', 'The shared folder cannot be reached right now.'],
    [{ mode: 'offline', reachable: false }, 'mirrored', null],
    [{ mode: 'offline' }, 'direct', 'Switch to Local copy first, so the shared folder can be checked.'],
    [{ conflictCount: 1, unsentCount: 2 }, 'direct', 'Choose which version to keep first.'],
    [{ unsentCount: 1 }, 'direct', '1 change has not been sent yet. Send it first, so the shared folder has it.'],
    [{ unsentCount: 2 }, 'direct', '2 changes have not been sent yet. Send them first, so the shared folder has them.'],
    [{ reachable: false }, 'direct', 'The shared folder cannot be reached right now.'],
    [{}, 'direct', null],
    [{ busy: true }, 'mirrored', null],
  ])('%o, choosing %s: %s', (change, option, reason) =>
    expect(modeReason(option as ModeInputs['mode'], { ...base, ...(change as object) })).toBe(reason),
  );

  it('shows the current option’s text and lists the other options’ reasons, which never block', async () => {
    fake.on('sync_set_mode', () => 'offline');
    show(SyncModeSelector, { projectId: 'prj_c', syncMode: 'mirrored', remoteRoot: '/mnt/share/c' }, { unsentCount: 1, reachable: true });
    expect(host.querySelector('[data-testid="sync-mode-text"]')!.textContent).toBe(
      'Work on a copy on this computer at local speed, and choose when to send changes back.',
    );
    expect([...host.querySelectorAll('.sync-mode-reasons li')].map((li) => li.textContent)).toEqual([
      'Shared folder: 1 change has not been sent yet. Send it first, so the shared folder has it.',
    ]);
    await click('Shared folder');
    expect(fake.calls.map((c) => c.cmd)).toContain('sync_demote_to_direct');
  });

  it('to and from offline through sync_set_mode; a failure shows under the selector', async () => {
    fake.on('sync_set_mode', (args) => {
      if (args.mode === 'mirrored') throw { code: 'sync.mirror_write_failed', message: 'link unwritable', correlationId: 'c' };
      return 'offline';
    });
    show(SyncModeSelector, { projectId: 'prj_c', syncMode: 'mirrored', remoteRoot: '/mnt/share/c' });
    await click('Work offline');
    expect(shell.replaceProject).toHaveBeenCalledWith(expect.objectContaining({ syncMode: 'offline' }));
    expect(shell.showToast).toHaveBeenCalledWith('Working offline. The shared folder will not be contacted until you switch back.');
    show(SyncModeSelector, { projectId: 'prj_c', syncMode: 'offline', remoteRoot: '/mnt/share/c' });
    await click('Local copy');
    expect(host.querySelector('[data-testid="sync-mode-error"]')!.textContent).toBe('link unwritable');
  });

  it('one switch at a time', async () => {
    const answer = deferred<string>();
    fake.on('sync_set_mode', () => answer.promise);
    show(SyncModeSelector, { projectId: 'prj_c', syncMode: 'mirrored', remoteRoot: '/mnt/share/c' });
    await click('Work offline');
    await click('Shared folder');
    expect(fake.calls.map((c) => c.cmd)).toEqual(['sync_set_mode']);
    answer.resolve('offline');
    await advance();
  });

  it('making a local copy: a refused close tells why and nothing else happens', async () => {
    fake
      .on('presence_clear', () => null)
      .on('presence_heartbeat', () => null)
      .on('project_close', () => {
        throw { code: 'project.unsaved_edits', message: 'the project has uncommitted edits', correlationId: 'c' };
      });
    show(SyncModeSelector, { projectId: 'prj_c', syncMode: 'direct' });
    await click('Local copy');
    expect(host.querySelector('[data-testid="sync-mode-error"]')!.textContent).toBe(
      'the project has uncommitted edits — save your changes first, then make the local copy.',
    );
    expect(fake.callsOf('sync_pull_start')).toHaveLength(0);
  });

  it('making a local copy: closes, downloads the folder and opens the copy', async () => {
    fake
      .on('presence_clear', () => null)
      .on('project_close', () => null)
      .on('sync_pull_start', () => {
        fake.emit('sync-job', { type: 'completed', jobId: 'p', localRoot: '/home/me/mirrors/prj_c/dataset', filesCopied: 8, filesSkipped: 0, bytesCopied: 9 });
        return 'p';
      })
      .on('project_open_start', () => {
        fake.emit('project-job', { type: 'openCompleted', jobId: 'o', result: { kind: 'alreadyOpen', summary: { projectId: 'prj_c', syncMode: 'mirrored' } } });
        return 'o';
      });
    show(SyncModeSelector, { projectId: 'prj_c', syncMode: 'direct', datasetRoot: '/mnt/share/open' });
    await click('Local copy');
    await advance();
    expect(fake.callsOf('project_close').map((c) => c.args)).toEqual([{ discardEdits: false }]);
    expect(fake.callsOf('sync_pull_start').map((c) => c.args)).toEqual([{ remoteRoot: '/mnt/share/open' }]);
    expect(fake.callsOf('project_open_start').map((c) => c.args)).toEqual([{ path: '/home/me/mirrors/prj_c/dataset' }]);
    expect(shell.showToast).toHaveBeenCalledWith('Now working on a local copy. Send changes back when you are ready.');
  });

  it('switching to the shared folder opens the answered folder', async () => {
    fake.on('sync_demote_to_direct', () => ({ remoteRoot: '/mnt/share/c' })).on('project_open_start', () => {
      fake.emit('project-job', { type: 'openCompleted', jobId: 'o', result: { kind: 'alreadyOpen', summary: { projectId: 'prj_c', syncMode: 'direct' } } });
      return 'o';
    });
    show(SyncModeSelector, { projectId: 'prj_c', syncMode: 'mirrored', remoteRoot: '/mnt/share/c' });
    await click('Shared folder');
    await advance();
    expect(fake.callsOf('project_open_start').map((c) => c.args)).toEqual([{ path: '/mnt/share/c' }]);
    expect(shell.showToast).toHaveBeenCalledWith('Working directly in the shared folder. The local copy is kept; switch back to update it.');
  });
});
