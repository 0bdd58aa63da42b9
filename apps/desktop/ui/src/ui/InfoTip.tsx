import type { ComponentChildren } from 'preact';
import { createPortal } from 'preact/compat';
import { useEffect, useId, useRef, useState } from 'preact/hooks';
import { infoTipSide, placementStyle, useFloatingPlacement } from './floating';
import { Icon } from './icons';

export function InfoTip({ label, content }: { label: string; content: ComponentChildren }) {
  const id = `kvo-infotip-${useId()}`;
  const button = useRef<HTMLButtonElement>(null);
  const tip = useRef<HTMLDivElement>(null);
  const [hovered, setHovered] = useState(false);
  const [focused, setFocused] = useState(false);
  const [pinned, setPinned] = useState(false);
  const open = pinned || hovered || focused;
  const placement = useFloatingPlacement(button, open, infoTipSide);

  useEffect(() => {
    if (!pinned) return;
    const onPointerDown = (event: PointerEvent) => {
      const target = event.target as Node;
      if (button.current?.contains(target) || tip.current?.contains(target)) return;
      setPinned(false);
    };
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key === 'Escape') setPinned(false);
    };
    document.addEventListener('pointerdown', onPointerDown, true);
    document.addEventListener('keydown', onKeyDown, true);
    return () => {
      document.removeEventListener('pointerdown', onPointerDown, true);
      document.removeEventListener('keydown', onKeyDown, true);
    };
  }, [pinned]);

  return (
    <>
      <button
        ref={button}
        type="button"
        class="kvo-infotip-button"
        aria-label={`About ${label}`}
        aria-expanded={pinned ? 'true' : 'false'}
        aria-describedby={open ? id : undefined}
        onClick={() => setPinned((p) => !p)}
        onPointerEnter={() => setHovered(true)}
        onPointerLeave={() => setHovered(false)}
        onFocus={() => setFocused(true)}
        onBlur={() => setFocused(false)}
      >
        <Icon name="info" size={14} />
      </button>
      {open && placement
        ? createPortal(
            <div ref={tip} id={id} role="tooltip" class="kvo-infotip" style={placementStyle(placement)}>
              {content}
            </div>,
            document.body,
          )
        : null}
    </>
  );
}
