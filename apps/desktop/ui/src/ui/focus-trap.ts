// Keeps keyboard focus inside a modal card.
import { useLayoutEffect, useRef } from 'preact/hooks';

const kFocusable =
  'button:not([disabled]), a[href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]';

export function focusableIn(container: HTMLElement): HTMLElement[] {
  return [...container.querySelectorAll<HTMLElement>(kFocusable)].filter((el) => el.getAttribute('tabindex') !== '-1');
}

// Open modal cards, the newest last: only the newest one takes the keys.
const openCards: object[] = [];

/**
 * Focuses `initial` on open and gives focus back on close; Tab and Shift+Tab wrap inside the
 * card; Escape, caught before other handlers, calls onEscape. A layout effect, so that the keys are
 * caught from the first frame the card is on screen rather than after the next paint.
 */
export function useModalFocus(
  card: { current: HTMLElement | null },
  initial: { current: HTMLElement | null },
  onEscape: () => void,
): void {
  const escape = useRef(onEscape);
  escape.current = onEscape;
  useLayoutEffect(() => {
    const previous = document.activeElement as HTMLElement | null;
    initial.current?.focus();
    const self = {};
    openCards.push(self);
    const onKeyDown = (event: KeyboardEvent) => {
      const el = card.current;
      if (!el || openCards[openCards.length - 1] !== self) return;
      if (event.key === 'Escape') {
        event.preventDefault();
        event.stopImmediatePropagation();
        escape.current();
        return;
      }
      if (event.key !== 'Tab') return;
      const items = focusableIn(el);
      if (items.length === 0) return;
      const index = items.indexOf(document.activeElement as HTMLElement);
      const next = event.shiftKey
        ? index <= 0
          ? items[items.length - 1]
          : items[index - 1]
        : index < 0 || index === items.length - 1
          ? items[0]
          : items[index + 1];
      event.preventDefault();
      next?.focus();
    };
    window.addEventListener('keydown', onKeyDown, true);
    return () => {
      openCards.splice(openCards.indexOf(self), 1);
      window.removeEventListener('keydown', onKeyDown, true);
      previous?.focus?.();
    };
  }, [card, initial]);
}
