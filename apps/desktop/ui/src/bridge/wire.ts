// The one place that knows how the page talks to the native host.
//
// Command call: window.webkit.messageHandlers.kestrova.postMessage({id, cmd, args})
//   returns a Promise that the host resolves with a JSON text:
//     {"ok": <answer>}                                  on success
//     {"error": {"code", "message", "correlationId"}}   on failure
//   The host may also reject the Promise (unknown command, unreadable message).
// Event: the host calls window.__kestrova.emit(name, payload), payload the event's JSON value
//   written as a script literal, or that value's JSON text (a text that is not JSON stays a text).

export const kMessageHandlerName = 'kestrova';
export const kEventGlobalName = '__kestrova';

export interface NativeRequest {
  id: number;
  cmd: string;
  args: Record<string, unknown>;
}

export interface EventRecord<P = unknown> {
  event: string;
  id: number;
  payload: P;
}

export type EventCallback = (record: EventRecord) => void;

/** What the bridge needs of the host; tests put a fake in its place. */
export interface Transport {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, callback: EventCallback): Promise<number>;
  unlisten(event: string, id: number): void;
}

interface ScriptMessageHandler {
  postMessage(message: unknown): Promise<unknown>;
}

interface WebKitWindow {
  webkit?: { messageHandlers?: Record<string, ScriptMessageHandler | undefined> };
  [kEventGlobalName]?: { emit(name: string, payload: unknown): void };
}

export class MalformedReplyError extends Error {
  constructor(detail: string) {
    super(`malformed reply from the native side: ${detail}`);
    this.name = 'MalformedReplyError';
  }
}

/** Turns the host's reply into the answer, or throws the native error value unchanged. */
export function decodeReply(raw: unknown): unknown {
  let reply: unknown = raw;
  if (typeof raw === 'string') {
    try {
      reply = JSON.parse(raw);
    } catch {
      throw new MalformedReplyError('not JSON');
    }
  }
  if (typeof reply !== 'object' || reply === null) throw new MalformedReplyError('not an object');
  if ('ok' in reply) return (reply as { ok: unknown }).ok;
  if ('error' in reply) throw (reply as { error: unknown }).error;
  throw new MalformedReplyError('neither "ok" nor "error"');
}

function parsePayload(payload: unknown): unknown {
  if (typeof payload !== 'string') return payload;
  try {
    return JSON.parse(payload);
  } catch {
    return payload;
  }
}

/** Local registry of event callbacks fed by the host's emit calls. */
export class EventHub {
  private nextId = 1;
  private readonly callbacks = new Map<string, Map<number, EventCallback>>();

  add(event: string, callback: EventCallback): number {
    const id = this.nextId++;
    let byId = this.callbacks.get(event);
    if (!byId) {
      byId = new Map();
      this.callbacks.set(event, byId);
    }
    byId.set(id, callback);
    return id;
  }

  remove(event: string, id: number): void {
    const byId = this.callbacks.get(event);
    if (!byId) return;
    byId.delete(id);
    if (byId.size === 0) this.callbacks.delete(event);
  }

  emit(event: string, rawPayload: unknown): void {
    const byId = this.callbacks.get(event);
    if (!byId) return;
    const payload = parsePayload(rawPayload);
    // Copy first: a callback may unlisten while we iterate.
    for (const [id, callback] of [...byId]) {
      try {
        callback({ event, id, payload });
      } catch (err) {
        console.error(`handler of event ${event} failed`, err);
      }
    }
  }
}

export function createWebKitTransport(win: Window = window): Transport {
  const w = win as unknown as WebKitWindow;
  const hub = new EventHub();
  w[kEventGlobalName] = { emit: (name, payload) => hub.emit(name, payload) };
  let nextRequestId = 1;
  return {
    async invoke(cmd, args) {
      const handler = w.webkit?.messageHandlers?.[kMessageHandlerName];
      if (!handler) throw new Error('the native bridge is not available');
      const message: NativeRequest = { id: nextRequestId++, cmd, args };
      return decodeReply(await handler.postMessage(message));
    },
    listen(event, callback) {
      return Promise.resolve(hub.add(event, callback));
    },
    unlisten(event, id) {
      hub.remove(event, id);
    },
  };
}

let transport: Transport | null = null;

export function getTransport(): Transport {
  transport ??= createWebKitTransport();
  return transport;
}

/** For tests and for hosts that bridge differently. */
export function setTransport(next: Transport | null): void {
  transport = next;
}
