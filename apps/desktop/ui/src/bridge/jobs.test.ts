import { afterEach, describe, expect, it, vi } from 'vitest';
import { DecodedImageStore } from './decoded-images';
import { deferred, FakeTransport, flush } from './fake-transport';
import { IpcError } from './ipc';
import { commitWorkspace, importIntoOpenProject, openFolderAndWait, runSyncJob } from './jobs';
import type { ImageView } from './types';
import { setTransport } from './wire';

afterEach(() => {
  setTransport(null);
  vi.useRealTimers();
});

const summary = { projectId: 'prj_1', datasetRoot: '/data/a' };

describe('openFolderAndWait', () => {
  const cases: { name: string; events: object[]; outcome: { summary?: object; error?: string } }[] = [
    {
      name: 'answers the summary of alreadyOpen',
      events: [{ type: 'progress', phase: 'scan' }, { type: 'indexReady', projectionRevision: 3 }, { type: 'openCompleted', result: { kind: 'alreadyOpen', summary } }],
      outcome: { summary },
    },
    {
      name: 'fails when the folder needs setup',
      events: [{ type: 'openCompleted', result: { kind: 'needsSetup', candidates: [] } }],
      outcome: { error: 'that folder no longer opens as a project on its own' },
    },
    {
      name: 'fails with the message of a failed job',
      events: [{ type: 'failed', error: { code: 'project.local_copy_damaged', message: 'damaged', correlationId: 'c' } }],
      outcome: { error: 'damaged' },
    },
    { name: 'fails when cancelled', events: [{ type: 'cancelled' }], outcome: { error: 'opening was cancelled' } },
  ];

  for (const c of cases) {
    it(c.name, async () => {
      const fake = new FakeTransport().install();
      const started = deferred<string>();
      fake.on('project_open_start', () => started.promise);
      const result = openFolderAndWait('/data/a').then(
        (s) => ({ summary: s }),
        (e: Error) => ({ error: e.message }),
      );
      await flush();
      // Events before the job id is known are held, other jobs' events ignored.
      fake.emit('project-job', { ...c.events[0], jobId: 'other' });
      fake.emit('project-job', { ...c.events[0], jobId: 'job1' });
      started.resolve('job1');
      await flush();
      for (const event of c.events.slice(1)) fake.emit('project-job', { ...event, jobId: 'job1' });
      expect(await result).toEqual(c.outcome);
      expect(fake.callsOf('project_open_start')).toEqual([{ cmd: 'project_open_start', args: { path: '/data/a' } }]);
      expect(fake.hub['callbacks'].size).toBe(0);
    });
  }

  it('passes a failure of the start command on and unsubscribes', async () => {
    const fake = new FakeTransport().install();
    fake.on('project_open_start', () => {
      throw { code: 'work.queue_full', message: 'full', correlationId: 'c' };
    });
    await expect(openFolderAndWait('/x')).rejects.toMatchObject({ name: 'IpcError', code: 'work.queue_full' });
    expect(fake.hub['callbacks'].size).toBe(0);
  });
});

describe('runSyncJob', () => {
  it('passes every event of its job and ends at the final one', async () => {
    const fake = new FakeTransport().on('sync_push', () => 'job7').install();
    const seen: string[] = [];
    const pending = runSyncJob(() => fake.invoke('sync_push', {}) as Promise<string>, (e) => seen.push(e.type));
    await flush();
    fake.emit('sync-job', { type: 'progress', jobId: 'job7' });
    fake.emit('sync-job', { type: 'pushed', jobId: 'job6', outcome: {} });
    fake.emit('sync-job', { type: 'pushed', jobId: 'job7', outcome: { wasFastForward: true } });
    fake.emit('sync-job', { type: 'progress', jobId: 'job7' });
    const { jobId, final } = await pending;
    expect(jobId).toBe('job7');
    expect(final).toMatchObject({ type: 'pushed', outcome: { wasFastForward: true } });
    expect(seen).toEqual(['progress', 'pushed']);
  });
});

