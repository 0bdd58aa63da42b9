// The editor's state for the current image and every edit it sends. Screens read it through
// useEditor(); the canvas turns pointer input into the calls below.
import { imagesGet } from '../../../bridge/commands/images';
import { annotationsApplyOperation, annotationsList, masksGetOutline } from '../../../bridge/commands/workspace';
import { getImageView } from '../../../bridge/images';
import { errorCode, errorMessage } from '../../../bridge/ipc';
import type {
  Annotation,
  ApplyResult,
  Geometry,
  Keypoint,
  Point,
  ProjectSummary,
} from '../../../bridge/types';
import { readPreference, writePreference, type Tool } from '../../../state/preferences';
import { channelCount, type ChannelState, kInitialChannels, nextMode, stepBand } from '../channels';
import { clampRadius, kBrushRadiusStep } from './brush';
import { BrushPipeline, type StrokeTarget } from './brush-pipeline';
import { boundsOf, type Bounds, clampGeometry, formatCarries, inRing, sameGeometry } from './geometry';
import { cleanRing, makeNodataProbe, type NodataProbe, type PixelData } from './nodata';
import { OutlineCache } from './outlines';
import { SpatialIndex } from './spatial-index';
import { kNoticeMs, kSmartNeedsModel, kTexts, partialFailureText } from './texts';
import {
  type BrushOutput,
  type ConversionTarget,
  type ConvertKind,
  type EditorBinding,
  type EditorHooks,
  type EditorState,
  type Notice,
  toolGate,
} from './editor-state';

type Listener = () => void;

function initialTool(): Tool {
  return readPreference('tool');
}

export class EditorStore {
  private state: EditorState = {
    imageId: null,
    status: 'idle',
    error: null,
    view: null,
    record: null,
    annotations: [],
    layerVersion: 0,
    selection: [],
    selectedVertex: null,
    tool: initialTool(),
    activeClassId: null,
    radius: clampRadius(readPreference('brushRadius')),
    erase: false,
    autoClean: readPreference('brushAutoClean'),
    notice: null,
    popover: null,
    channels: kInitialChannels,
  };
  private readonly listeners = new Set<Listener>();
  private readonly overlayListeners = new Set<Listener>();
  private binding: EditorBinding | null = null;
  private hooks: EditorHooks = {};
  /** Rises on every image change and close: answers for an older token are not applied. */
  private imageToken = 0;
  private byId = new Map<string, Annotation>();
  private index = new SpatialIndex(64);
  readonly outlines = new OutlineCache(
    (id) => masksGetOutline(id),
    () => this.outlinesChanged(),
  );
  private noticeTimer: ReturnType<typeof setTimeout> | undefined;
  private pixels: (() => PixelData | null) | null = null;
  private probe: NodataProbe | null | undefined;
  private projectId: string | null = null;
  private openProject: ProjectSummary | null = null;
  private drawOrder: { list: readonly Annotation[]; index: Map<string, number> } | null = null;
  /** Why Smart select is closed now (the segmentation model's state), or null. */
  private smartGateText: string | null = kSmartNeedsModel;
  readonly brush = new BrushPipeline(this);
  /** The view's fit and zoom, given by the mounted canvas. */
  viewActions: { fit: () => void; zoomIn: () => void; zoomOut: () => void } | null = null;

  getState(): EditorState {
    return this.state;
  }

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  /** Changes only the canvas overlay draws: the stroke being drawn and the pending one. */
  subscribeOverlay(listener: Listener): () => void {
    this.overlayListeners.add(listener);
    return () => this.overlayListeners.delete(listener);
  }

  emitOverlay(): void {
    this.overlayListeners.forEach((l) => l());
  }

  setHooks(hooks: EditorHooks): void {
    this.hooks = hooks;
  }

  private set(change: Partial<EditorState>): void {
    const before = this.state;
    this.state = { ...before, ...change };
    if (change.selection && change.selection !== before.selection) {
      this.state.layerVersion++;
      this.hooks.onSelection?.(change.selection);
    }
    if (change.annotations && change.annotations !== before.annotations) {
      this.state.layerVersion++;
      this.hooks.onCount?.(change.annotations.length);
    }
    this.listeners.forEach((l) => l());
  }

  get project(): ProjectSummary | null {
    return this.binding?.project ?? this.openProject;
  }

