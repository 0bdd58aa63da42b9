// The command bar gets denser when its content does not fit, and lighter when it does.
import { useLayoutEffect, useRef, useState } from 'preact/hooks';

export const kDensities = ['full', 'compact', 'tight', 'minimal'] as const;
export type Density = (typeof kDensities)[number];

export const kDensitySlackPx = 24;
export const kDensityMaxSteps = 4;

/** One measurement: the next density, or null to stop. */
export function nextDensity(density: Density, contentWidth: number, barWidth: number): Density | null {
  const index = kDensities.indexOf(density);
  if (contentWidth > barWidth) return index < kDensities.length - 1 ? (kDensities[index + 1] ?? null) : null;
  if (contentWidth + kDensitySlackPx <= barWidth) return index > 0 ? (kDensities[index - 1] ?? null) : null;
  return null;
}

/**
 * The content's own width in layout pixels: its parts without the spacer that fills the rest,
 * and the gaps. The shell's entrance scales it down for a moment, and a measure taken then must
 * not read as room to spare.
 */
export function naturalWidth(content: HTMLElement): number {
  const parts = [...content.children].filter((el) => !el.classList.contains('app-spacer'));
  const gap = parseFloat(getComputedStyle(content).columnGap) || 0;
  const shown = content.getBoundingClientRect().width;
  const scale = content.offsetWidth > 0 && shown > 0 ? shown / content.offsetWidth : 1;
  const widths = parts.reduce((sum, el) => sum + el.getBoundingClientRect().width, 0) / scale;
  return widths + gap * Math.max(0, parts.length - 1);
}

/**
 * Sets data-density on the bar after each change of its size, and when `parts` (what the bar
 * holds) changes: at most four steps, in the next animation frame each. Once a measurement made
 * it denser it does not turn lighter again in the same round, which would flip back and forth.
 */
export function useDensity(
  bar: { current: HTMLElement | null },
  content: { current: HTMLElement | null },
  parts: string,
): Density {
  const [density, setDensity] = useState<Density>('full');
  const current = useRef<Density>('full');
  const settleRef = useRef<() => void>(() => {});
  useLayoutEffect(() => {
    const el = bar.current;
    if (!el || typeof ResizeObserver === 'undefined') return;
    let frame = 0;
    const settle = () => {
      cancelAnimationFrame(frame);
      let steps = 0;
      let wentDenser = false;
      const measure = () => {
        const inner = content.current;
        if (!inner || steps >= kDensityMaxSteps) return;
        steps++;
        const style = getComputedStyle(el);
        const room = el.clientWidth - (parseFloat(style.paddingLeft) || 0) - (parseFloat(style.paddingRight) || 0);
        const next = nextDensity(current.current, naturalWidth(inner), room);
        if (!next) return;
        const denser = kDensities.indexOf(next) > kDensities.indexOf(current.current);
        if (!denser && wentDenser) return;
        wentDenser ||= denser;
        current.current = next;
        el.setAttribute('data-density', next);
        setDensity(next);
        frame = requestAnimationFrame(measure);
      };
      frame = requestAnimationFrame(measure);
    };
    settleRef.current = settle;
    const observer = new ResizeObserver(settle);
    observer.observe(el);
    // Text widths change once the interface font has loaded.
    void document.fonts?.ready.then(() => settleRef.current === settle && settle());
    return () => {
      observer.disconnect();
      cancelAnimationFrame(frame);
    };
  }, [bar, content]);
  useLayoutEffect(() => settleRef.current(), [parts]);
  return density;
}
