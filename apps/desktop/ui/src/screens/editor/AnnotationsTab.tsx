// The inspector's annotations tab: the image's working list, drawn as a window of rows so that
// ten thousand annotations cost no more than the few that fit.
import { useEffect, useRef, useState } from 'preact/hooks';
import type { Annotation } from '../../bridge/types';
import { useShell } from '../../shell/shell-context';
import { classColors } from './model/scene';
import { editorStore } from './model/store';
import { kKindLabels, kTexts } from './model/texts';
import { useEditorState } from './use-editor';

export const kRowHeight = 34;
const kOverscan = 8;

/** The rows to draw for a scroll position: [first, end). */
export function visibleRows(scrollTop: number, height: number, count: number): [number, number] {
  const first = Math.max(0, Math.floor(scrollTop / kRowHeight) - kOverscan);
  const end = Math.min(count, Math.ceil((scrollTop + height) / kRowHeight) + kOverscan);
  return [first, end];
}

function Row({ annotation, index, selected }: { annotation: Annotation; index: number; selected: boolean }) {
  const { project } = useShell();
  const classes = project?.classes ?? [];
  const colorOf = classColors(classes);
  const cls = classes.find((c) => c.id === annotation.classId);
  return (
    <li
      class="kvo-annotation-row"
      style={{ top: `${index * kRowHeight}px`, height: `${kRowHeight}px` }}
      aria-selected={selected ? 'true' : 'false'}
      data-testid="annotation-row"
      data-annotation-id={annotation.id}
      onClick={(e) => {
        if (e.shiftKey || e.ctrlKey || e.metaKey) editorStore.toggleSelected(annotation.id);
        else editorStore.select([annotation.id]);
      }}
    >
      <span class="kvo-annotation-swatch" style={{ background: colorOf(annotation.classId) }} />
      {classes.length >= 2 ? (
        <select
          class="kvo-input kvo-input-sm"
          value={annotation.classId}
          aria-label="Class"
          onClick={(e) => e.stopPropagation()}
          onChange={(e) => void editorStore.reclassify([annotation.id], Number(e.currentTarget.value))}
        >
          {classes.map((c) => (
            <option key={c.id} value={c.id}>
              {c.name}
            </option>
          ))}
        </select>
      ) : (
        <span class="kvo-annotation-class">{cls?.name ?? `Class ${annotation.classId}`}</span>
      )}
      <span class="kvo-annotation-kind">{kKindLabels[annotation.geometry.type]}</span>
      <button
        type="button"
        class="kvo-annotation-delete"
        aria-label="Delete annotation"
        title="Delete"
        onClick={(e) => {
          e.stopPropagation();
          void editorStore.deleteAnnotations([annotation.id]);
        }}
      >
        ×
      </button>
    </li>
  );
}

export function AnnotationsTab() {
  const state = useEditorState();
  const scroller = useRef<HTMLDivElement>(null);
  const [windowed, setWindowed] = useState({ top: 0, height: 480 });
  useEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const measure = () => setWindowed({ top: el.scrollTop, height: el.clientHeight || 480 });
    measure();
    const resize = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(measure);
    resize?.observe(el);
    return () => resize?.disconnect();
  }, [state.status]);

  // The selected row scrolls into view when it is chosen on the canvas.
  const first = state.selection[0];
  useEffect(() => {
    const el = scroller.current;
    if (!el || !first || state.selection.length !== 1) return;
    const index = state.annotations.findIndex((a) => a.id === first);
    if (index === -1) return;
    const top = index * kRowHeight;
    if (top < el.scrollTop || top + kRowHeight > el.scrollTop + el.clientHeight) el.scrollTop = top - el.clientHeight / 2;
  }, [first]);

  if (!state.imageId) return <p class="app-empty-note">Select an image to see its annotations.</p>;
  if (state.status === 'loading') return <p class="app-empty-note">Loading annotations…</p>;
  if (state.status === 'error') return <p class="app-empty-note">{state.error}</p>;
  const list = state.annotations;
  if (list.length === 0) return <p class="app-empty-note">{kTexts.noAnnotations}</p>;
  const [from, to] = visibleRows(windowed.top, windowed.height, list.length);
  const selected = new Set(state.selection);
  return (
    <div
      ref={scroller}
      class="kvo-annotation-list"
      data-testid="annotation-list"
      data-count={list.length}
      onScroll={(e) => setWindowed({ top: e.currentTarget.scrollTop, height: e.currentTarget.clientHeight || 480 })}
    >
      <ul style={{ height: `${list.length * kRowHeight}px` }} aria-label="Annotations">
        {list.slice(from, to).map((a, i) => (
          <Row key={a.id} annotation={a} index={from + i} selected={selected.has(a.id)} />
        ))}
      </ul>
    </div>
  );
}
