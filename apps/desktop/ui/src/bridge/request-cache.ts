// Shares answers of native reads between screens: one call per key in flight, optional time to
// live, and a revision guard that refuses answers older than one already accepted.

export const kStaleProjectionMessage = 'A newer project projection is already active';
export const kRequestCancelledMessage = 'Request cancelled';

/** Answers from the open project's memory (after its local index was dropped) are always current. */
const kMemoryRevision = 0;
const isCurrent = (revision: number, floor: number) => revision === kMemoryRevision || revision >= floor;

export class StaleProjectionError extends Error {
  constructor() {
    super(kStaleProjectionMessage);
    this.name = 'StaleProjectionError';
  }
}

export function cancellationError(): Error {
  const error = new Error(kRequestCancelledMessage);
  error.name = 'AbortError';
  return error;
}

export function isCancellation(value: unknown): boolean {
  return value instanceof Error && value.name === 'AbortError';
}

export interface FetchOptions<T> {
  revisionOf?: (value: T) => number;
  revisionScope?: string;
  ttlMs?: number;
  signal?: AbortSignal;
}

interface CacheEntry {
  value: unknown;
  expiresAt: number;
}

export class RequestCache {
  readonly inFlight = new Map<string, Promise<unknown>>();
  readonly cache = new Map<string, CacheEntry>();
  readonly revisions = new Map<string, number>();

  fetch<T>(key: string, loader: () => Promise<T>, options: FetchOptions<T> = {}): Promise<T> {
    const { revisionOf, revisionScope, ttlMs = 0, signal } = options;
    const hit = this.cache.get(key);
    if (hit) {
      if (hit.expiresAt > Date.now()) {
        const value = hit.value as T;
        const floor = revisionScope !== undefined ? this.revisionOfScope(revisionScope) : 0;
        if (!revisionOf || isCurrent(revisionOf(value), floor)) return waitFor(Promise.resolve(value), signal);
      }
      this.cache.delete(key);
    }

    let pending = this.inFlight.get(key) as Promise<T> | undefined;
    if (!pending) {
      const call: Promise<T> = loader().then((answer) => {
        if (revisionScope !== undefined && revisionOf) {
          const revision = revisionOf(answer);
          if (!isCurrent(revision, this.revisionOfScope(revisionScope))) throw new StaleProjectionError();
          if (revision !== kMemoryRevision) this.revisions.set(revisionScope, revision);
        }
        // An answer to a call that was invalidated meanwhile is handed to its callers only.
        if (ttlMs > 0 && this.inFlight.get(key) === call) {
          this.cache.set(key, { value: answer, expiresAt: Date.now() + ttlMs });
        }
        return answer;
      });
      const clear = () => {
        if (this.inFlight.get(key) === call) this.inFlight.delete(key);
      };
      call.then(clear, clear);
      this.inFlight.set(key, call);
      pending = call;
    }
    return waitFor(pending, signal);
  }

  /** Forgets cached answers and in-flight calls whose key begins with the prefix. */
  invalidate(prefix: string): void {
    for (const key of [...this.cache.keys()]) if (key.startsWith(prefix)) this.cache.delete(key);
    for (const key of [...this.inFlight.keys()]) if (key.startsWith(prefix)) this.inFlight.delete(key);
  }

  /** The next answer of any revision is accepted for this scope. */
  clearScope(scope: string): void {
    this.revisions.delete(scope);
  }

  private revisionOfScope(scope: string): number {
    return this.revisions.get(scope) ?? 0;
  }
}

/** Ends only this caller's wait when the signal fires; the shared call goes on. */
function waitFor<T>(pending: Promise<T>, signal?: AbortSignal): Promise<T> {
  if (!signal) return pending;
  if (signal.aborted) {
    pending.catch(() => {});
    return Promise.reject(cancellationError());
  }
  return new Promise<T>((resolve, reject) => {
    const onAbort = () => reject(cancellationError());
    signal.addEventListener('abort', onAbort, { once: true });
    pending.then(
      (value) => {
        signal.removeEventListener('abort', onAbort);
        resolve(value);
      },
      (error: unknown) => {
        signal.removeEventListener('abort', onAbort);
        reject(error);
      },
    );
  });
}

export const requestCache = new RequestCache();
