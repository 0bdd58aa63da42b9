// Local storage that never throws: unreadable storage reads as empty, failed writes are dropped.

export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

let override: KeyValueStore | null | undefined;

function store(): KeyValueStore | null {
  if (override !== undefined) return override;
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export function readText(key: string): string | null {
  try {
    return store()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeText(key: string, value: string): void {
  try {
    store()?.setItem(key, value);
  } catch {
    // Preferences are a convenience: a full or disabled storage only forgets them.
  }
}

/** For tests: a fake store, null for "storage disabled", undefined for the real one. */
export function setKeyValueStore(next: KeyValueStore | null | undefined): void {
  override = next;
}
