// Pointer, wheel and key input of the canvas, the view transform, and the drawing of the image,
// the cached shape layer and the overlay (selection handles, drafts, brush cursor).
import type { Annotation, Geometry, Point } from '../../../bridge/types';
import { isEditableTarget } from '../../shortcuts/dispatcher';
import { smartTool } from '../../smart-select/instance';
import { drawSmartSelection } from './smart-overlay';
import { hitsGeometry, keypointAt, translateGeometry } from '../model/geometry';
import { ShapeLayer } from '../model/layer';
import { classColors, drawKeypoints, shapePath, type Scene } from '../model/scene';
import type { EditorStore } from '../model/store';
import { fitView, kZoomStep, toImage, toScreen, wheelFactor, zoomAt, type ViewTransform } from '../model/view';
import { levelFor, type PyramidLevel } from './pyramid';
import { handleAt, handlesOf, kHandleRadius, moveVertex, resizeBox, resizeObb, rotateObb, type Handle } from './handles';

const kCloseDistance = 10;
const kTapDistance = 4;
const kHitSlackPx = 4;

type Gesture =
  | { kind: 'pan'; sx: number; sy: number; view: ViewTransform }
  | { kind: 'drag'; shape: 'box' | 'orientedBox'; from: Point; to: Point }
  | { kind: 'smartDrag'; from: Point; to: Point; exclude: boolean }
  | { kind: 'move'; id: string; from: Point; original: Geometry; preview: Geometry }
  | { kind: 'moveMask'; id: string; from: Point; offset: Point }
  | { kind: 'handle'; id: string; handle: Handle; original: Geometry; preview: Geometry }
  | { kind: 'keypoint'; id: string; index: number; pressed: Point; original: Geometry; preview: Geometry }
  | { kind: 'brush' };

export interface CanvasElements {
  surface: HTMLElement;
  image: HTMLImageElement;
  layer: HTMLCanvasElement;
  overlay: HTMLCanvasElement;
}

export class CanvasController {
  view: ViewTransform = { scale: 1, x: 0, y: 0 };
  viewport = { width: 0, height: 0 };
  private fitted = false;
  // Until the user zooms or pans this image, the view fits it again whenever the area changes size.
  private moved = false;
  private gesture: Gesture | null = null;
  private polygonDraft: Point[] = [];
  private pointer: Point | null = null;
  private hovered: string | null = null;
  private spaceHeld = false;
  private frame = 0;
  private layerTimer: ReturnType<typeof setTimeout> | undefined;
  private readonly layer: ShapeLayer;
  private readonly cleanups: (() => void)[] = [];
  private levels: PyramidLevel[] = [];
  private shownLevel: PyramidLevel | null = null;

  constructor(
    private readonly store: EditorStore,
    private readonly el: CanvasElements,
  ) {
    this.layer = new ShapeLayer(el.layer);
  }

  attach(): void {
    const { surface } = this.el;
    const on = <K extends keyof HTMLElementEventMap>(target: HTMLElement | Window, type: K, fn: (e: HTMLElementEventMap[K]) => void, options?: AddEventListenerOptions) => {
      target.addEventListener(type, fn as EventListener, options);
      this.cleanups.push(() => target.removeEventListener(type, fn as EventListener, options));
    };
    on(surface, 'pointerdown', (e) => this.onPointerDown(e));
    on(surface, 'pointermove', (e) => this.onPointerMove(e));
    on(surface, 'pointerup', (e) => this.onPointerUp(e));
    on(surface, 'pointercancel', () => this.onPointerCancel());
    on(surface, 'pointerleave', () => {
      this.pointer = null;
      this.setHovered(null);
      this.requestFrame();
    });
    on(surface, 'wheel', (e) => this.onWheel(e), { passive: false });
    on(surface, 'contextmenu', (e) => e.preventDefault());
    on(window, 'keydown', (e) => this.onKeyDown(e));
    on(window, 'keyup', (e) => this.onKeyUp(e));
    on(window, 'blur', () => {
      this.spaceHeld = false;
      this.store.brush.interrupt();
    });
    this.cleanups.push(this.store.subscribe(() => this.requestFrame(true)));
    this.cleanups.push(this.store.subscribeOverlay(() => this.requestFrame()));
    this.cleanups.push(smartTool.subscribe(() => this.requestFrame()));
    const resize = new ResizeObserver(() => this.measure());
    resize.observe(surface);
    this.cleanups.push(() => resize.disconnect());
    this.measure();
  }

