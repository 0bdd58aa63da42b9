import { cloneElement, type ComponentChildren, type VNode } from 'preact';
import { createPortal } from 'preact/compat';
import { useId, useRef, useState } from 'preact/hooks';
import { placementStyle, useFloatingPlacement, type Side } from './floating';

export interface TooltipProps {
  label: string;
  hint?: ComponentChildren;
  side?: Side;
  /** Exactly one control. */
  children: VNode;
}

export function Tooltip({ label, hint, side = 'right', children }: TooltipProps) {
  const id = `kvo-tooltip-${useId()}`;
  const anchor = useRef<HTMLSpanElement>(null);
  const [hovered, setHovered] = useState(false);
  const [focused, setFocused] = useState(false);
  const open = hovered || focused;
  const placement = useFloatingPlacement(anchor, open, side);
  return (
    <span
      ref={anchor}
      class="kvo-tooltip-anchor"
      onPointerEnter={() => setHovered(true)}
      onPointerLeave={() => setHovered(false)}
      onFocusIn={() => setFocused(true)}
      onFocusOut={() => setFocused(false)}
    >
      {cloneElement(children, { title: '', 'aria-describedby': id })}
      {open && placement
        ? createPortal(
            <div id={id} role="tooltip" class="kvo-tooltip" style={placementStyle(placement)}>
              <strong class="kvo-tooltip-label">{label}</strong>
              {hint ? <div class="kvo-tooltip-hint">{hint}</div> : null}
            </div>,
            document.body,
          )
        : null}
    </span>
  );
}
