// The canvas mount: the current image with its shapes, the heads-up line, the notice line and
// the class popover. It binds the editor to the shell's current image while it is shown.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { getDisplayTiles } from '../../bridge/images';
import { errorMessage } from '../../bridge/ipc';
import type { DisplayTile, ImageView, ProjectSettings } from '../../bridge/types';
import { useShell } from '../../shell/shell-context';
import { CanvasController } from './canvas/controller';
import { channelPreset } from './channels';
import { ChannelGrid } from './ChannelGrid';
import { ClassPopover } from './ClassPopover';
import { readPixels } from './canvas/pixels';
import { buildPyramid } from './canvas/pyramid';
import type { BrushOutput } from './model/editor-state';
import { editorStore } from './model/store';
import { kTexts, kToolLabels } from './model/texts';
import { useEditorState } from './use-editor';
import { useNullAreaPick } from './use-null-area-pick';
import { smartTool } from '../smart-select/instance';

const kBrushOutputs: readonly BrushOutput[] = ['mask', 'polygon', 'box', 'orientedBox'];

export function brushOutputOf(project: ProjectSettings | null, app: Record<string, unknown> | null): BrushOutput {
  const own = project?.brushOutput;
  if (typeof own === 'string' && (kBrushOutputs as readonly string[]).includes(own)) return own as BrushOutput;
  const fallback = app?.defaultBrushOutput;
  if (typeof fallback === 'string' && (kBrushOutputs as readonly string[]).includes(fallback)) return fallback as BrushOutput;
  return 'mask';
}

export function toleranceOf(project: ProjectSettings | null, app: Record<string, unknown> | null): number {
  for (const value of [project?.maskSimplificationTolerance, app?.defaultMaskSimplificationTolerance]) {
    if (typeof value === 'number' && Number.isFinite(value)) return value;
  }
  return 2;
}

/** The image element's source: the file itself, or the one display tile of the coarsest level. */
function useImageSource(imageId: string | null, view: ImageView | null, preset: unknown): { url: string | null; error: string | null } {
  const [tile, setTile] = useState<{ key: string; url: string | null; error: string | null }>({ key: '', url: null, error: null });
  const tiled = view?.source.kind === 'tiled' ? view.source.raster : null;
  const key = tiled && imageId ? `${imageId}:${JSON.stringify(preset)}` : '';
  useEffect(() => {
    if (!tiled || !imageId) return;
    let live = true;
    getDisplayTiles(imageId, preset, Math.max(0, tiled.levelCount - 1), [{ x: 0, y: 0 }]).then(
      (answer) => {
        const first = (answer as DisplayTile[])[0];
        if (live) setTile({ key, url: first?.asset.url ?? null, error: first ? null : kTexts.decodeFailed });
      },
      (error: unknown) => live && setTile({ key, url: null, error: errorMessage(error) }),
    );
    return () => {
      live = false;
    };
  }, [key]);
  if (view?.source.kind === 'direct') return { url: view.source.asset.url, error: null };
  return tile.key === key ? { url: tile.url, error: tile.error } : { url: null, error: null };
}