  detach(): void {
    this.cleanups.splice(0).forEach((fn) => fn());
    cancelAnimationFrame(this.frame);
    clearTimeout(this.layerTimer);
  }

  /** Smaller copies of the shown picture for zoomed-out views; none for another picture. */
  setPyramid(levels: PyramidLevel[]): void {
    this.shownLevel?.canvas.remove();
    this.shownLevel = null;
    this.el.image.style.visibility = '';
    for (const level of levels) level.canvas.className = 'kvo-editor-image kvo-editor-image-level';
    this.levels = levels;
    this.setView(this.view);
  }

  /** A new image: the drafts go and the view fits once the size is known. */
  resetForImage(): void {
    this.gesture = null;
    this.polygonDraft = [];
    this.fitted = false;
    this.moved = false;
    this.layer.invalidate();
    this.requestFrame(true);
  }

  private measure(): void {
    const rect = this.el.surface.getBoundingClientRect();
    this.overlayDrawn = true;
    this.viewport = { width: rect.width, height: rect.height };
    const dpr = globalThis.devicePixelRatio || 1;
    this.el.overlay.width = Math.max(1, Math.round(rect.width * dpr));
    this.el.overlay.height = Math.max(1, Math.round(rect.height * dpr));
    this.el.overlay.style.width = `${rect.width}px`;
    this.el.overlay.style.height = `${rect.height}px`;
    if (!this.fitted || !this.moved) this.fit();
    this.requestFrame(true);
  }

  // ---- the view ------------------------------------------------------------------------------

  fit(): void {
    const image = this.store.getState().view;
    if (!image || this.viewport.width === 0) return;
    this.fitted = true;
    this.moved = false;
    this.setView(fitView(image.width, image.height, this.viewport.width, this.viewport.height));
  }

  zoomBy(factor: number): void {
    this.moveView(zoomAt(this.view, factor, this.viewport.width / 2, this.viewport.height / 2));
  }

  zoomIn(): void {
    this.zoomBy(kZoomStep);
  }

  zoomOut(): void {
    this.zoomBy(1 / kZoomStep);
  }

  /** A view the user chose: it stays until the next fit. */
  private moveView(view: ViewTransform): void {
    this.moved = true;
    this.setView(view);
  }

  setView(view: ViewTransform): void {
    this.view = view;
    const { surface, image } = this.el;
    surface.dataset.viewScale = String(view.scale);
    surface.dataset.viewX = String(view.x);
    surface.dataset.viewY = String(view.y);
    const level = levelFor(this.levels, view.scale, globalThis.devicePixelRatio || 1);
    if (level !== this.shownLevel) {
      this.shownLevel?.canvas.remove();
      if (level) image.after(level.canvas);
      image.style.visibility = level ? 'hidden' : '';
      this.shownLevel = level;
    }
    if (level) level.canvas.style.transform = `translate(${view.x}px, ${view.y}px) scale(${view.scale / level.scale})`;
    else image.style.transform = `translate(${view.x}px, ${view.y}px) scale(${view.scale})`;
    this.layer.place(view);
    this.requestFrame(true);
  }

  // ---- drawing -------------------------------------------------------------------------------

