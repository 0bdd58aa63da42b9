// A scriptable stand-in for the native host, for tests.
import { EventHub, setTransport, type Transport } from './wire';

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

export class FakeTransport implements Transport {
  readonly calls: Call[] = [];
  readonly hub = new EventHub();
  private readonly handlers = new Map<string, (args: Record<string, unknown>) => unknown>();

  /** The handler's value answers the call; a thrown value becomes the native failure. */
  on(cmd: string, handler: (args: Record<string, unknown>) => unknown): this {
    this.handlers.set(cmd, handler);
    return this;
  }

  async invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ cmd, args });
    const handler = this.handlers.get(cmd);
    if (!handler) throw new Error(`no command named ${cmd}`);
    return await handler(args);
  }

  listen(event: string, callback: Parameters<Transport['listen']>[1]): Promise<number> {
    return Promise.resolve(this.hub.add(event, callback));
  }

  unlisten(event: string, id: number): void {
    this.hub.remove(event, id);
  }

  emit(event: string, payload: unknown): void {
    this.hub.emit(event, JSON.stringify(payload));
  }

  callsOf(cmd: string): Call[] {
    return this.calls.filter((call) => call.cmd === cmd);
  }

  install(): this {
    setTransport(this);
    return this;
  }
}

/** A promise with its resolve and reject exposed. */
export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export const flush = () => new Promise<void>((resolve) => setTimeout(resolve, 0));
