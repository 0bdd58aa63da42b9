// Which image is current as list windows load and the user steps through them.

export interface LoadedWindow {
  /** Ids of the loaded window, in list order. */
  ids: readonly string[];
  /** Position of ids[0] in the whole list, counting from 0. */
  start: number;
  /** Images in the whole list. */
  total: number;
}

export type Navigation =
  | { kind: 'none' }
  | { kind: 'select'; imageId: string | null }
  | { kind: 'jumpToImage'; imageId: string }
  /** Load a window around this position (counting from 1) and make it current. */
  | { kind: 'jumpToPosition'; position: number };

export function afterWindowLoad(
  window: LoadedWindow,
  current: string | null,
  pendingJump: string | null,
  lastSeenIndex: number,
): Navigation {
  if (pendingJump) return { kind: 'jumpToImage', imageId: pendingJump };
  if (current !== null && window.ids.includes(current)) return { kind: 'select', imageId: current };
  if (window.ids.length === 0) return { kind: 'select', imageId: null };
  const index = Math.min(Math.max(lastSeenIndex, 0), window.ids.length - 1);
  return { kind: 'select', imageId: window.ids[index] ?? null };
}

export function stepBy(window: LoadedWindow, current: string | null, delta: 1 | -1): Navigation {
  if (window.ids.length === 0) return { kind: 'none' };
  const index = current === null ? -1 : window.ids.indexOf(current);
  if (index < 0) return { kind: 'select', imageId: window.ids[0] ?? null };
  const neighbour = window.ids[index + delta];
  if (neighbour !== undefined) return { kind: 'select', imageId: neighbour };
  const position = window.start + index + delta + 1;
  if (position >= 1 && position <= window.total) return { kind: 'jumpToPosition', position };
  return { kind: 'none' };
}

export function jumpToEnd(window: LoadedWindow, end: 'first' | 'last'): Navigation {
  if (window.total === 0) return { kind: 'none' };
  return { kind: 'jumpToPosition', position: end === 'first' ? 1 : window.total };
}

/** Ids at most two places from the current one, nearest first. */
export function neighboursOf(ids: readonly string[], current: string | null): string[] {
  if (current === null) return [];
  const index = ids.indexOf(current);
  if (index < 0) return [];
  return [1, -1, 2, -2].map((offset) => ids[index + offset]).filter((id): id is string => id !== undefined);
}
