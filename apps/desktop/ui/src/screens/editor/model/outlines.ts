// Outlines of the image's masks, fetched once per annotation id and revision with a bounded
// number of calls in flight, so that thousands of masks do not flood the bridge.
import type { Annotation, Point } from '../../../bridge/types';

export const kOutlineCallsInFlight = 8;

export type OutlineFetcher = (annotationId: string) => Promise<unknown>;

interface Wanted {
  id: string;
  revision: number;
}

export class OutlineCache {
  private readonly outlines = new Map<string, { revision: number; points: Point[] }>();
  private queue: Wanted[] = [];
  private readonly inFlight = new Set<string>();
  private generation = 0;

  constructor(
    private readonly fetch: OutlineFetcher,
    private readonly onChange: () => void,
    private readonly limit = kOutlineCallsInFlight,
  ) {}

  /** The cached outline of the annotation at its current revision, or of an older one. */
  get(id: string): Point[] | null {
    return this.outlines.get(id)?.points ?? null;
  }

  /** An outline of at least three points for the annotation's current revision. */
  has(annotation: Annotation): boolean {
    const entry = this.outlines.get(annotation.id);
    return !!entry && entry.revision === annotation.revision && entry.points.length >= 3;
  }

  clear(): void {
    this.outlines.clear();
    this.queue = [];
    this.inFlight.clear();
    this.generation++;
  }

  /** Asks for every mask of the list whose id and revision are not cached yet. */
  request(annotations: readonly Annotation[]): void {
    const queued = new Set(this.queue.map((w) => `${w.id}:${w.revision}`));
    for (const a of annotations) {
      if (a.geometry.type !== 'mask') continue;
      const key = `${a.id}:${a.revision}`;
      if (this.outlines.get(a.id)?.revision === a.revision || this.inFlight.has(key) || queued.has(key)) continue;
      this.queue.push({ id: a.id, revision: a.revision });
      queued.add(key);
    }
    this.pump();
  }

  private pump(): void {
    while (this.inFlight.size < this.limit && this.queue.length > 0) {
      const wanted = this.queue.shift()!;
      const key = `${wanted.id}:${wanted.revision}`;
      const generation = this.generation;
      this.inFlight.add(key);
      this.fetch(wanted.id).then(
        (answer) => {
          if (generation !== this.generation) return;
          this.inFlight.delete(key);
          const current = this.outlines.get(wanted.id);
          if (!current || current.revision <= wanted.revision) {
            this.outlines.set(wanted.id, { revision: wanted.revision, points: toPoints(answer) });
            this.onChange();
          }
          this.pump();
        },
        () => {
          // A failed call leaves the mask without outline until the list changes again.
          if (generation !== this.generation) return;
          this.inFlight.delete(key);
          this.pump();
        },
      );
    }
  }

  get pending(): number {
    return this.queue.length + this.inFlight.size;
  }
}

function toPoints(answer: unknown): Point[] {
  if (!Array.isArray(answer)) return [];
  return answer.filter(
    (p): p is Point => typeof p === 'object' && p !== null && Number.isFinite((p as Point).x) && Number.isFinite((p as Point).y),
  );
}