export function EditorCanvas() {
  const shell = useShell();
  const state = useEditorState();
  const root = useRef<HTMLDivElement>(null);
  const surface = useRef<HTMLDivElement>(null);
  const image = useRef<HTMLImageElement>(null);
  const layer = useRef<HTMLCanvasElement>(null);
  const overlay = useRef<HTMLCanvasElement>(null);
  const controller = useRef<CanvasController | null>(null);
  const [decodeFailed, setDecodeFailed] = useState<string | null>(null);
  const { project } = shell;
  const imageId = shell.state.currentImageId;

  // Bind the editor to the shell's current image and settings.
  const settingsProject = shell.settings.project;
  const settingsApp = shell.settings.app;
  useLayoutEffect(() => {
    if (!project || !imageId) return;
    editorStore.show({
      project,
      imageId,
      brushOutput: brushOutputOf(settingsProject, settingsApp),
      tolerance: toleranceOf(settingsProject, settingsApp),
      nodataColor: typeof settingsProject?.nodataColor === 'string' ? settingsProject.nodataColor : null,
      nodataTolerance: typeof settingsProject?.nodataTolerance === 'number' ? settingsProject.nodataTolerance : 12,
      initialSelection: shell.state.annotationSelection,
    });
  }, [project, imageId, settingsProject, settingsApp]);
  useEffect(() => () => editorStore.close(), []);
  useEffect(() => smartTool.attach(), []);

  // Undo, redo and a resolved conflict ask for the image's list again.
  const canvasCounter = shell.state.counters.canvas;
  const firstCounter = useRef(canvasCounter);
  useEffect(() => {
    if (canvasCounter !== firstCounter.current) editorStore.reload();
  }, [canvasCounter]);

  useLayoutEffect(() => {
    if (!surface.current || !image.current || !layer.current || !overlay.current) return;
    const c = new CanvasController(editorStore, {
      surface: surface.current,
      image: image.current,
      layer: layer.current,
      overlay: overlay.current,
    });
    controller.current = c;
    c.attach();
    editorStore.viewActions = { fit: () => c.fit(), zoomIn: () => c.zoomIn(), zoomOut: () => c.zoomOut() };
    editorStore.setPixelSource(() => (image.current ? readPixels(image.current, editorStore.getState().view) : null));
    return () => {
      c.detach();
      editorStore.viewActions = null;
      editorStore.setPixelSource(null);
      controller.current = null;
    };
  }, []);

  useLayoutEffect(() => {
    setDecodeFailed(null);
    controller.current?.setPyramid([]);
    controller.current?.resetForImage();
  }, [state.imageId, state.view]);
  useEffect(() => controller.current?.toolChanged(), [state.tool]);

  const preset = channelPreset(state.view, state.channels);
  const source = useImageSource(state.imageId, state.view, preset);
  const raster = state.view?.source.kind === 'tiled' ? state.view.source.raster : null;
  const grid = !!raster && state.channels.mode === 'all';

  const failure = state.status === 'error' ? state.error : (source.error ?? decodeFailed);
  const activeClass = project?.classes.find((c) => c.id === state.activeClassId);
  const picking = useNullAreaPick(root, surface, image, controller, state.imageId);
  const toolLine = [kToolLabels[state.tool], state.tool === 'brush' ? `${state.radius} px${state.erase ? ' · erasing' : ''}` : null, activeClass?.name ?? null]
    .filter(Boolean)
    .join(' · ');
  const headsUp = picking ? kTexts.pickingNodata : toolLine;

  return (
    <div ref={root} class="kvo-editor" data-testid="editor" data-status={state.status} data-tool={state.tool} data-image-id={state.imageId ?? undefined}>
      <div
        ref={surface}
        class="kvo-editor-surface"
        data-testid="editor-canvas"
        data-tool={state.tool}
        data-picking={picking ? 'true' : undefined}
        tabIndex={0}
        aria-label="Image canvas"
        hidden={!!failure}
      >
        <img
          ref={image}
          class="kvo-editor-image"
          alt=""
          crossOrigin="anonymous"
          draggable={false}
          src={source.url ?? undefined}
          style={state.view ? { width: `${state.view.width}px`, height: `${state.view.height}px` } : undefined}
          hidden={!source.url}
          onLoad={() => {
            editorStore.setPixelSource(() => (image.current ? readPixels(image.current, editorStore.getState().view) : null));
            const img = image.current;
            const width = editorStore.getState().view?.width ?? 0;
            if (img && width > 0) controller.current?.setPyramid(buildPyramid(img, width));
          }}
          onError={() => source.url && setDecodeFailed(kTexts.decodeFailed)}
        />
        <canvas ref={layer} class="kvo-editor-layer" />
        <canvas ref={overlay} class="kvo-editor-overlay" />
      </div>
      {grid && raster && state.imageId && !failure ? <ChannelGrid imageId={state.imageId} raster={raster} /> : null}
      {failure ? (
        <div class="kvo-editor-alert" role="alert" data-testid="editor-alert">
          {failure}
        </div>
      ) : null}
      {state.status === 'loading' ? <div class="kvo-editor-loading">Loading image…</div> : null}
      {!failure ? (
        <div class="kvo-editor-headsup" data-testid="editor-headsup">
          {headsUp}
        </div>
      ) : null}
      {state.notice ? (
        <div
          class={`kvo-editor-notice kvo-editor-notice-${state.notice.tone}`}
          role={state.notice.tone === 'error' ? 'alert' : 'status'}
          data-testid="editor-notice"
        >
          <span>{state.notice.text}</span>
          {state.notice.code ? <code>{state.notice.code}</code> : null}
        </div>
      ) : null}
      {state.popover && controller.current ? <ClassPopover popover={state.popover} view={controller.current.view} /> : null}
    </div>
  );
}
