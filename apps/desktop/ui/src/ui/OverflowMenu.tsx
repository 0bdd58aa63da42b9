import type { ComponentChildren } from 'preact';
import { createPortal } from 'preact/compat';
import { useEffect, useRef, useState } from 'preact/hooks';
import { placementStyle, useFloatingPlacement } from './floating';

export interface OverflowItem {
  key: string;
  node: ComponentChildren;
}

export const overflowTriggerName = (count: number) => `${count} more control${count === 1 ? '' : 's'}`;

export function OverflowMenu({ items }: { items: OverflowItem[] }) {
  const trigger = useRef<HTMLButtonElement>(null);
  const panel = useRef<HTMLDivElement>(null);
  const [open, setOpen] = useState(false);
  const placement = useFloatingPlacement(trigger, open, 'bottom-end');

  useEffect(() => {
    if (!open) return;
    const onPointerDown = (event: PointerEvent) => {
      const target = event.target as Node;
      if (trigger.current?.contains(target) || panel.current?.contains(target)) return;
      setOpen(false);
    };
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key === 'Escape') setOpen(false);
    };
    document.addEventListener('pointerdown', onPointerDown, true);
    document.addEventListener('keydown', onKeyDown, true);
    return () => {
      document.removeEventListener('pointerdown', onPointerDown, true);
      document.removeEventListener('keydown', onKeyDown, true);
    };
  }, [open]);

  return (
    <>
      <button
        ref={trigger}
        type="button"
        class="kvo-button kvo-button-quiet kvo-button-md kvo-button-icon-only kvo-overflow-trigger"
        aria-label={overflowTriggerName(items.length)}
        aria-expanded={open ? 'true' : 'false'}
        title="More controls"
        onClick={() => setOpen((o) => !o)}
      >
        <span aria-hidden="true">···</span>
      </button>
      {open && placement
        ? createPortal(
            <div ref={panel} class="kvo-overflow-panel" style={placementStyle(placement)}>
              {items.map((item) => (
                <div key={item.key} class="kvo-overflow-row">
                  {item.node}
                </div>
              ))}
            </div>,
            document.body,
          )
        : null}
    </>
  );
}
