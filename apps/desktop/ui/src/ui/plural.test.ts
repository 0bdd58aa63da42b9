import { describe, expect, it } from 'vitest';
import { counted, countedOf } from './plural';

describe('counts in words', () => {
  it.each([
    [counted(0, 'image'), '0 images'],
    [counted(1, 'image'), '1 image'],
    [counted(2, 'class', 'classes'), '2 classes'],
    [counted(1200, 'annotation'), '1,200 annotations'],
    // The word goes with the whole, whatever the part.
    [countedOf(1, 1, 'class', 'classes'), '1 of 1 class'],
    [countedOf(0, 1, 'image'), '0 of 1 image'],
    [countedOf(1, 80, 'class', 'classes'), '1 of 80 classes'],
  ])('%s', (shown, wanted) => expect(shown).toBe(wanted));
});