  /** The open project: a new one starts with its first class; a gated tool falls back to Select. */
  setProject(project: ProjectSummary | null): void {
    this.openProject = project;
    if (!project) return;
    if (this.projectId !== project.projectId) {
      this.projectId = project.projectId;
      this.set({ activeClassId: project.classes[0]?.id ?? null, erase: false, channels: kInitialChannels });
    } else if (this.state.activeClassId !== null && !project.classes.some((c) => c.id === this.state.activeClassId)) {
      this.set({ activeClassId: project.classes[0]?.id ?? null });
    }
    if (this.gateOf(this.state.tool)) this.set({ tool: 'select' });
  }

  gateOf(tool: Tool): string | null {
    return toolGate(tool, this.project, this.smartGateText);
  }

  /** The model's state changed: a Smart select tool it closes falls back to Select. */
  setSmartGate(gate: string | null): void {
    if (gate === this.smartGateText) return;
    this.smartGateText = gate;
    // A new state object, so that the tool rail shows the new gate.
    this.set(this.gateOf(this.state.tool) ? { tool: 'select' } : {});
  }

  get current(): EditorBinding | null {
    return this.binding;
  }

  get token(): number {
    return this.imageToken;
  }

  annotation(id: string): Annotation | undefined {
    return this.byId.get(id);
  }

  /** The bounds under which the shape is indexed. */
  boundsOf(id: string): Bounds | null {
    return this.index.boundsOf(id);
  }

  /** The shapes whose bounds meet the region, in drawing order. */
  shapesIn(region: Bounds): readonly Annotation[] {
    const list = this.state.annotations;
    const ids = this.index.within(region);
    if (ids.length === this.index.size) return list;
    const wanted = new Set(ids);
    return list.filter((a) => wanted.has(a.id));
  }

  /** Ids whose bounds hold the point, topmost (last drawn) first. */
  candidatesAt(p: Point, slack: number): Annotation[] {
    const found = this.index.at(p.x, p.y, slack).map((id) => this.byId.get(id)!);
    if (this.drawOrder?.list !== this.state.annotations) {
      this.drawOrder = { list: this.state.annotations, index: new Map(this.state.annotations.map((a, i) => [a.id, i])) };
    }
    const order = this.drawOrder.index;
    return found.sort((a, b) => order.get(b.id)! - order.get(a.id)!);
  }

  // ---- the image ---------------------------------------------------------------------------

  /**
   * Shows the binding's image; the same image again only takes the new settings. The view and
   * the list must both arrive; the record (only its review status, which the shell reads itself)
   * may fail without hiding the canvas.
   */
  show(binding: EditorBinding): void {
    const previous = this.binding;
    const sameImage = previous?.imageId === binding.imageId && this.state.imageId === binding.imageId;
    // A pending stroke still goes to the image it was drawn on.
    if (!sameImage) this.leaveImage();
    this.binding = binding;
    // The nodata rule may have changed with the settings.
    this.probe = undefined;
    this.setProject(binding.project);
    if (sameImage) return;
    const imageId = binding.imageId;
    const token = ++this.imageToken;
    this.index = SpatialIndex.forImage(1, 1);
    this.set({
      imageId,
      status: 'loading',
      error: null,
      view: null,
      record: null,
      annotations: [],
      selection: [],
      selectedVertex: null,
      popover: null,
      notice: null,
    });
    Promise.all([getImageView(imageId), annotationsList(imageId) as Promise<Annotation[]>, imagesGet(imageId).catch(() => null)]).then(
      ([view, list, record]) => {
        if (token !== this.imageToken) return;
        this.index = SpatialIndex.forImage(view.width, view.height);
        const wanted = new Set(binding.initialSelection);
        this.set({ view, record, status: 'ready' });
        this.takeList(list);
        const selection = list.filter((a) => wanted.has(a.id)).map((a) => a.id);
        if (selection.length > 0) this.set({ selection });
      },
      (error: unknown) => {
        if (token !== this.imageToken) return;
        this.set({ status: 'error', error: errorMessage(error) });
      },
    );
  }