  private requestFrame(layerToo = false): void {
    if (layerToo) this.layerWanted = true;
    if (this.frame) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      this.draw();
    });
  }

  private layerWanted = true;

  private scene(): Scene {
    const state = this.store.getState();
    const project = this.store.project;
    const hidden = this.gesture && 'id' in this.gesture ? this.gesture.id : null;
    return {
      annotations: state.annotations,
      outlineOf: (id) => this.store.outlines.get(id),
      boundsOf: (id) => this.store.boundsOf(id),
      colorOf: classColors(project?.classes ?? []),
      selection: new Set(state.selection),
      hidden,
      edges: project?.poseSchema?.edges ?? [],
    };
  }

  private layerVersion(): string {
    const hidden = this.gesture && 'id' in this.gesture ? this.gesture.id : '';
    return `${this.store.token}:${this.store.getState().layerVersion}:${hidden}`;
  }

  private draw(): void {
    const state = this.store.getState();
    const image = state.view;
    if (image && !this.fitted) this.fit();
    if (image && this.layerWanted) {
      const version = this.layerVersion();
      const verdict = this.layer.isCurrent(version, this.view, this.viewport);
      if (verdict === 'uncovered') {
        this.renderLayer();
      } else if (verdict === 'stale') {
        // Zooming: the drawn layer is scaled until the view rests.
        clearTimeout(this.layerTimer);
        this.layerTimer = setTimeout(() => this.renderLayer(), 120);
      }
      this.layerWanted = false;
    }
    this.drawOverlay();
  }

  private renderLayer(): void {
    const image = this.store.getState().view;
    if (!image || this.viewport.width === 0) return;
    clearTimeout(this.layerTimer);
    this.layer.render(this.scene(), this.layerVersion(), this.view, this.viewport, image, (region) => this.store.shapesIn(region));
  }

  /** Whether the overlay has anything to show; an empty one is not cleared again. */
  private overlayWanted(): boolean {
    const state = this.store.getState();
    const brush = this.store.brush;
    return (
      !!this.hovered ||
      !!this.gesture ||
      state.selection.length === 1 ||
      this.polygonDraft.length > 0 ||
      !!brush.live ||
      !!brush.pending ||
      (state.tool === 'brush' && !!this.pointer) ||
      (state.tool === 'smart' && !!smartTool.selection && (smartTool.selection.points.length > 0 || !!smartTool.selection.boxPrompt))
    );
  }

  private overlayDrawn = true;

  private drawOverlay(): void {
    const canvas = this.el.overlay;
    const wanted = this.overlayWanted();
    if (!wanted && !this.overlayDrawn) return;
    this.overlayDrawn = wanted;
    // An empty overlay leaves the page: even a cleared canvas the size of the view costs the
    // compositor a full-view blend on every frame of a pan or zoom.
    canvas.style.display = wanted ? '' : 'none';
    const ctx = canvas.getContext('2d');
    if (!ctx) return;
    const dpr = globalThis.devicePixelRatio || 1;
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, canvas.width, canvas.height);
    const state = this.store.getState();
    if (!state.view || !wanted) return;
    const v = this.view;
    // Image coordinates, one screen pixel being 1 / scale.
    ctx.setTransform(v.scale * dpr, 0, 0, v.scale * dpr, v.x * dpr, v.y * dpr);
    const unit = 1 / v.scale;
    const colorOf = classColors(this.store.project?.classes ?? []);
    const outline = (a: Annotation) => this.store.outlines.get(a.id);
    const strokeShape = (geometry: Geometry, color: string, width: number, out: Point[] | null = null, dash = false) => {
      if (geometry.type === 'keypoints') {
        drawKeypoints(ctx, geometry, this.store.project?.poseSchema?.edges ?? [], color, unit * 1.3);
        return;
      }
      ctx.beginPath();
      shapePath(ctx, geometry, out);
      ctx.setLineDash(dash ? [6 * unit, 4 * unit] : []);
      ctx.strokeStyle = color;
      ctx.lineWidth = width * unit;
      ctx.stroke();
      ctx.setLineDash([]);
    };
    const hovered = this.hovered ? this.store.annotation(this.hovered) : undefined;
    if (hovered && !state.selection.includes(hovered.id)) strokeShape(hovered.geometry, colorOf(hovered.classId), 2.5, outline(hovered));

    const g = this.gesture;
    if (g?.kind === 'drag') {
      const x = Math.min(g.from.x, g.to.x);
      const y = Math.min(g.from.y, g.to.y);
      const color = colorOf(this.store.classForNew() ?? -1);
      strokeShape({ type: 'box', x, y, width: Math.abs(g.to.x - g.from.x), height: Math.abs(g.to.y - g.from.y) }, color, 2, null, true);
    } else if (g && (g.kind === 'move' || g.kind === 'handle' || g.kind === 'keypoint')) {
      const a = this.store.annotation(g.id);
      if (a) strokeShape(g.preview, colorOf(a.classId), 2.5);
    } else if (g?.kind === 'moveMask') {
      const a = this.store.annotation(g.id);
      const out = a ? outline(a) : null;
      if (a && out) strokeShape({ type: 'polygon', rings: [out.map((p) => ({ x: p.x + g.offset.x, y: p.y + g.offset.y }))] }, colorOf(a.classId), 2.5);
    }

    if (state.tool === 'smart') drawSmartSelection(ctx, smartTool, g?.kind === 'smartDrag' ? g : null, unit);

    const selected = this.store.selected();
    if (selected && (!g || g.kind === 'pan' || g.kind === 'brush')) this.drawHandles(ctx, selected, unit);

    if (this.polygonDraft.length > 0) {
      const draft = this.pointer ? [...this.polygonDraft, toImage(v, this.pointer.x, this.pointer.y)] : this.polygonDraft;
      ctx.beginPath();
      ctx.moveTo(draft[0]!.x, draft[0]!.y);
      for (const p of draft.slice(1)) ctx.lineTo(p.x, p.y);
      ctx.strokeStyle = colorOf(this.store.classForNew() ?? -1);
      ctx.lineWidth = 2 * unit;
      ctx.stroke();
      for (const p of this.polygonDraft) {
        ctx.beginPath();
        ctx.arc(p.x, p.y, 3.5 * unit, 0, Math.PI * 2);
        ctx.fillStyle = '#fff';
        ctx.fill();
        ctx.stroke();
      }
    }

    const brush = this.store.brush;
    for (const stroke of [brush.pending, brush.live]) {
      if (!stroke || stroke.points.length === 0) continue;
      ctx.beginPath();
      ctx.moveTo(stroke.points[0]!.x, stroke.points[0]!.y);
      for (const p of stroke.points) ctx.lineTo(p.x, p.y);
      if (stroke.points.length === 1) ctx.lineTo(stroke.points[0]!.x + 0.01, stroke.points[0]!.y);
      ctx.lineCap = 'round';
      ctx.lineJoin = 'round';
      ctx.lineWidth = stroke.radius * 2;
      ctx.strokeStyle = stroke.erase ? 'rgb(255 255 255 / 45%)' : 'rgb(79 138 139 / 45%)';
      ctx.stroke();
    }
    if (state.tool === 'brush' && this.pointer) {
      const p = toImage(v, this.pointer.x, this.pointer.y);
      ctx.beginPath();
      ctx.arc(p.x, p.y, state.radius, 0, Math.PI * 2);
      ctx.setLineDash(state.erase ? [4 * unit, 3 * unit] : []);
      ctx.strokeStyle = '#fff';
      ctx.lineWidth = 1.5 * unit;
      ctx.stroke();
      ctx.setLineDash([]);
    }
  }

  private drawHandles(ctx: CanvasRenderingContext2D, a: Annotation, unit: number): void {
    const state = this.store.getState();
    const v = this.view;
    ctx.save();
    const dpr = globalThis.devicePixelRatio || 1;
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    for (const h of handlesOf(a.geometry, v)) {
      if (h.kind === 'keypoint') continue;
      const chosen = h.kind === 'vertex' && state.selectedVertex?.annotationId === a.id && state.selectedVertex.ring === h.ring && state.selectedVertex.index === h.index;
      ctx.beginPath();
      if (h.kind === 'midpoint') ctx.arc(h.at.x, h.at.y, 3, 0, Math.PI * 2);
      else if (h.kind === 'obbRotate') ctx.arc(h.at.x, h.at.y, 5, 0, Math.PI * 2);
      else ctx.rect(h.at.x - 4, h.at.y - 4, 8, 8);
      ctx.fillStyle = chosen ? '#4f8a8b' : '#fff';
      ctx.fill();
      ctx.strokeStyle = '#1f2624';
      ctx.lineWidth = 1;
      ctx.stroke();
    }
    ctx.restore();
    void unit;
  }

  // ---- input ---------------------------------------------------------------------------------

  private local(e: { clientX: number; clientY: number }): Point {
    const rect = this.el.surface.getBoundingClientRect();
    return { x: e.clientX - rect.left, y: e.clientY - rect.top };
  }

  private setHovered(id: string | null): void {
    if (this.hovered === id) return;
    this.hovered = id;
    this.requestFrame();
  }

  /** The topmost shape under the screen point. */
  private shapeAt(screen: Point): Annotation | null {
    const p = toImage(this.view, screen.x, screen.y);
    const slack = kHitSlackPx / this.view.scale;
    for (const a of this.store.candidatesAt(p, slack)) {
      if (hitsGeometry(a.geometry, p, slack, this.store.outlines.get(a.id))) return a;
    }
    return null;
  }

  /** A labelled keypoint under the screen point, of any keypoints annotation. */
  private keypointAt(screen: Point): { annotation: Annotation; index: number } | null {
    const p = toImage(this.view, screen.x, screen.y);
    const radius = kHandleRadius / this.view.scale;
    for (const a of this.store.candidatesAt(p, radius)) {
      if (a.geometry.type !== 'keypoints') continue;
      const index = keypointAt(a.geometry.points, p, radius);
      if (index !== -1) return { annotation: a, index };
    }
    return null;
  }

  private capture(e: PointerEvent): void {
    try {
      this.el.surface.setPointerCapture(e.pointerId);
    } catch {
      // A synthetic pointer has nothing to capture.
    }
  }

  private onPointerDown(e: PointerEvent): void {
    const screen = this.local(e);
    this.pointer = screen;
    const store = this.store;
    store.popoverKeep();
    const state = store.getState();
    if (!state.view) return;
    const p = toImage(this.view, screen.x, screen.y);
    if (e.button === 1 || (e.button === 0 && (this.spaceHeld || state.tool === 'pan'))) {
      e.preventDefault();
      this.capture(e);
      this.gesture = { kind: 'pan', sx: screen.x, sy: screen.y, view: this.view };
      return;
    }
    if (e.button === 2) {
      if (state.tool === 'smart') smartTool.removeNear(screen, (q) => toScreen(this.view, q));
      else this.onRightClick(screen);
      return;
    }
    if (e.button !== 0) return;
    this.el.surface.focus({ preventScroll: true });
    switch (state.tool) {
      case 'box':
      case 'obb':
        this.capture(e);
        this.gesture = { kind: 'drag', shape: state.tool === 'box' ? 'box' : 'orientedBox', from: p, to: p };
        return;
      case 'polygon':
        this.addPolygonPoint(screen, p);
        return;
      case 'brush':
        this.capture(e);
        this.gesture = { kind: 'brush' };
        store.brush.press(p);
        return;
      case 'keypoints': {
        const hit = this.keypointAt(screen);
        if (hit) {
          this.startKeypoint(e, hit.annotation, hit.index, p);
          return;
        }
        store.placeKeypoint(p);
        return;
      }
      case 'select':
        this.selectPress(e, screen, p);
        return;
      case 'smart': {
        const refusal = smartTool.refusal();
        if (refusal) {
          store.showNotice(refusal, 'error');
          return;
        }
        this.capture(e);
        this.gesture = { kind: 'smartDrag', from: p, to: p, exclude: e.altKey };
        return;
      }
      default:
        return;
    }
  }

  private startKeypoint(e: PointerEvent, a: Annotation, index: number, p: Point): void {
    this.capture(e);
    if (!this.store.getState().selection.includes(a.id)) this.store.select([a.id]);
    this.gesture = { kind: 'keypoint', id: a.id, index, pressed: this.local(e), original: a.geometry, preview: a.geometry };
    void p;
  }

  private selectPress(e: PointerEvent, screen: Point, p: Point): void {
    const store = this.store;
    const additive = e.shiftKey || e.ctrlKey || e.metaKey;
    const selected = store.selected();
    if (selected && !additive) {
      const handle = handleAt(handlesOf(selected.geometry, this.view), screen.x, screen.y);
      if (handle) {
        if (handle.kind === 'midpoint') {
          store.insertVertex(selected.id, handle.ring, handle.after, handle.image);
          return;
        }
        if (handle.kind === 'keypoint') {
          this.startKeypoint(e, selected, handle.index, p);
          return;
        }
        if (handle.kind === 'vertex') store.selectVertex(selected.id, handle.ring, handle.index);
        this.capture(e);
        this.gesture = { kind: 'handle', id: selected.id, handle, original: selected.geometry, preview: selected.geometry };
        return;
      }
    }
    const keypoint = additive ? null : this.keypointAt(screen);
    if (keypoint) {
      this.startKeypoint(e, keypoint.annotation, keypoint.index, p);
      return;
    }
    const hit = this.shapeAt(screen);
    if (!hit) {
      if (!additive) store.select([]);
      return;
    }
    if (additive) {
      store.toggleSelected(hit.id);
      return;
    }
    if (!store.getState().selection.includes(hit.id) || store.getState().selection.length > 1) store.select([hit.id]);
    this.capture(e);
    this.gesture =
      hit.geometry.type === 'mask'
        ? { kind: 'moveMask', id: hit.id, from: p, offset: { x: 0, y: 0 } }
        : { kind: 'move', id: hit.id, from: p, original: hit.geometry, preview: hit.geometry };
    this.requestFrame(true);
  }

  private onRightClick(screen: Point): void {
    const store = this.store;
    const selected = store.selected();
    if (!selected && store.getState().selection.length === 0) return;
    if (selected?.geometry.type === 'polygon') {
      const handle = handleAt(handlesOf(selected.geometry, this.view), screen.x, screen.y);
      if (handle?.kind === 'vertex') {
        store.removeVertex(selected.id, handle.ring, handle.index);
        return;
      }
    }
    const hit = this.keypointAt(screen);
    if (!hit) return;
    const ownSkeleton = selected?.id === hit.annotation.id;
    const otherSelection = store.getState().selection.some((id) => store.annotation(id)?.geometry.type !== 'polygon');
    if (ownSkeleton || otherSelection) store.unlabelKeypoint(hit.annotation.id, hit.index);
  }

  private addPolygonPoint(screen: Point, p: Point): void {
    const draft = this.polygonDraft;
    if (draft.length >= 3) {
      const first = toScreen(this.view, draft[0]!);
      if (Math.hypot(first.x - screen.x, first.y - screen.y) <= kCloseDistance) {
        this.closePolygon();
        return;
      }
    }
    draft.push(p);
    this.requestFrame();
  }

  private closePolygon(): void {
    const ring = this.polygonDraft;
    if (ring.length < 3) return;
    this.polygonDraft = [];
    void this.store.createShape({ type: 'polygon', rings: [ring] });
    this.requestFrame();
  }

  private onPointerMove(e: PointerEvent): void {
    const screen = this.local(e);
    this.pointer = screen;
    const g = this.gesture;
    const p = toImage(this.view, screen.x, screen.y);
    if (!g) {
      const tool = this.store.getState().tool;
      if (tool === 'select') this.setHovered(this.shapeAt(screen)?.id ?? null);
      if (tool === 'brush' || tool === 'polygon') this.requestFrame();
      return;
    }
    switch (g.kind) {
      case 'pan':
        this.moveView({ ...g.view, x: g.view.x + screen.x - g.sx, y: g.view.y + screen.y - g.sy });
        return;
      case 'drag':
      case 'smartDrag':
        g.to = p;
        break;
      case 'brush':
        for (const event of e.getCoalescedEvents?.() ?? [e]) {
          const q = this.local(event);
          this.store.brush.move(toImage(this.view, q.x, q.y));
        }
        return;
      case 'move':
        g.preview = translateGeometry(g.original, p.x - g.from.x, p.y - g.from.y);
        break;
      case 'moveMask':
        g.offset = { x: Math.round(p.x - g.from.x), y: Math.round(p.y - g.from.y) };
        break;
      case 'handle':
        g.preview = this.dragHandle(g.original, g.handle, p);
        break;
      case 'keypoint':
        if (g.original.type === 'keypoints') {
          g.preview = { ...g.original, points: g.original.points.map((k, i) => (i === g.index ? { ...k, x: p.x, y: p.y } : k)) };
        }
        break;
    }
    this.requestFrame();
  }

  private dragHandle(original: Geometry, handle: Handle, p: Point): Geometry {
    if (handle.kind === 'box' && original.type === 'box') return resizeBox(original, handle.handle, p);
    if (handle.kind === 'obbCorner' && original.type === 'orientedBox') return resizeObb(original, handle.corner, p);
    if (handle.kind === 'obbRotate' && original.type === 'orientedBox') return rotateObb(original, p);
    if (handle.kind === 'vertex' && original.type === 'polygon') return moveVertex(original, handle.ring, handle.index, p);
    return original;
  }

  private onPointerUp(e: PointerEvent): void {
    const g = this.gesture;
    this.gesture = null;
    if (!g) return;
    const screen = this.local(e);
    const p = toImage(this.view, screen.x, screen.y);
    const store = this.store;
    switch (g.kind) {
      case 'drag':
        store.createFromDrag(g.shape, g.from, p);
        break;
      case 'smartDrag':
        smartTool.prompt(g.from, p, g.exclude || e.altKey);
        break;
      case 'brush':
        store.brush.release();
        break;
      case 'move':
        store.updateGeometry(g.id, translateGeometry(g.original, p.x - g.from.x, p.y - g.from.y));
        break;
      case 'moveMask':
        if (g.offset.x !== 0 || g.offset.y !== 0) store.translateMask(g.id, g.offset.x, g.offset.y);
        break;
      case 'handle':
        store.updateGeometry(g.id, this.dragHandle(g.original, g.handle, p));
        break;
      case 'keypoint': {
        const tap = Math.hypot(screen.x - g.pressed.x, screen.y - g.pressed.y) <= kTapDistance;
        store.releaseKeypoint(g.id, g.index, tap ? null : p);
        break;
      }
      case 'pan':
        break;
    }
    this.requestFrame(true);
  }

  private onPointerCancel(): void {
    const g = this.gesture;
    this.gesture = null;
    if (g?.kind === 'brush') this.store.brush.interrupt();
    this.requestFrame(true);
  }

  private onWheel(e: WheelEvent): void {
    e.preventDefault();
    const state = this.store.getState();
    if (e.altKey && state.tool === 'brush') {
      if (e.deltaY !== 0) this.store.stepRadius(e.deltaY < 0 ? 1 : -1);
      return;
    }
    const screen = this.local(e);
    this.moveView(zoomAt(this.view, wheelFactor(e.deltaY, e.deltaMode), screen.x, screen.y));
  }

  /** Escape, Enter closing a polygon and Space held for panning; the shortcut dispatcher does the rest. */
  private onKeyDown(e: KeyboardEvent): void {
    if (isEditableTarget(e.target) || e.ctrlKey || e.metaKey) return;
    if (e.key === ' ') {
      e.preventDefault();
      this.spaceHeld = true;
      this.el.surface.dataset.panning = 'true';
      return;
    }
    if (e.key === 'Escape') {
      if (this.gesture && this.gesture.kind !== 'pan' && this.gesture.kind !== 'brush') {
        this.gesture = null;
        this.requestFrame(true);
        return;
      }
      if (this.polygonDraft.length > 0) {
        this.polygonDraft = [];
        this.requestFrame();
        return;
      }
      if (this.store.getState().tool === 'smart' && smartTool.clear()) return;
      this.store.escape();
      return;
    }
    if (e.key === 'Enter' && this.store.getState().tool === 'polygon' && this.polygonDraft.length >= 3) {
      e.preventDefault();
      this.closePolygon();
    }
  }

  private onKeyUp(e: KeyboardEvent): void {
    if (e.key === ' ') {
      this.spaceHeld = false;
      delete this.el.surface.dataset.panning;
    }
  }

  /** Switching tools drops the drafts of the previous one. */
  toolChanged(): void {
    this.polygonDraft = [];
    if (this.gesture?.kind === 'drag' || this.gesture?.kind === 'smartDrag') this.gesture = null;
    this.requestFrame();
  }
}
