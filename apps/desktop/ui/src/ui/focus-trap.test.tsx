import { render } from 'preact';
import { useRef } from 'preact/hooks';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { useModalFocus } from './focus-trap';

function Card({ onEscape }: { onEscape: () => void }) {
  const card = useRef<HTMLDivElement>(null);
  const first = useRef<HTMLButtonElement>(null);
  useModalFocus(card, first, onEscape);
  return (
    <div ref={card}>
      <button ref={first} type="button">
        Close
      </button>
      <button type="button">Other</button>
    </div>
  );
}

const press = (key: string, shiftKey = false) =>
  window.dispatchEvent(new KeyboardEvent('keydown', { key, shiftKey, bubbles: true, cancelable: true }));

describe('modal focus', () => {
  const host = document.createElement('div');
  document.body.append(host);
  afterEach(() => render(null, host));

  it('takes Escape and focus in the same task the card is mounted, before any paint', () => {
    const onEscape = vi.fn();
    render(<Card onEscape={onEscape} />, host);
    expect(document.activeElement?.textContent).toBe('Close');
    press('Escape');
    expect(onEscape).toHaveBeenCalledTimes(1);
  });

  it('wraps Tab both ways and lets Escape go once unmounted', () => {
    const outside = document.createElement('button');
    document.body.append(outside);
    outside.focus();
    const onEscape = vi.fn();
    render(<Card onEscape={onEscape} />, host);
    press('Tab');
    expect(document.activeElement?.textContent).toBe('Other');
    press('Tab');
    expect(document.activeElement?.textContent).toBe('Close');
    press('Tab', true);
    expect(document.activeElement?.textContent).toBe('Other');
    render(null, host);
    expect(document.activeElement).toBe(outside);
    press('Escape');
    expect(onEscape).not.toHaveBeenCalled();
    outside.remove();
  });
});