  /** Lists the image's annotations again (after undo, redo or a resolved conflict). */
  reload(): void {
    const imageId = this.state.imageId;
    if (!imageId || this.state.status === 'idle') return;
    const token = this.imageToken;
    (annotationsList(imageId) as Promise<Annotation[]>).then(
      (list) => {
        if (token !== this.imageToken) return;
        this.takeList(list);
        const present = new Set(list.map((a) => a.id));
        const selection = this.state.selection.filter((id) => present.has(id));
        const popover = this.state.popover && present.has(this.state.popover.annotationId) ? this.state.popover : null;
        this.set({ selection, popover, selectedVertex: null });
      },
      (error: unknown) => {
        if (token !== this.imageToken) return;
        this.set({ status: 'error', error: errorMessage(error) });
      },
    );
  }

  /** The editor went away: a pending stroke is sent, later answers are dropped. */
  close(): void {
    this.leaveImage();
    this.imageToken++;
    this.binding = null;
    this.set({ imageId: null, status: 'idle', view: null, record: null, annotations: [], selection: [], popover: null });
    this.hooks.onCount?.(null);
  }

  private leaveImage(): void {
    this.brush.leave();
    this.outlines.clear();
    this.byId = new Map();
    this.index.clear();
    this.probe = undefined;
    clearTimeout(this.noticeTimer);
  }

  private takeList(list: readonly Annotation[]): void {
    this.byId = new Map(list.map((a) => [a.id, a]));
    this.index.clear();
    for (const a of list) this.index.set(a.id, boundsOf(a.geometry, this.outlines.get(a.id)));
    this.set({ annotations: list });
    this.outlines.request(list);
  }

  private outlinesChanged(): void {
    for (const a of this.state.annotations) {
      if (a.geometry.type === 'mask') this.index.set(a.id, boundsOf(a.geometry, this.outlines.get(a.id)));
    }
    this.set({ layerVersion: this.state.layerVersion + 1 });
  }

  /** Puts an edit's answer into the working list: replaced by id, appended when new. */
  private applyResult(result: ApplyResult): void {
    const list = this.state.annotations;
    if (result.annotation) {
      const a = result.annotation;
      const known = this.byId.has(a.id);
      this.byId.set(a.id, a);
      this.index.set(a.id, boundsOf(a.geometry, this.outlines.get(a.id)));
      this.set({ annotations: known ? list.map((x) => (x.id === a.id ? a : x)) : [...list, a] });
      this.outlines.request([a]);
    } else if (result.deletedAnnotationId) {
      this.removeFromList([result.deletedAnnotationId]);
    }
  }

  private removeFromList(ids: readonly string[]): void {
    const gone = new Set(ids);
    for (const id of ids) {
      this.byId.delete(id);
      this.index.remove(id);
    }
    const change: Partial<EditorState> = { annotations: this.state.annotations.filter((a) => !gone.has(a.id)) };
    if (this.state.selection.some((id) => gone.has(id))) change.selection = this.state.selection.filter((id) => !gone.has(id));
    if (this.state.popover && gone.has(this.state.popover.annotationId)) change.popover = null;
    this.set(change);
  }

  // ---- the image's pixels, for the nodata clean-up --------------------------------------

  setPixelSource(source: (() => PixelData | null) | null): void {
    this.pixels = source;
    this.probe = undefined;
  }

  /** The shown image's pixels (a copy at most 2048 pixels a side), when they can be read. */
  pixelData(): PixelData | null {
    return this.pixels?.() ?? null;
  }

  nodata(): NodataProbe | null {
    if (this.probe !== undefined) return this.probe;
    const pixels = this.pixelData();
    if (!pixels) return null;
    this.probe = makeNodataProbe(pixels, this.binding?.nodataColor, this.binding?.nodataTolerance ?? 12);
    return this.probe;
  }

  /** The ring cleaned of nodata border pixels when auto-clean applies; else the ring as it is. */
  cleanedRing(ring: readonly Point[]): Point[] {
    const probe = this.state.autoClean ? this.nodata() : null;
    return probe?.hasBorder ? cleanRing(ring, probe) : [...ring];
  }

  // ---- sending -----------------------------------------------------------------------------

  /** Sends one operation; the answer applies only while the editor is still on the same image. */
  async apply(operation: Record<string, unknown>): Promise<ApplyResult | null> {
    const token = this.imageToken;
    try {
      const result = await annotationsApplyOperation(operation);
      if (token !== this.imageToken) return null;
      this.applyResult(result);
      return result;
    } catch (error) {
      if (token === this.imageToken) this.showError(error);
      return null;
    }
  }

