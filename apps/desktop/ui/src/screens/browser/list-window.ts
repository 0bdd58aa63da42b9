// The loaded stretch of the filtered image list: loads, reloads, extensions at both ends and
// jumps. Overlapping work is told apart by a generation number.
import { imagesLocate, type LocateRequest } from '../../bridge/commands/images';
import { listImages } from '../../bridge/images';
import { errorMessage } from '../../bridge/ipc';
import { isCancellation } from '../../bridge/request-cache';
import type { ImageFilters, ImagePage, ImageSummary, LocateResult } from '../../bridge/types';
import { disappearedBelowOffset, jumpWindowStart, kPageSize, reloadPlan } from './model';

export interface WindowState {
  images: ImageSummary[];
  /** Position of images[0] in the whole list, from 0. */
  start: number;
  nextCursor: string | null;
  total: number;
  loading: boolean;
  loadingMore: boolean;
  error: string | null;
  /** Changes when the window is replaced rather than extended. */
  epoch: number;
  /** Changes after every completed load, extension or jump. */
  loaded: number;
  /** Images put in front by the latest extension; `seq` tells one shift from the next. */
  prepended: { count: number; seq: number };
  /** The image a jump that replaced the window lands on. */
  landing: { imageId: string; index: number; loaded: number } | null;
}

export const kEmptyWindow: WindowState = {
  images: [],
  start: 0,
  nextCursor: null,
  total: 0,
  loading: false,
  loadingMore: false,
  error: null,
  epoch: 0,
  loaded: 0,
  prepended: { count: 0, seq: 0 },
  landing: null,
};

export type JumpTarget = { imageId: string } | { position: number } | { edge: 'first' | 'last' };

export interface WindowSources {
  list: (
    cursor: string | undefined,
    limit: number | undefined,
    filters: ImageFilters | undefined,
    options: { offset?: number; projectionScope?: string; signal?: AbortSignal },
  ) => Promise<ImagePage<ImageSummary>>;
  locate: (request: LocateRequest) => Promise<LocateResult | null>;
}

const kDefaultSources: WindowSources = { list: listImages, locate: imagesLocate };

export class ListWindow {
  state: WindowState = kEmptyWindow;
  private readonly listeners = new Set<() => void>();
  private generation = 0;
  private controller: AbortController | null = null;
  private projectId: string | null = null;
  private filters: ImageFilters | undefined = undefined;
  private key: string | null = null;
  private readonly extending = { start: false, end: false };

  constructor(private readonly sources: WindowSources = kDefaultSources) {}

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private publish(patch: Partial<WindowState>): void {
    this.state = { ...this.state, ...patch };
    for (const listener of [...this.listeners]) listener();
  }

  get currentFilters(): ImageFilters | undefined {
    return this.filters;
  }

  /** Loads for the project and filters; the same ones again reload the current window. */
  async load(projectId: string | null, filters: ImageFilters | undefined): Promise<void> {
    this.controller?.abort();
    this.controller = null;
    const generation = ++this.generation;
    const key = projectId === null ? null : `${projectId}\u0000${JSON.stringify(filters ?? null)}`;
    const changed = key !== this.key;
    this.key = key;
    this.projectId = projectId;
    this.filters = filters;
    if (projectId === null) {
      this.publish({ ...kEmptyWindow, epoch: this.state.epoch + 1, loaded: this.state.loaded });
      return;
    }
    const { offset, limit } = reloadPlan(changed, this.state.start, this.state.images.length);
    if (changed) {
      this.publish({ ...kEmptyWindow, epoch: this.state.epoch, loaded: this.state.loaded, loading: true, prepended: this.state.prepended });
    } else if (this.state.images.length === 0) {
      this.publish({ loading: true });
    }
    const controller = new AbortController();
    this.controller = controller;
    const options = { projectionScope: projectId, signal: controller.signal };
    try {
      let page = await this.sources.list(undefined, limit, filters, { ...options, offset });
      let start = offset;
      const again = disappearedBelowOffset(page.items.length, page.total, offset);
      if (again !== null) {
        start = again;
        page = await this.sources.list(undefined, kPageSize, filters, { ...options, offset: again });
      }
      if (generation !== this.generation) return;
      this.controller = null;
      this.replaceWindow(page, start, changed || start !== this.state.start, () => null);
    } catch (error) {
      if (generation !== this.generation || isCancellation(error)) return;
      this.controller = null;
      this.publish({ loading: false, error: errorMessage(error) });
    }
  }

