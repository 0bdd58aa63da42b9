import { afterEach, describe, expect, it } from 'vitest';
import { listenEvent, onStorageJob, subscribeForLifetime } from './events';
import { FakeTransport, flush } from './fake-transport';
import { setTransport } from './wire';

afterEach(() => setTransport(null));

describe('event subscriptions', () => {
  it('a lifetime subscription ended before its confirmation unlistens once confirmed', async () => {
    const fake = new FakeTransport().install();
    const seen: unknown[] = [];
    const stop = subscribeForLifetime(listenEvent('export-job', (p) => seen.push(p)));
    stop();
    await flush();
    fake.emit('export-job', { jobId: 'j' });
    expect(seen).toEqual([]);
    expect(fake.hub['callbacks'].size).toBe(0);
  });

  it('the storage subscriber passes only its own job', async () => {
    const fake = new FakeTransport().install();
    const seen: string[] = [];
    const unlisten = await onStorageJob('s1', (p) => seen.push(p.jobId));
    fake.emit('storage-job', { jobId: 's2', type: 'progress' });
    fake.emit('storage-job', { jobId: 's1', type: 'progress' });
    unlisten();
    unlisten();
    fake.emit('storage-job', { jobId: 's1', type: 'completed' });
    expect(seen).toEqual(['s1']);
  });
});