  /** Sends without applying: the caller decides (brush strokes, several at once). */
  send(operation: Record<string, unknown>): Promise<ApplyResult> {
    return annotationsApplyOperation(operation);
  }

  take(result: ApplyResult): void {
    this.applyResult(result);
  }

  // ---- notices -----------------------------------------------------------------------------

  showNotice(text: string, tone: Notice['tone'] = 'notice', code: string | null = null): void {
    clearTimeout(this.noticeTimer);
    const notice = { text, code, tone };
    this.set({ notice });
    this.noticeTimer = setTimeout(() => {
      if (this.state.notice === notice) this.set({ notice: null });
    }, kNoticeMs);
  }

  showError(error: unknown): void {
    this.showNotice(errorMessage(error), 'error', errorCode(error));
  }

  // ---- tools and options ---------------------------------------------------------------------

  setTool(tool: Tool): void {
    if (this.gateOf(tool)) return;
    if (tool === this.state.tool) return;
    if (this.state.tool === 'brush') this.brush.leaveTool();
    this.set({ tool, selectedVertex: null });
    writePreference('tool', tool);
  }

  setRadius(radius: number): void {
    const next = clampRadius(radius);
    if (next === this.state.radius) return;
    this.set({ radius: next });
    writePreference('brushRadius', next);
  }

  stepRadius(direction: 1 | -1): void {
    this.setRadius(this.state.radius + direction * kBrushRadiusStep);
  }

  toggleErase(): void {
    if (this.state.tool === 'brush') this.set({ erase: !this.state.erase });
  }

  setAutoClean(value: boolean): void {
    this.set({ autoClean: value });
    writePreference('brushAutoClean', value);
  }

  /** The class select of the tool options and the keys 1–9 also reclassify the selection. */
  setActiveClass(classId: number, reclassify = true): void {
    this.set({ activeClassId: classId });
    if (reclassify && this.state.selection.length > 0) void this.reclassify(this.state.selection, classId);
  }

  selectClassAt(position: number): void {
    const cls = this.project?.classes[position];
    if (cls) this.setActiveClass(cls.id);
  }

  /** The class a new shape gets: the active one, else the project's first. */
  classForNew(): number | null {
    return this.state.activeClassId ?? this.project?.classes[0]?.id ?? null;
  }

  // ---- channels of a tiled raster -----------------------------------------------------------

  toggleChannelsPanel(): void {
    if (channelCount(this.state.view) > 0) this.set({ channels: { ...this.state.channels, panelOpen: !this.state.channels.panelOpen } });
  }

  setChannels(channels: ChannelState): void {
    this.set({ channels });
  }

  stepChannel(delta: 1 | -1): void {
    const n = channelCount(this.state.view);
    if (n > 0) this.set({ channels: stepBand(this.state.channels, delta, n) });
  }

  cycleChannelMode(): void {
    const n = channelCount(this.state.view);
    if (n > 0) this.set({ channels: { ...this.state.channels, mode: nextMode(this.state.channels.mode, n) } });
  }

  // ---- selection -----------------------------------------------------------------------------

  select(ids: readonly string[]): void {
    this.set({ selection: ids, selectedVertex: null });
  }

  toggleSelected(id: string): void {
    const s = this.state.selection;
    this.select(s.includes(id) ? s.filter((x) => x !== id) : [...s, id]);
  }

  selectAll(): void {
    this.select(this.state.annotations.map((a) => a.id));
  }

  selectVertex(annotationId: string, ring: number, index: number): void {
    this.set({ selection: [annotationId], selectedVertex: { annotationId, ring, index } });
  }

  /** The one selected annotation, or none with zero or several selected. */
  selected(): Annotation | null {
    const s = this.state.selection;
    return s.length === 1 ? (this.byId.get(s[0]!) ?? null) : null;
  }

  /** Esc: the stroke in progress goes, else the selection. The canvas drops its own drafts first. */
  escape(): void {
    if (this.brush.discard()) return;
    if (this.state.selection.length > 0) this.select([]);
  }

  // ---- shapes --------------------------------------------------------------------------------