  /** Loads the next or the previous stretch and joins it to the window. */
  async extend(edge: 'start' | 'end'): Promise<void> {
    const { state } = this;
    if (this.extending[edge] || this.projectId === null) return;
    if (edge === 'end' ? state.nextCursor === null : state.start === 0) return;
    const generation = this.generation;
    this.extending[edge] = true;
    this.publish({ loadingMore: true });
    try {
      const options = { projectionScope: this.projectId };
      if (edge === 'end') {
        const page = await this.sources.list(state.nextCursor ?? undefined, kPageSize, this.filters, options);
        if (generation !== this.generation) return;
        const have = new Set(this.state.images.map((image) => image.id));
        this.publish({
          images: [...this.state.images, ...page.items.filter((image) => !have.has(image.id))],
          nextCursor: page.nextCursor,
          total: page.total,
          loaded: this.state.loaded + 1,
        });
      } else {
        const count = Math.min(kPageSize, state.start);
        const offset = state.start - count;
        const page = await this.sources.list(undefined, count, this.filters, { ...options, offset });
        if (generation !== this.generation) return;
        const have = new Set(this.state.images.map((image) => image.id));
        const fresh = page.items.filter((image) => !have.has(image.id));
        this.publish({
          images: [...fresh, ...this.state.images],
          start: Math.max(0, this.state.start - fresh.length),
          total: page.total,
          loaded: this.state.loaded + 1,
          prepended: { count: fresh.length, seq: this.state.prepended.seq + 1 },
        });
      }
    } catch (error) {
      if (generation === this.generation && !isCancellation(error)) this.publish({ error: errorMessage(error) });
    } finally {
      this.extending[edge] = false;
      if (generation === this.generation) this.publish({ loadingMore: this.extending.start || this.extending.end });
    }
  }

  /**
   * Finds an image, a position or an edge in the filtered list. Inside the window it answers
   * where; otherwise it loads the window around it, which lands on it (`landing`).
   */
  async jump(target: JumpTarget): Promise<{ imageId: string; index: number; replaced: boolean } | null> {
    if (this.projectId === null) return null;
    const generation = this.generation;
    const projectId = this.projectId;
    const filters = this.filters;
    try {
      const found = await this.sources.locate({ ...(filters ? { filters } : {}), ...target });
      if (generation !== this.generation || found === null) return null;
      const index = found.position - 1 - this.state.start;
      if (index >= 0 && index < this.state.images.length && this.state.images[index]?.id === found.id) {
        return { imageId: found.id, index, replaced: false };
      }
      const start = jumpWindowStart(found.position, found.total);
      const page = await this.sources.list(undefined, kPageSize, filters, { offset: start, projectionScope: projectId });
      if (generation !== this.generation) return null;
      const replacedGeneration = ++this.generation;
      this.controller?.abort();
      this.controller = null;
      const at = page.items.findIndex((image) => image.id === found.id);
      const landingIndex = at >= 0 ? at : Math.max(0, Math.min(found.position - 1 - start, page.items.length - 1));
      this.replaceWindow(page, start, true, (loaded) =>
        page.items.length > 0 ? { imageId: page.items[landingIndex]!.id, index: landingIndex, loaded } : null,
      );
      const landed = page.items[landingIndex]?.id;
      return replacedGeneration === this.generation && landed ? { imageId: landed, index: landingIndex, replaced: true } : null;
    } catch (error) {
      if (generation === this.generation && !isCancellation(error)) this.publish({ error: errorMessage(error) });
      throw error;
    }
  }

  private replaceWindow(
    page: ImagePage<ImageSummary>,
    start: number,
    newEpoch: boolean,
    landing: (loaded: number) => WindowState['landing'],
  ): void {
    const loaded = this.state.loaded + 1;
    this.publish({
      images: page.items,
      start,
      nextCursor: page.nextCursor,
      total: page.total,
      loading: false,
      error: null,
      epoch: newEpoch ? this.state.epoch + 1 : this.state.epoch,
      loaded,
      landing: landing(loaded),
    });
  }

  /** Reads the current window again, as after a failure. */
  retry(): Promise<void> {
    return this.load(this.projectId, this.filters);
  }
}
