// What the image browser keeps while a project is open, shared by the filmstrip, the review
// tab, the bulk bar and the key actions, so that hiding the filmstrip loses nothing.
import { useEffect, useState } from 'preact/hooks';
import type { ImageReviewState } from '../../bridge/types';
import { ListWindow, type WindowState } from './list-window';

export const listWindow = new ListWindow();

/** An image to select once a load shows where it is (a next match beyond the window). */
export const followUp = { imageId: null as string | null };

export interface BulkOffer {
  text: string;
  /** What an undo puts back; empty when there is nothing to undo. */
  before: ImageReviewState[];
}

type Listener = () => void;

/** A value with listeners, for the browser's few shared facts. */
export class Shared<T> {
  private readonly listeners = new Set<Listener>();
  constructor(public value: T) {}
  set(value: T): void {
    this.value = value;
    for (const listener of [...this.listeners]) listener();
  }
  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }
}

export const bulkOffer = new Shared<BulkOffer | null>(null);
/** The cell clicked last, where a Shift range starts. */
export const markAnchor = { imageId: null as string | null };

export function useShared<T>(shared: Shared<T>): T {
  const [, setTick] = useState(0);
  useEffect(() => shared.subscribe(() => setTick((n) => n + 1)), [shared]);
  return shared.value;
}

export function useListWindow(window: ListWindow = listWindow): WindowState {
  const [state, setState] = useState(window.state);
  useEffect(() => {
    setState(window.state);
    return window.subscribe(() => setState(window.state));
  }, [window]);
  return state;
}

/** Forgets what belonged to the closed project. */
export function resetBrowserStore(): void {
  followUp.imageId = null;
  markAnchor.imageId = null;
  bulkOffer.set(null);
}