  /** `followUp` false (a kept smart selection): neither selected nor followed by the class popover. */
  async createShape(geometry: Geometry, followUp = true): Promise<Annotation | null> {
    const imageId = this.state.imageId;
    const classId = this.classForNew();
    if (!imageId || classId === null) return null;
    let shape = geometry;
    if (shape.type === 'polygon') shape = { ...shape, rings: [this.cleanedRing(shape.rings[0]!), ...shape.rings.slice(1)] };
    if (this.state.view) shape = clampGeometry(shape, this.state.view.width, this.state.view.height);
    const result = await this.apply({ type: 'create', imageId, classId, geometry: shape });
    const created = result?.annotation;
    if (!created) return null;
    if (!followUp) return created;
    this.select([created.id]);
    if ((this.project?.classes.length ?? 0) >= 2 && created.geometry.type !== 'keypoints') {
      const bounds = boundsOf(created.geometry, this.outlines.get(created.id));
      if (bounds) this.set({ popover: { annotationId: created.id, bounds } });
    }
    return created;
  }

  /** A box or an oriented box from a drag; smaller than 2 × 2 image pixels sends nothing. */
  createFromDrag(kind: 'box' | 'orientedBox', a: Point, b: Point): Promise<Annotation | null> | null {
    const x = Math.min(a.x, b.x);
    const y = Math.min(a.y, b.y);
    const width = Math.abs(a.x - b.x);
    const height = Math.abs(a.y - b.y);
    if (width < 2 || height < 2) return null;
    const geometry: Geometry =
      kind === 'box'
        ? { type: 'box', x, y, width, height }
        : { type: 'orientedBox', cx: x + width / 2, cy: y + height / 2, width, height, angleDeg: 0 };
    return this.createShape(geometry);
  }

  /** Replaces a shape; nothing is sent when every number stays within 0.000001. */
  updateGeometry(id: string, geometry: Geometry, always = false): Promise<ApplyResult | null> | null {
    const a = this.byId.get(id);
    if (!a) return null;
    const size = this.state.view;
    const next = size ? clampGeometry(geometry, size.width, size.height) : geometry;
    if (!always && sameGeometry(a.geometry, next)) return null;
    return this.apply({ type: 'updateGeometry', annotationId: id, geometry: next });
  }

  translateMask(id: string, dx: number, dy: number): Promise<ApplyResult | null> | null {
    const a = this.byId.get(id);
    if (!a || a.geometry.type !== 'mask') return null;
    if (!this.outlines.has(a)) {
      this.showNotice(kTexts.outlineTracingMove);
      return null;
    }
    const rdx = Math.round(dx);
    const rdy = Math.round(dy);
    if (rdx === 0 && rdy === 0) return null;
    return this.apply({ type: 'translateMask', annotationId: id, dx: rdx, dy: rdy });
  }

  insertVertex(id: string, ring: number, after: number, p: Point): void {
    const a = this.byId.get(id);
    if (a?.geometry.type !== 'polygon') return;
    const rings = a.geometry.rings.map((r, i) => (i === ring ? [...r.slice(0, after + 1), p, ...r.slice(after + 1)] : r));
    void this.updateGeometry(id, { type: 'polygon', rings }, true);
  }

  removeVertex(id: string, ring: number, index: number): void {
    const a = this.byId.get(id);
    if (a?.geometry.type !== 'polygon') return;
    const points = a.geometry.rings[ring];
    if (!points) return;
    if (points.length <= 3) {
      this.showNotice(kTexts.polygonMinVertices);
      return;
    }
    const rings = a.geometry.rings.map((r, i) => (i === ring ? r.filter((_, k) => k !== index) : r));
    this.set({ selectedVertex: null });
    void this.updateGeometry(id, { type: 'polygon', rings });
  }

  removeSelectedVertex(): void {
    const v = this.state.selectedVertex;
    if (v) this.removeVertex(v.annotationId, v.ring, v.index);
  }

  /** Tool options "Clean black": the selected polygon without its nodata border pixels. */
  cleanSelectedPolygon(): void {
    const a = this.selected();
    if (a?.geometry.type !== 'polygon') return;
    const probe = this.nodata();
    if (!probe?.hasBorder) return;
    const first = cleanRing(a.geometry.rings[0]!, probe);
    void this.updateGeometry(a.id, { type: 'polygon', rings: [first, ...a.geometry.rings.slice(1)] });
  }

