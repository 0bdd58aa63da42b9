// The Smart select tool of the editor: the prompts of the image on screen, its preparation,
// the predictions and their candidates, and keeping the shown one as a polygon.
import { onSegmenterJob, subscribeForLifetime } from '../../bridge/events';
import { segmenterPredict, segmenterPrepareImage } from '../../bridge/commands/segmenter';
import { errorCode, errorMessage } from '../../bridge/ipc';
import type { ImageView, Point, SegmenterJobEvent } from '../../bridge/types';
import { readPreference, writePreference } from '../../state/preferences';
import type { EditorStore } from '../editor/model/store';
import { forgetJobLater, HeldJobEvents, readAheadJobs } from './read-ahead-jobs';
import {
  addPrompt,
  cycle,
  freshSelection,
  hasPrompt,
  promptKey,
  removePointNear,
  shownCandidate,
  takeAnswer,
  type SmartSelection,
} from './selection';
import { simplifiedPoints, simplifyRing } from './simplify';
import { kPreparingPrefix, kSmartTexts } from './texts';

export const kNotPreparedCode = 'segmenter.not_prepared';
/** While the image is being prepared the prediction is asked again this often. */
export const kRetryMs = 250;
export const kMinCoarseness = 0.5;
export const kMaxCoarseness = 20;
export const kCoarsenessStep = 0.5;

export function clampCoarseness(value: number): number {
  if (!Number.isFinite(value)) return 2;
  const stepped = Math.round(value / kCoarsenessStep) * kCoarsenessStep;
  return Math.min(kMaxCoarseness, Math.max(kMinCoarseness, stepped));
}

/** Smart Select decodes the file itself: only a PNG or JPEG shown directly, with native RGB. */
export const eligibleView = (view: ImageView | null) => view?.source.kind === 'direct' && view.source.nativeRgb;

type Listener = () => void;

export class SmartTool {
  selection: SmartSelection | null = null;
  status: string | null = null;
  coarseness = clampCoarseness(readPreference('smartCoarseness'));
  private readonly listeners = new Set<Listener>();
  private serial = 0;
  private lastSent: string | null = null;
  /** Jobs this tool's own preparation answered: theirs are never taken for the read-ahead's. */
  private readonly ownJobs = new Set<string>();
  private chosen = false;
  private imageId: string | null = null;
  private prepared: string | null = null;
  private retryTimer: ReturnType<typeof setTimeout> | undefined;
  private retryKey: string | null = null;

  constructor(private readonly editor: EditorStore) {}

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private changed(): void {
    this.scheduleRetry();
    this.listeners.forEach((l) => l());
  }

  /** While the editor is open: follows its image and tool, and the segmenter's job events. */
  attach(): () => void {
    const unsubscribe = this.editor.subscribe(() => this.follow());
    const events = new HeldJobEvents<SegmenterJobEvent>(
      (jobId) => this.ownJobs.has(jobId) || readAheadJobs.has(jobId),
      (event) => this.onEvent(event),
    );
    const unlisten = subscribeForLifetime(onSegmenterJob<SegmenterJobEvent>((event) => events.deliver(event)));
    this.follow();
    return () => {
      unsubscribe();
      unlisten();
      events.close();
      this.reset(null);
      this.chosen = false;
      this.imageId = null;
    };
  }

  private get view(): ImageView | null {
    const { view, imageId } = this.editor.getState();
    return view && view.imageId === imageId ? view : null;
  }

  get eligible(): boolean {
    return eligibleView(this.view);
  }

  /** Leaving the tool or changing the image starts afresh; choosing it prepares the image. */
  private follow(): void {
    const state = this.editor.getState();
    const chosen = state.tool === 'smart';
    const imageId = state.imageId;
    if (chosen !== this.chosen || imageId !== this.imageId) {
      this.chosen = chosen;
      this.imageId = imageId;
      this.prepared = null;
      this.reset(chosen && imageId ? imageId : null);
    }
    if (!chosen || !imageId || !this.view || this.prepared === imageId) return;
    this.prepared = imageId;
    if (this.eligible) void this.prepare(imageId, true);
    else this.changed();
  }

  private reset(imageId: string | null): void {
    this.serial++;
    this.lastSent = null;
    this.selection = imageId ? freshSelection(imageId) : null;
    this.status = null;
    this.changed();
  }

  private async prepare(imageId: string, showFailure: boolean): Promise<void> {
    // The job's events held meanwhile come after the status this answer sets.
    const answered = readAheadJobs.asking();
    try {
      const jobId = await segmenterPrepareImage(imageId, 'active');
      if (jobId !== null) this.ownJobs.add(jobId);
      if (this.selection?.imageId !== imageId || jobId === null) return;
      this.setStatus(kSmartTexts.preparing);
    } catch (error) {
      if (showFailure && this.selection?.imageId === imageId) this.setStatus(errorMessage(error));
    } finally {
      answered();
    }
  }

  private setStatus(status: string | null): void {
    if (status === this.status) return;
    this.status = status;
    this.changed();
  }

  private fromReadAhead(jobId: string): boolean {
    return readAheadJobs.has(jobId) && !this.ownJobs.has(jobId);
  }

