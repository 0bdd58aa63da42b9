// The window's one copy of the open project's review sets.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { reviewSetsList, reviewSetsReload } from '../bridge/commands/review-sets';
import { errorMessage } from '../bridge/ipc';
import type { ReviewSets } from '../bridge/types';
import type { Loadable } from './loadable';

export const kEmptyReviewSets: ReviewSets = { schemaVersion: 1, revision: 0, sets: [] };
export const kLoadFailedPrefix = 'Could not read the review sets: ';

export interface ReviewSetReads {
  list: () => Promise<ReviewSets>;
  reload: () => Promise<ReviewSets>;
}

const kNativeReads: ReviewSetReads = { list: reviewSetsList, reload: reviewSetsReload };

/**
 * Holds the sets of the open project. One load runs at a time and a second request joins it;
 * answers for an earlier project, or that were started before the last adopted change, are
 * dropped. The value stays null until the first answer for the project arrives.
 */
export class ReviewSetStore {
  private state: Loadable<ReviewSets> = { value: null, error: null, loading: false };
  private generation = 0;
  private adoptions = 0;
  private pending: Promise<void> | null = null;
  private readonly listeners = new Set<() => void>();

  constructor(
    private readonly reads: ReviewSetReads = kNativeReads,
    private readonly onLoadFailed: (text: string) => void = () => {},
  ) {}

  get snapshot(): Loadable<ReviewSets> {
    return this.state;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  /** The open project changed: with one, its sets are listed; without, the store is emptied. */
  projectChanged(open: boolean): Promise<void> {
    this.generation += 1;
    this.pending = null;
    if (!open) {
      this.set({ value: kEmptyReviewSets, error: null, loading: false });
      return Promise.resolve();
    }
    this.set({ value: null, error: null, loading: false });
    return this.load('list');
  }

  /** Reads the file again; an answer at the held revision keeps the held object. */
  reload(): Promise<void> {
    return this.load('reload');
  }

  /** The sets a change answered replace the held ones, without asking again. */
  adopt(sets: ReviewSets): void {
    this.adoptions += 1;
    this.set({ ...this.state, value: sets, error: null });
  }

  private load(kind: 'list' | 'reload'): Promise<void> {
    if (this.pending) return this.pending;
    const generation = this.generation;
    const adoptions = this.adoptions;
    const current = () => generation === this.generation;
    this.set({ ...this.state, loading: true });
    const read = kind === 'list' ? this.reads.list : this.reads.reload;
    const pending = read().then(
      (answer) => {
        if (!current()) return;
        if (adoptions !== this.adoptions) return this.set({ ...this.state, loading: false });
        const held = this.state.value;
        const value = kind === 'reload' && held && held.revision === answer.revision ? held : answer;
        this.set({ value, error: null, loading: false });
      },
      (failure: unknown) => {
        if (!current()) return;
        const message = errorMessage(failure);
        this.set({ value: kEmptyReviewSets, error: message, loading: false });
        this.onLoadFailed(kLoadFailedPrefix + message);
      },
    );
    const settled = pending.finally(() => {
      if (this.pending === settled) this.pending = null;
    });
    this.pending = settled;
    return settled;
  }

  private set(state: Loadable<ReviewSets>): void {
    this.state = state;
    for (const listener of this.listeners) listener();
  }
}

/** The store as the shell uses it: listed when the project opens, reloaded when the counter moves. */
export function useReviewSetStore(projectId: string | null, dataCounter: number, notify: (text: string) => void) {
  const notifyRef = useRef(notify);
  notifyRef.current = notify;
  const store = useMemo(() => new ReviewSetStore(kNativeReads, (text) => notifyRef.current(text)), []);
  const [snapshot, setSnapshot] = useState(store.snapshot);
  useEffect(() => store.subscribe(() => setSnapshot(store.snapshot)), [store]);
  const seen = useRef<{ projectId: string | null; counter: number } | null>(null);
  useEffect(() => {
    const previous = seen.current;
    seen.current = { projectId, counter: dataCounter };
    if (!previous || previous.projectId !== projectId) void store.projectChanged(projectId !== null);
    else if (previous.counter !== dataCounter && projectId !== null) void store.reload();
  }, [store, projectId, dataCounter]);
  return { snapshot, store };
}