  // ---- keypoints -----------------------------------------------------------------------------

  /** A keypoints-tool click that hit no keypoint. */
  placeKeypoint(p: Point): void {
    const selected = this.selected();
    if (selected?.geometry.type === 'keypoints') {
      const points = selected.geometry.points;
      const next = points.findIndex((k) => k.visibility === 'notLabeled');
      if (next === -1) {
        this.showNotice(kTexts.skeletonPlaced);
        return;
      }
      const placed = points.map((k, i): Keypoint => (i === next ? { x: p.x, y: p.y, visibility: 'visible' } : k));
      void this.updateGeometry(selected.id, { type: 'keypoints', points: placed }, true);
      return;
    }
    const schema = this.project?.poseSchema;
    if (!schema) {
      this.showNotice(kTexts.noPoseSchema);
      return;
    }
    if (this.classForNew() === null) {
      this.showNotice(kTexts.pickClassKeypoints);
      return;
    }
    const points: Keypoint[] = Array.from({ length: schema.keypointCount }, (_, i) =>
      i === 0 ? { x: p.x, y: p.y, visibility: 'visible' } : { x: 0, y: 0, visibility: 'notLabeled' },
    );
    void this.createShape({ type: 'keypoints', points });
  }

  /** A keypoint pressed and released: moved to `to`, or with `to` null its visibility toggled. */
  releaseKeypoint(id: string, index: number, to: Point | null): void {
    const a = this.byId.get(id);
    if (a?.geometry.type !== 'keypoints') return;
    const points = a.geometry.points.map((k, i): Keypoint => {
      if (i !== index) return k;
      if (to) return { ...k, x: to.x, y: to.y };
      return { ...k, visibility: k.visibility === 'visible' ? 'occluded' : 'visible' };
    });
    void this.updateGeometry(id, { type: 'keypoints', points }, true);
  }

  unlabelKeypoint(id: string, index: number): void {
    const a = this.byId.get(id);
    if (a?.geometry.type !== 'keypoints') return;
    this.select([id]);
    const points = a.geometry.points.map((k, i): Keypoint => (i === index ? { x: 0, y: 0, visibility: 'notLabeled' } : k));
    void this.updateGeometry(id, { type: 'keypoints', points }, true);
  }

  // ---- conversions ---------------------------------------------------------------------------

  conversionTarget(kind: ConvertKind): ConversionTarget {
    if (kind === 'polygon') return { polygon: { tolerance: this.binding?.tolerance ?? 2 } };
    return kind === 'orientedBox' ? 'obb' : kind;
  }

  canConvertTo(kind: ConvertKind): boolean {
    return formatCarries(this.project?.format ?? '', kind);
  }

  /** Converts one annotation; a polygon result is cleaned of nodata when auto-clean applies. */
  async convert(id: string, kind: ConvertKind, switchToBrush = false): Promise<void> {
    const token = this.imageToken;
    let result: ApplyResult;
    try {
      result = await this.send({ type: 'convertGeometry', annotationId: id, target: this.conversionTarget(kind) });
    } catch (error) {
      if (token === this.imageToken) this.showError(error);
      return;
    }
    if (token !== this.imageToken) return;
    const converted = result.annotation;
    if (converted?.geometry.type === 'polygon') {
      const [outer, ...rest] = converted.geometry.rings;
      const cleaned = outer ? this.cleanedRing(outer) : null;
      if (outer && cleaned && cleaned.length !== outer.length) {
        try {
          const tidied = await this.send({ type: 'updateGeometry', annotationId: id, geometry: { type: 'polygon', rings: [cleaned, ...rest] } });
          if (token !== this.imageToken) return;
          result = tidied;
        } catch (error) {
          if (token !== this.imageToken) return;
          this.showError(error);
        }
      }
    }
    this.brush.forget(id);
    this.take(result);
    if (switchToBrush && result.annotation?.geometry.type === 'mask') {
      this.setTool('brush');
      this.showNotice(kTexts.convertedToMask);
    }
  }

  /** Convert menu entries and Shift+B / Shift+P: the one selected annotation. */
  convertSelection(kind: ConvertKind): void {
    const a = this.selected();
    if (!a || !this.canConvertTo(kind) || a.geometry.type === kind) return;
    void this.convert(a.id, kind);
  }

