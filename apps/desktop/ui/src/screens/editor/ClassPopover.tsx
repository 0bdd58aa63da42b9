// The class popover after a new shape: at most nine classes, filtered by the typed text.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { ClassSummary } from '../../bridge/types';
import { useShell } from '../../shell/shell-context';
import type { Bounds } from './model/geometry';
import { classColors } from './model/scene';
import { editorStore } from './model/store';
import { kTexts } from './model/texts';
import { toScreen, type ViewTransform } from './model/view';

export const kPopoverClasses = 9;
const kGap = 8;
const kEdge = 4;

interface Size {
  width: number;
  height: number;
}

/**
 * Where the popover goes, in the canvas area's pixels: beside the shape's screen bounds, so that
 * it covers none of it. Right of the shape first, then left, above, below, each taken when the
 * area holds it; a shape too large for all four gets the popover at its top-left corner.
 */
export function popoverPlace(shape: Bounds, popover: Size, area: Size): { left: number; top: number } {
  const clampX = (x: number) => Math.max(kEdge, Math.min(x, area.width - popover.width - kEdge));
  const clampY = (y: number) => Math.max(kEdge, Math.min(y, area.height - popover.height - kEdge));
  const right = shape.maxX + kGap;
  if (right + popover.width <= area.width - kEdge) return { left: right, top: clampY(shape.minY) };
  const left = shape.minX - kGap - popover.width;
  if (left >= kEdge) return { left, top: clampY(shape.minY) };
  const above = shape.minY - kGap - popover.height;
  if (above >= kEdge) return { left: clampX(shape.minX), top: above };
  const below = shape.maxY + kGap;
  if (below + popover.height <= area.height - kEdge) return { left: clampX(shape.minX), top: below };
  return { left: clampX(shape.minX), top: clampY(shape.minY) };
}

export function listedClasses(classes: readonly ClassSummary[], filter: string): ClassSummary[] {
  const q = filter.trim().toLowerCase();
  return classes.filter((c) => q === '' || c.name.toLowerCase().includes(q)).slice(0, kPopoverClasses);
}

export function ClassPopover({ popover, view }: { popover: { annotationId: string; bounds: Bounds }; view: ViewTransform }) {
  const { project } = useShell();
  const [filter, setFilter] = useState('');
  const input = useRef<HTMLInputElement>(null);
  const panel = useRef<HTMLDivElement>(null);
  const classes = project?.classes ?? [];
  const listed = listedClasses(classes, filter);
  const colorOf = classColors(classes);
  const topLeft = toScreen(view, { x: popover.bounds.minX, y: popover.bounds.minY });
  const bottomRight = toScreen(view, { x: popover.bounds.maxX, y: popover.bounds.maxY });
  const shape = { minX: topLeft.x, minY: topLeft.y, maxX: bottomRight.x, maxY: bottomRight.y };

  // Placed once its own size is known, after every render (the view or the list may have changed).
  useLayoutEffect(() => {
    const el = panel.current;
    const area = el?.parentElement;
    if (!el || !area) return;
    const at = popoverPlace(shape, { width: el.offsetWidth, height: el.offsetHeight }, { width: area.clientWidth, height: area.clientHeight });
    el.style.left = `${at.left}px`;
    el.style.top = `${at.top}px`;
  });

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
      class="kvo-class-popover"
      role="dialog"
      aria-label="Assign class"
      data-testid="class-popover"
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
