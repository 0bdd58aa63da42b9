// The Convert menu: the conversions the selection's kind allows, gated by the export format.
import { useEffect, useRef, useState } from 'preact/hooks';
import type { Annotation, GeometryKind, ProjectSummary } from '../../bridge/types';
import { formatNote } from './gates';
import type { ConvertKind } from './model/editor-state';
import { editorStore } from './model/store';
import { kTexts } from './model/texts';

interface Entry {
  label: string;
  kind: ConvertKind | 'removeVertex';
}

const kEntries: Record<GeometryKind, Entry[]> = {
  box: [
    { label: 'To polygon', kind: 'polygon' },
    { label: 'To oriented box', kind: 'orientedBox' },
    { label: 'To editable mask', kind: 'mask' },
  ],
  polygon: [
    { label: 'To box', kind: 'box' },
    { label: 'To oriented box', kind: 'orientedBox' },
    { label: 'To editable mask', kind: 'mask' },
    { label: 'Remove selected vertex', kind: 'removeVertex' },
  ],
  orientedBox: [
    { label: 'To box', kind: 'box' },
    { label: 'To polygon', kind: 'polygon' },
    { label: 'To editable mask', kind: 'mask' },
  ],
  mask: [
    { label: 'To box', kind: 'box' },
    { label: 'To polygon', kind: 'polygon' },
    { label: 'To oriented box', kind: 'orientedBox' },
  ],
  keypoints: [{ label: 'To box', kind: 'box' }],
};

export function convertEntries(
  annotation: Annotation,
  project: ProjectSummary | null,
  vertexSelected: boolean,
): { label: string; kind: Entry['kind']; disabledReason: string | null }[] {
  return kEntries[annotation.geometry.type].map((entry) => ({
    ...entry,
    disabledReason:
      entry.kind === 'removeVertex' ? (vertexSelected ? null : 'Select a vertex first') : formatNote(entry.kind, project),
  }));
}

export function ConvertMenu({ annotation, project }: { annotation: Annotation; project: ProjectSummary | null }) {
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const vertex = editorStore.getState().selectedVertex;
  const entries = convertEntries(annotation, project, vertex?.annotationId === annotation.id);

  useEffect(() => {
    if (!open) return;
    const onDown = (e: PointerEvent) => {
      if (!root.current?.contains(e.target as Node)) setOpen(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.stopPropagation();
        setOpen(false);
      }
    };
    window.addEventListener('pointerdown', onDown, true);
    window.addEventListener('keydown', onKey, true);
    return () => {
      window.removeEventListener('pointerdown', onDown, true);
      window.removeEventListener('keydown', onKey, true);
    };
  }, [open]);

  return (
    <div class="kvo-convert" ref={root}>
      <button
        type="button"
        class="kvo-button kvo-button-secondary kvo-button-sm"
        aria-haspopup="menu"
        aria-expanded={open ? 'true' : 'false'}
        data-testid="convert-menu-button"
        onClick={() => setOpen((o) => !o)}
      >
        {kTexts.convertMenu}
      </button>
      {open ? (
        <div class="kvo-convert-menu" role="menu" data-testid="convert-menu">
          {entries.map((entry) => (
            <button
              key={entry.label}
              type="button"
              role="menuitem"
              disabled={!!entry.disabledReason}
              title={entry.disabledReason ?? undefined}
              data-testid="convert-entry"
              onClick={() => {
                setOpen(false);
                if (entry.kind === 'removeVertex') editorStore.removeSelectedVertex();
                else editorStore.convertSelection(entry.kind);
              }}
            >
              {entry.label}
            </button>
          ))}
        </div>
      ) : null}
    </div>
  );
}