  /** M: a shape becomes an editable mask and the brush takes over; a mask or nothing only switches. */
  toMask(): void {
    const a = this.selected();
    if (!a || a.geometry.type === 'mask') {
      this.setTool('brush');
      return;
    }
    if (!this.canConvertTo('mask')) return;
    void this.convert(a.id, 'mask', true);
  }

  // ---- class changes and deletes -------------------------------------------------------------

  /** One operation per id, all at once; the notice tells of the ones that failed. */
  private async many(ids: readonly string[], verb: 'delete' | 'reclassify', build: (id: string) => Record<string, unknown>): Promise<void> {
    if (ids.length === 0) return;
    const token = this.imageToken;
    const outcomes = await Promise.allSettled(ids.map((id) => this.send(build(id))));
    if (token !== this.imageToken) return;
    const failures: unknown[] = [];
    const deleted: string[] = [];
    for (const outcome of outcomes) {
      if (outcome.status === 'rejected') failures.push(outcome.reason);
      else if (outcome.value.deletedAnnotationId) deleted.push(outcome.value.deletedAnnotationId);
      else this.applyResult(outcome.value);
    }
    if (deleted.length > 0) this.removeFromList(deleted);
    if (verb === 'delete') this.select([]);
    if (failures.length === 0) return;
    if (ids.length === 1) {
      this.showError(failures[0]);
      return;
    }
    this.showNotice(partialFailureText(verb, failures.length, ids.length, errorMessage(failures[0])), 'error', errorCode(failures[0]));
  }

  deleteAnnotations(ids: readonly string[]): Promise<void> {
    return this.many(ids, 'delete', (annotationId) => ({ type: 'delete', annotationId }));
  }

  deleteSelection(): Promise<void> {
    return this.deleteAnnotations(this.state.selection);
  }

  reclassify(ids: readonly string[], classId: number): Promise<void> {
    return this.many(ids, 'reclassify', (annotationId) => ({ type: 'updateClass', annotationId, classId }));
  }

  // ---- the class popover ---------------------------------------------------------------------

  popoverPick(classId: number): void {
    const p = this.state.popover;
    if (!p) return;
    this.set({ popover: null });
    void this.apply({ type: 'updateClass', annotationId: p.annotationId, classId });
  }

  popoverKeep(): void {
    if (this.state.popover) this.set({ popover: null });
  }

  /** Escape right after a new shape takes it back. */
  popoverDiscard(): void {
    const p = this.state.popover;
    if (!p) return;
    this.set({ popover: null });
    void this.deleteAnnotations([p.annotationId]);
  }

  // ---- the brush pipeline's way in -----------------------------------------------------------

  /** Where a brush press paints or erases, or the text of its refusal. */
  strokeTarget(p: Point): StrokeTarget | string {
    const { erase, radius } = this.state;
    const selected = this.selected();
    if (erase) {
      const covers = (a: Annotation, q: Point) => {
        const outline = this.outlines.has(a) ? this.outlines.get(a.id) : null;
        return !!outline && inRing(outline, q.x, q.y);
      };
      if (selected?.geometry.type === 'mask' && covers(selected, p)) return { kind: 'mask', annotationId: selected.id };
      const probes = [p, ...Array.from({ length: 8 }, (_, i) => ({ x: p.x + radius * Math.cos((i * Math.PI) / 4), y: p.y + radius * Math.sin((i * Math.PI) / 4) }))];
      const masks = this.state.annotations.filter((a) => a.geometry.type === 'mask');
      for (const q of probes) {
        const hit = masks.find((a) => covers(a, q));
        if (hit) return { kind: 'mask', annotationId: hit.id };
      }
      return masks.some((a) => !this.outlines.has(a)) ? kTexts.outlineTracingErase : kTexts.noMaskUnderEraser;
    }
    if (selected?.geometry.type === 'mask') return { kind: 'mask', annotationId: selected.id };
    const classId = this.state.activeClassId;
    if (classId === null) return kTexts.pickClassPaint;
    return { kind: 'new', classId };
  }

  get brushOutput(): BrushOutput {
    return this.binding?.brushOutput ?? 'mask';
  }
}

export const editorStore = new EditorStore();
