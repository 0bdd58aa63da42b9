// The class popover after a new shape: at most nine classes, filtered by the typed text.
import { useEffect, useRef, useState } from 'preact/hooks';
import type { ClassSummary, Point } from '../../bridge/types';
import { useShell } from '../../shell/shell-context';
import { classColors } from './model/scene';
import { editorStore } from './model/store';
import { kTexts } from './model/texts';
import { toScreen, type ViewTransform } from './model/view';

export const kPopoverClasses = 9;
const kPopoverHeight = 300;
const kPopoverWidth = 240;

export function listedClasses(classes: readonly ClassSummary[], filter: string): ClassSummary[] {
  const q = filter.trim().toLowerCase();
  return classes.filter((c) => q === '' || c.name.toLowerCase().includes(q)).slice(0, kPopoverClasses);
}

export function ClassPopover({ popover, view }: { popover: { annotationId: string; anchor: Point }; view: ViewTransform }) {
  const { project } = useShell();
  const [filter, setFilter] = useState('');
  const input = useRef<HTMLInputElement>(null);
  const panel = useRef<HTMLDivElement>(null);
  const classes = project?.classes ?? [];
  const listed = listedClasses(classes, filter);
  const colorOf = classColors(classes);
  const at = toScreen(view, popover.anchor);
  // Above the shape when there is room, else below its corner; never past the canvas's right edge.
  const room = panel.current?.parentElement?.clientWidth ?? Infinity;
  const below = at.y < kPopoverHeight;

  const latest = useRef({ listed, filter });
  latest.current = { listed, filter };

  useEffect(() => {
    setFilter('');
    input.current?.focus({ preventScroll: true });
  }, [popover.annotationId]);

  useEffect(() => {
    // Caught before the canvas and the shortcut dispatcher see the key.
    const onKey = (e: KeyboardEvent) => {
      const { listed: shown, filter: typed } = latest.current;
      if (e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();
        editorStore.popoverDiscard();
        return;
      }
      if (/^[1-9]$/.test(e.key) && !e.ctrlKey && !e.metaKey && !e.altKey) {
        e.preventDefault();
        e.stopPropagation();
        const cls = shown[Number(e.key) - 1];
        if (cls) editorStore.popoverPick(cls.id);
        return;
      }
      if (e.key === 'Enter') {
        e.preventDefault();
        e.stopPropagation();
        const inFilter = e.target === input.current;
        const first = shown[0];
        if (first && (inFilter || typed.trim() !== '')) editorStore.popoverPick(first.id);
        else editorStore.popoverKeep();
        return;
      }
      if (panel.current?.contains(e.target as Node)) e.stopPropagation();
    };
    const onPointer = (e: PointerEvent) => {
      if (!panel.current?.contains(e.target as Node)) editorStore.popoverKeep();
    };
    window.addEventListener('keydown', onKey, true);
    window.addEventListener('pointerdown', onPointer, true);
    return () => {
      window.removeEventListener('keydown', onKey, true);
      window.removeEventListener('pointerdown', onPointer, true);
    };
  }, []);

  return (
    <div
      ref={panel}
      class={below ? 'kvo-class-popover kvo-class-popover-below' : 'kvo-class-popover'}
      role="dialog"
      aria-label="Assign class"
      data-testid="class-popover"
      style={{ left: `${Math.max(4, Math.min(at.x, room - kPopoverWidth - 4))}px`, top: `${Math.max(4, at.y)}px` }}
    >
      <input
        ref={input}
        class="kvo-input"
        type="text"
        placeholder={kTexts.assignClass}
        value={filter}
        onInput={(e) => setFilter(e.currentTarget.value)}
        aria-label={kTexts.assignClass}
      />
      {listed.length === 0 ? (
        <p class="kvo-class-popover-empty">{kTexts.noMatchingClass}</p>
      ) : (
        <ol>
          {listed.map((c, i) => (
            <li key={c.id}>
              <button type="button" data-testid="class-popover-option" onClick={() => editorStore.popoverPick(c.id)}>
                <span class="kvo-class-popover-key">{i + 1}</span>
                <span class="kvo-class-popover-swatch" style={{ background: colorOf(c.id) }} />
                <span>{c.name}</span>
              </button>
            </li>
          ))}
        </ol>
      )}
    </div>
  );
}
