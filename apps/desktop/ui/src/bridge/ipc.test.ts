import { afterEach, describe, expect, it } from 'vitest';
import { FakeTransport } from './fake-transport';
import { callCommand, errorCode, errorMessage, IpcError, isErrorEnvelope } from './ipc';
import { imagesListIds } from './commands/images';
import { segmenterPredict } from './commands/segmenter';
import { auditListEvents } from './commands/sync';
import { createWebKitTransport, decodeReply, setTransport } from './wire';

afterEach(() => setTransport(null));

describe('error normalisation', () => {
  const cases: { name: string; failure: unknown; code: string; message: string; correlationId: string }[] = [
    {
      name: 'native envelope',
      failure: { code: 'images.no_project_open', message: 'no project is open', correlationId: '01J0000000000000000000000A' },
      code: 'images.no_project_open',
      message: 'no project is open',
      correlationId: '01J0000000000000000000000A',
    },
    {
      name: 'plain text',
      failure: 'unknown command images_frobnicate',
      code: 'ipc.unknown_error',
      message: 'unknown command images_frobnicate',
      correlationId: 'unknown',
    },
    {
      name: 'object without correlationId',
      failure: { code: 'x.y', message: 'half an envelope' },
      code: 'ipc.unknown_error',
      message: '[object Object]',
      correlationId: 'unknown',
    },
    {
      name: 'error object from the transport',
      failure: new TypeError('connection lost'),
      code: 'ipc.unknown_error',
      message: 'connection lost',
      correlationId: 'unknown',
    },
    {
      name: 'envelope with values of other types',
      failure: { code: 7, message: null, correlationId: false },
      code: '7',
      message: 'null',
      correlationId: 'false',
    },
  ];

  for (const c of cases) {
    it(c.name, async () => {
      new FakeTransport()
        .on('cmd', () => {
          throw c.failure;
        })
        .install();
      const error = await callCommand('cmd').catch((e: unknown) => e);
      expect(error).toBeInstanceOf(IpcError);
      expect(error).toMatchObject({ name: 'IpcError', code: c.code, message: c.message, correlationId: c.correlationId });
    });
  }

  it('envelope test needs all three keys and a non-null object', () => {
    expect(isErrorEnvelope({ code: 1, message: 2, correlationId: undefined })).toBe(true);
    expect(isErrorEnvelope({ code: 1, message: 2 })).toBe(false);
    expect(isErrorEnvelope(null)).toBe(false);
    expect(isErrorEnvelope('code message correlationId')).toBe(false);
  });

  it('errorMessage and errorCode read errors, envelopes and anything else', () => {
    const envelope = { code: 'a.b', message: 'm', correlationId: 'c' };
    expect(errorMessage(new IpcError('a.b', 'boom', 'c'))).toBe('boom');
    expect(errorMessage(envelope)).toBe('m');
    expect(errorMessage(42)).toBe('42');
    expect(errorCode(new IpcError('a.b', 'boom', 'c'))).toBe('a.b');
    expect(errorCode(envelope)).toBe('a.b');
    expect(errorCode(new Error('plain'))).toBeNull();
  });
});

describe('arguments', () => {
  it('sends an empty object without arguments and omits absent ones', async () => {
    const fake = new FakeTransport().on('app_get_health', () => ({})).on('images_list', () => ({})).install();
    await callCommand('app_get_health');
    await callCommand('images_list', { cursor: undefined, limit: 20, filters: undefined });
    expect(fake.calls).toEqual([
      { cmd: 'app_get_health', args: {} },
      { cmd: 'images_list', args: { limit: 20 } },
    ]);
  });

  it('sends explicit nulls where the native side expects them', async () => {
    const fake = new FakeTransport()
      .on('images_list_ids', () => [])
      .on('audit_list_events', () => [])
      .on('segmenter_predict', () => ({}))
      .install();
    await imagesListIds();
    await auditListEvents();
    await segmenterPredict('img_1', [], null);
    expect(fake.calls.map((c) => c.args)).toEqual([
      { filters: null },
      { imageId: null, limit: null },
      { imageId: 'img_1', points: [], boxPrompt: null },
    ]);
  });
});

describe('WebKit transport', () => {
  it('posts {id, cmd, args} and decodes the JSON reply', async () => {
    const posted: unknown[] = [];
    const replies = [JSON.stringify({ ok: { appVersion: '3.9.0' } }), JSON.stringify({ error: { code: 'a.b', message: 'no', correlationId: 'c1' } })];
    const win = {
      webkit: { messageHandlers: { kestrova: { postMessage: (m: unknown) => (posted.push(m), Promise.resolve(replies.shift())) } } },
    } as unknown as Window;
    setTransport(createWebKitTransport(win));
    await expect(callCommand('app_get_health')).resolves.toEqual({ appVersion: '3.9.0' });
    await expect(callCommand('recents_remove', { datasetRoot: '/d' })).rejects.toMatchObject({ code: 'a.b', correlationId: 'c1' });
    expect(posted).toEqual([
      { id: 1, cmd: 'app_get_health', args: {} },
      { id: 2, cmd: 'recents_remove', args: { datasetRoot: '/d' } },
    ]);
  });

  it('delivers events emitted through the global entry point', async () => {
    const win = {} as unknown as Window & { __kestrova: { emit(n: string, p: unknown): void } };
    const transport = createWebKitTransport(win);
    const seen: unknown[] = [];
    const id = await transport.listen('project-job', (record) => seen.push(record.payload));
    win.__kestrova.emit('project-job', '{"type":"cancelled","jobId":"j1"}');
    win.__kestrova.emit('sync-job', '{"type":"cancelled","jobId":"j1"}');
    win.__kestrova.emit('project-job', { type: 'failed', jobId: 'j1' });
    win.__kestrova.emit('project-job', 'plain text');
    transport.unlisten('project-job', id);
    win.__kestrova.emit('project-job', '{"type":"cancelled","jobId":"j2"}');
    expect(seen).toEqual([{ type: 'cancelled', jobId: 'j1' }, { type: 'failed', jobId: 'j1' }, 'plain text']);
  });

  it('fails as an unknown error without a host', async () => {
    setTransport(createWebKitTransport({} as Window));
    await expect(callCommand('app_get_health')).rejects.toMatchObject({ code: 'ipc.unknown_error', correlationId: 'unknown' });
  });

  it('rejects replies that are neither ok nor error', () => {
    expect(() => decodeReply('{"value":1}')).toThrow(/malformed reply/);
    expect(decodeReply({ ok: null })).toBeNull();
  });
});
