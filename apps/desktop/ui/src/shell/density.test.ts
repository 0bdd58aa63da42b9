import { describe, expect, it } from 'vitest';
import { naturalWidth, nextDensity } from './density';

describe('command bar density', () => {
  const cases = [
    { from: 'full', content: 1300, bar: 1200, to: 'compact' },
    { from: 'tight', content: 1300, bar: 1200, to: 'minimal' },
    { from: 'minimal', content: 1300, bar: 1200, to: null },
    { from: 'minimal', content: 1176, bar: 1200, to: 'tight' },
    { from: 'compact', content: 1177, bar: 1200, to: null },
    { from: 'full', content: 800, bar: 1200, to: null },
  ] as const;
  for (const c of cases) {
    it(`${c.from} with ${c.content} px in ${c.bar} px`, () => {
      expect(nextDensity(c.from, c.content, c.bar)).toBe(c.to);
    });
  }
});

describe('the command bar content width', () => {
  // Parts of 300, 200 and 400 layout pixels around a spacer, 8 px apart, in a 1000 px content.
  function content(scale: number): HTMLElement {
    const box = document.createElement('div');
    box.style.columnGap = '8px';
    const sized = (el: HTMLElement, layout: number) => {
      Object.defineProperty(el, 'offsetWidth', { value: layout });
      el.getBoundingClientRect = () => ({ width: layout * scale }) as DOMRect;
      return el;
    };
    for (const [width, spacer] of [[300, false], [200, false], [0, true], [400, false]] as const) {
      const part = sized(document.createElement('div'), width);
      if (spacer) part.className = 'app-spacer';
      box.append(part);
    }
    document.body.append(box);
    return sized(box, 1000);
  }
  it.each([1, 0.992, 0.5])('reads layout pixels while the shell is scaled by %s', (scale) => {
    expect(naturalWidth(content(scale))).toBeCloseTo(916, 6);
  });
});
