import { describe, expect, it } from 'vitest';
import { nextDensity } from './density';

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
