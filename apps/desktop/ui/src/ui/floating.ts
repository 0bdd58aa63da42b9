// Placement of floating elements (tooltips, info tips, menus) in the top layer.
import type { RefObject } from 'preact';
import { useLayoutEffect, useState } from 'preact/hooks';

export type Side = 'right' | 'bottom' | 'bottom-end' | 'top';

export interface AnchorRect {
  top: number;
  left: number;
  right: number;
  bottom: number;
  height: number;
}

/** Fixed-position CSS values of the floating element for one side of the anchor. */
export interface Placement {
  top?: number;
  left?: number;
  right?: number;
  bottom?: number;
  transform?: string;
}

export function placeFloating(side: Side, anchor: AnchorRect, viewport: { width: number; height: number }): Placement {
  switch (side) {
    case 'bottom':
      return { top: anchor.bottom + 4, left: anchor.left };
    case 'bottom-end':
      return { top: anchor.bottom + 4, right: Math.max(8, viewport.width - anchor.right) };
    case 'top':
      return { bottom: viewport.height - anchor.top + 4, right: viewport.width - anchor.right };
    case 'right':
      return { top: anchor.top + anchor.height / 2, left: anchor.right + 9, transform: 'translateY(-50%)' };
  }
}

/** An info tip opens towards the middle of the window. */
export function infoTipSide(anchor: AnchorRect, viewportWidth: number): Side {
  return anchor.left >= viewportWidth / 2 ? 'bottom-end' : 'bottom';
}

export function placementStyle(placement: Placement): Record<string, string> {
  const style: Record<string, string> = { position: 'fixed' };
  for (const key of ['top', 'left', 'right', 'bottom'] as const) {
    const value = placement[key];
    if (value !== undefined) style[key] = `${value}px`;
  }
  if (placement.transform) style.transform = placement.transform;
  return style;
}

const viewport = () => ({ width: window.innerWidth, height: window.innerHeight });

/** Follows the anchor on every scroll of any element and on every resize while open. */
export function useFloatingPlacement(
  anchor: RefObject<HTMLElement | null>,
  open: boolean,
  side: Side | ((rect: AnchorRect, width: number) => Side),
): Placement | null {
  const [placement, setPlacement] = useState<Placement | null>(null);
  useLayoutEffect(() => {
    if (!open) {
      setPlacement(null);
      return;
    }
    const update = () => {
      const el = anchor.current;
      if (!el) return;
      const rect = el.getBoundingClientRect();
      const vp = viewport();
      setPlacement(placeFloating(typeof side === 'function' ? side(rect, vp.width) : side, rect, vp));
    };
    update();
    window.addEventListener('scroll', update, true);
    window.addEventListener('resize', update);
    return () => {
      window.removeEventListener('scroll', update, true);
      window.removeEventListener('resize', update);
    };
  }, [open, anchor, side]);
  return placement;
}