  private onEvent(event: SegmenterJobEvent): void {
    const ignored = this.fromReadAhead(event.jobId);
    if (event.type === 'imageReady' || event.type === 'cancelled' || event.type === 'failed' || event.type === 'modelReady' || event.type === 'datasetReady') {
      this.ownJobs.delete(event.jobId);
      forgetJobLater(event.jobId);
    }
    if (!this.chosen) return;
    switch (event.type) {
      case 'progress':
        if (event.phase === 'encode' && !ignored) this.setStatus(kSmartTexts.preparing);
        return;
      case 'imageReady': {
        const s = this.selection;
        if (!s || event.imageId !== s.imageId) return;
        if (this.status?.startsWith(kPreparingPrefix)) this.setStatus(null);
        if (hasPrompt(s) && s.candidates.length === 0) this.predict(true);
        return;
      }
      case 'failed':
        if (!ignored) this.setStatus(event.error.message);
        return;
      default:
        return;
    }
  }

  // ---- prompts --------------------------------------------------------------------------------

  private update(next: SmartSelection): void {
    this.selection = next;
    this.changed();
    this.predict(false);
  }

  /** A press and its release in image pixels; `exclude` is Alt. */
  prompt(press: Point, release: Point, exclude: boolean): void {
    if (!this.selection) return;
    this.update(addPrompt(this.selection, press, release, exclude));
  }

  /** A right-click at a screen position removes the prompt point under it. */
  removeNear(screen: Point, toScreen: (p: Point) => Point): void {
    const s = this.selection;
    if (!s) return;
    const next = removePointNear(s, screen, toScreen);
    if (next === s) return;
    if (!hasPrompt(next)) {
      this.serial++;
      this.lastSent = null;
    }
    this.update(next);
  }

  private predict(force: boolean): void {
    const s = this.selection;
    if (!s || !hasPrompt(s)) return;
    const key = promptKey(s);
    if (!force && key === this.lastSent) return;
    this.lastSent = key;
    const serial = ++this.serial;
    if (!s.pending) this.selection = { ...s, pending: true };
    this.changed();
    segmenterPredict(s.imageId, s.points, s.boxPrompt).then(
      (answer) => {
        if (serial !== this.serial || !this.selection) return;
        this.selection = takeAnswer(this.selection, answer);
        this.status = null;
        this.changed();
      },
      (error: unknown) => {
        if (serial !== this.serial || !this.selection) return;
        this.selection = { ...this.selection, pending: false };
        if (errorCode(error) === kNotPreparedCode) {
          void this.prepare(this.selection.imageId, false);
          this.status = kSmartTexts.preparing;
        } else {
          this.status = errorMessage(error);
        }
        this.changed();
      },
    );
  }

  /** Asks again every 250 ms while the image is prepared and the prompt has no candidates. */
  private scheduleRetry(): void {
    const s = this.selection;
    const waiting = this.chosen && !!s && hasPrompt(s) && s.candidates.length === 0 && !!this.status?.startsWith(kPreparingPrefix);
    const key = waiting ? `${promptKey(s!)}|${this.status}` : null;
    if (key === this.retryKey) return;
    this.retryKey = key;
    clearTimeout(this.retryTimer);
    this.retryTimer = undefined;
    if (!key) return;
    const tick = () => {
      this.retryTimer = setTimeout(() => {
        if (this.retryKey !== key) return;
        tick();
        this.predict(true);
      }, kRetryMs);
    };
    tick();
  }

  // ---- candidates -----------------------------------------------------------------------------

  cycle(step: 1 | -1): void {
    if (!this.selection) return;
    const next = cycle(this.selection, step);
    if (next === this.selection) return;
    this.selection = next;
    this.changed();
  }

  /** The shown candidate's ring as drawn: simplified at the outline coarseness. */
  shownRing(): readonly Point[] | null {
    const candidate = this.selection ? shownCandidate(this.selection) : null;
    return candidate ? simplifyRing(candidate.ring, this.coarseness) : null;
  }

  setCoarseness(value: number): void {
    const next = clampCoarseness(value);
    if (next === this.coarseness) return;
    this.coarseness = next;
    writePreference('smartCoarseness', next);
    this.changed();
  }

  /** What a press on the image says when the tool cannot work on it, else null. */
  refusal(): string | null {
    return this.view && !this.eligible ? kSmartTexts.cannotRead : null;
  }

  /** The status line: the status, or "Finding the object…" while a prediction is awaited. */
  statusLine(): string | null {
    if (this.chosen && this.imageId && this.view && !this.eligible) return kSmartTexts.unavailableImage;
    return this.status ?? (this.selection?.pending ? kSmartTexts.finding : null);
  }

  /** Enter or "Keep": the shown candidate becomes a polygon of the active class. */
  async keep(): Promise<void> {
    const s = this.selection;
    if (!s || !this.chosen) return;
    const candidate = shownCandidate(s);
    const ring = candidate ? simplifiedPoints(candidate.ring, this.coarseness) : [];
    if (ring.length < 3) {
      this.setStatus(candidate ? kSmartTexts.tooSmall : kSmartTexts.noSelection);
      return;
    }
    const created = await this.editor.createShape({ type: 'polygon', rings: [[...ring]] }, false);
    // A refused create keeps the prompt and its candidates, so that Enter can try again.
    if (created && this.selection?.imageId === s.imageId) this.reset(s.imageId);
  }

  /** Escape with a prompt, or "Clear". Answers whether there was a prompt to clear. */
  clear(): boolean {
    const s = this.selection;
    if (!s || !hasPrompt(s)) {
      if (this.status) this.setStatus(null);
      return false;
    }
    this.reset(s.imageId);
    return true;
  }
}
