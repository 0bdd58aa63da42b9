// Brush strokes from press to answer: sampling, the pending stroke and its send timer,
// continuation, the clean-up before sending, and the automatic conversion of painted masks.
import { errorCode } from '../../../bridge/ipc';
import type { Annotation, ApplyResult, Point } from '../../../bridge/types';
import { cleanStroke, continueDistance, extendStroke, kAutoConvertDelayMs, kStrokeSendDelayMs } from './brush';
import type { BrushOutput, ConvertKind, EditorBinding, EditorState } from './editor-state';
import type { NodataProbe } from './nodata';
import { kStrokePaintedNothingCode, kTexts } from './texts';

export type StrokeTarget = { kind: 'new'; classId: number } | { kind: 'mask'; annotationId: string };

export interface Stroke {
  target: StrokeTarget;
  erase: boolean;
  radius: number;
  points: Point[];
}

/** What the pipeline asks of the editor it serves (the editor store). */
export interface BrushHost {
  getState(): EditorState;
  readonly current: EditorBinding | null;
  /** Moves each time an image is shown or the editor closes: an older answer is dropped. */
  readonly token: number;
  readonly brushOutput: BrushOutput;
  emitOverlay(): void;
  /** What a stroke starting here paints, or the notice why it cannot start. */
  strokeTarget(p: Point): StrokeTarget | string;
  showNotice(text: string): void;
  showError(error: unknown): void;
  nodata(): NodataProbe | null;
  send(operation: Record<string, unknown>): Promise<ApplyResult>;
  take(result: ApplyResult): void;
  select(ids: readonly string[]): void;
  selected(): Annotation | null;
  annotation(id: string): Annotation | undefined;
  convert(id: string, kind: ConvertKind): Promise<void>;
}

export class BrushPipeline {
  /** The stroke under the pointer. */
  live: Stroke | null = null;
  /** A finished stroke waiting for its send timer. */
  pending: Stroke | null = null;
  private sendTimer: ReturnType<typeof setTimeout> | undefined;
  private convertTimer: ReturnType<typeof setTimeout> | undefined;
  private convertId: string | null = null;
  /** Masks painted in this editor since the image was shown. */
  readonly painted = new Set<string>();

  constructor(private readonly store: BrushHost) {}

  press(p: Point): void {
    this.cancelConversion();
    const { erase, radius } = this.store.getState();
    const pending = this.pending;
    if (pending) {
      const last = pending.points[pending.points.length - 1]!;
      if (pending.erase === erase && Math.hypot(p.x - last.x, p.y - last.y) <= continueDistance(radius)) {
        clearTimeout(this.sendTimer);
        this.pending = null;
        extendStroke(pending.points, p);
        this.live = pending;
        this.store.emitOverlay();
        return;
      }
      this.sendPending();
    }
    const target = this.store.strokeTarget(p);
    if (typeof target === 'string') {
      this.store.showNotice(target);
      return;
    }
    this.live = { target, erase, radius, points: [p] };
    this.store.emitOverlay();
  }

  move(p: Point): void {
    if (!this.live) return;
    extendStroke(this.live.points, p);
    this.store.emitOverlay();
  }

  release(): void {
    if (!this.live) return;
    this.pending = this.live;
    this.live = null;
    clearTimeout(this.sendTimer);
    this.sendTimer = setTimeout(() => this.sendPending(), kStrokeSendDelayMs);
    this.store.emitOverlay();
  }

  /** A cancelled pointer or a window losing focus: the stroke being drawn goes at once. */
  interrupt(): void {
    if (!this.live) return;
    this.pending = this.live;
    this.live = null;
    this.sendPending();
  }

  /** The stroke being drawn or waiting goes now. */
  private flush(): void {
    this.interrupt();
    this.sendPending();
  }

  /** Enter: the pending stroke goes now and the painted mask is converted. */
  confirm(): void {
    this.flush();
    this.convertNow();
  }

  /** Escape: a stroke in progress is dropped unsent. Answers whether there was one. */
  discard(): boolean {
    if (!this.live && !this.pending) return false;
    clearTimeout(this.sendTimer);
    this.live = null;
    this.pending = null;
    this.cancelConversion();
    this.store.emitOverlay();
    return true;
  }

  /** Switching away from the brush. */
  leaveTool(): void {
    this.flush();
    this.convertNow();
  }

  /** Another image or no editor: the stroke goes now, its answer is not shown. */
  leave(): void {
    this.flush();
    this.convertNow();
    this.painted.clear();
  }

  forget(id: string): void {
    this.painted.delete(id);
    if (this.convertId === id) this.cancelConversion();
  }

  sendPending(): void {
    clearTimeout(this.sendTimer);
    const stroke = this.pending;
    this.pending = null;
    if (!stroke) return;
    this.store.emitOverlay();
    const state = this.store.getState();
    const binding = this.store.current;
    if (!binding || !state.view) return;
    const verdict = cleanStroke(stroke.points, stroke.radius, state.view, {
      erase: stroke.erase,
      autoClean: state.autoClean,
      nodata: state.autoClean && !stroke.erase ? this.store.nodata() : null,
    });
    if ('reason' in verdict) {
      this.store.showNotice(verdict.reason === 'nodata' ? kTexts.strokeOnNodata : kTexts.strokeOutside);
      return;
    }
    const points = verdict.points.map((p) => [p.x, p.y]);
    const operation =
      stroke.target.kind === 'new'
        ? { type: 'createMaskWithStroke', imageId: binding.imageId, classId: stroke.target.classId, points, radius: stroke.radius }
        : { type: 'paintMask', annotationId: stroke.target.annotationId, points, radius: stroke.radius, erase: stroke.erase };
    const token = this.store.token;
    this.store.send(operation).then(
      (result) => {
        if (token !== this.store.token) return;
        this.store.take(result);
        const id = result.annotation?.id;
        if (!id) return;
        if (stroke.target.kind === 'new') this.store.select([id]);
        if (result.paintedPixels === 0) {
          this.store.showNotice(stroke.erase ? kTexts.eraserBlank : kTexts.strokeOutside);
        } else if (result.maskIsEmpty) {
          this.store.showNotice(kTexts.maskEmpty);
          this.painted.delete(id);
        } else {
          this.painted.add(id);
          if (this.store.brushOutput !== 'mask') this.scheduleConversion(id);
        }
      },
      (error: unknown) => {
        if (token !== this.store.token) return;
        if (errorCode(error) === kStrokePaintedNothingCode) this.store.showNotice(kTexts.strokeOutside);
        else this.store.showError(error);
      },
    );
  }

  private scheduleConversion(id: string): void {
    clearTimeout(this.convertTimer);
    this.convertId = id;
    this.convertTimer = setTimeout(() => this.convertNow(), kAutoConvertDelayMs);
  }

  private cancelConversion(): void {
    clearTimeout(this.convertTimer);
    this.convertId = null;
  }

  /** Converts the painted mask the timer names, else the selected one, to the brush output. */
  private convertNow(): void {
    const named = this.convertId;
    this.cancelConversion();
    const output = this.store.brushOutput;
    if (output === 'mask') return;
    const id = named ?? this.store.selected()?.id ?? null;
    if (!id || !this.painted.has(id)) return;
    if (this.store.annotation(id)?.geometry.type !== 'mask') return;
    this.painted.delete(id);
    void this.store.convert(id, output);
  }
}