describe('importIntoOpenProject', () => {
  it('reports the progress of its own job and unsubscribes after a failure', async () => {
    const fake = new FakeTransport().install();
    const answer = deferred<unknown>();
    fake.on('project_import_into_open', () => answer.promise);
    const seen: number[] = [];
    const request = { path: '/d', format: 'yolo_detection', imagesPath: 'images' };
    const pending = importIntoOpenProject(request, 'u1', (e) => seen.push(e.done));
    await flush();
    fake.emit('import-progress', { jobId: 'u1', phase: 'import', done: 3, total: 9 });
    fake.emit('import-progress', { jobId: 'u2', phase: 'import', done: 4, total: 9 });
    answer.reject({ code: 'import.failed', message: 'bad', correlationId: 'c' });
    await expect(pending).rejects.toBeInstanceOf(IpcError);
    expect(seen).toEqual([3]);
    expect(fake.callsOf('project_import_into_open')[0]?.args).toEqual({ request, jobId: 'u1' });
    expect(fake.hub['callbacks'].size).toBe(0);
  });
});

describe('commitWorkspace', () => {
  const busy = { code: 'sync.in_progress', message: 'a sync is running', correlationId: 'c' };

  it('retries while a sync runs and answers after about three seconds', async () => {
    vi.useFakeTimers();
    let attempts = 0;
    new FakeTransport()
      .on('workspace_commit', () => {
        attempts++;
        if (attempts <= 3) throw busy;
        return { state: 'committed', conflictedImageIds: [] };
      })
      .install();
    const started = Date.now();
    const pending = commitWorkspace();
    await vi.advanceTimersByTimeAsync(3000);
    await expect(pending).resolves.toEqual({ state: 'committed', conflictedImageIds: [] });
    expect(attempts).toBe(4);
    expect(Date.now() - started).toBe(3000);
  });

  it('raises any other failure at once', async () => {
    const fake = new FakeTransport()
      .on('workspace_commit', () => {
        throw { code: 'workspace.commit_failed', message: 'disk full', correlationId: 'c' };
      })
      .install();
    await expect(commitWorkspace()).rejects.toMatchObject({ code: 'workspace.commit_failed' });
    expect(fake.callsOf('workspace_commit')).toHaveLength(1);
  });

  it('gives up after the deadline', async () => {
    vi.useFakeTimers();
    new FakeTransport()
      .on('workspace_commit', () => {
        throw busy;
      })
      .install();
    const pending = commitWorkspace().catch((e: unknown) => e);
    await vi.advanceTimersByTimeAsync(601000);
    expect(await pending).toMatchObject({ code: 'sync.in_progress' });
  });
});

describe('decoded-image prefetch', () => {
  const view = (kind: 'direct' | 'tiled', width = 10, height = 10): ImageView =>
    ({ width, height, source: { kind, asset: { url: `kestrova-asset://localhost/${kind}` } } }) as ImageView;

  it('decodes only the first four direct images', async () => {
    const decode = vi.fn(async (url: string) => url);
    const store = new DecodedImageStore(async (id) => view(id === 'b' ? 'tiled' : 'direct'), decode);
    await store.prefetch(['a', 'b', 'c', 'd', 'e', 'f']);
    expect([...store.entries.keys()]).toEqual(['a', 'c', 'd']);
    expect(decode).toHaveBeenCalledTimes(3);
    expect(store.totalBytes).toBe(3 * 400);
  });

  it('drops images no longer wanted and evicts the oldest beyond the budget', async () => {
    const store = new DecodedImageStore(async () => view('direct'), async () => ({}), 1000);
    await store.prefetch(['a']);
    await store.prefetch(['a', 'b']);
    await store.prefetch(['a', 'b', 'c']);
    expect([...store.entries.keys()]).toEqual(['b', 'c']);
    expect(store.totalBytes).toBe(800);
    await store.prefetch(['c']);
    expect([...store.entries.keys()]).toEqual(['c']);
    expect(store.totalBytes).toBe(400);
  });

  it('skips failures and ignores decodes that finish after a clear', async () => {
    const late = deferred<unknown>();
    const store = new DecodedImageStore(
      async (id) => {
        if (id === 'bad') throw new Error('no view');
        return view('direct');
      },
      () => late.promise,
    );
    const pending = store.prefetch(['bad', 'a']);
    await flush();
    store.clear();
    late.resolve({});
    await pending;
    expect(store.entries.size).toBe(0);
    expect(store.totalBytes).toBe(0);
  });
});
