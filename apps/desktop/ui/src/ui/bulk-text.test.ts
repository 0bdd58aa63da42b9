import { describe, expect, it } from 'vitest';
import type { BulkUpdateOutcome, ImageReviewState } from '../bridge/types';
import { bulkChangedText, restoredText } from './bulk-text';

const state = (imageId: string): ImageReviewState => ({ imageId, workflowStatus: 'unreviewed', approvedAt: null, qcTags: [], revision: 2 });
const outcome = (changed: number, skipped: number): BulkUpdateOutcome => ({
  before: Array.from({ length: changed }, (_, i) => state(`img_${i}`)),
  unchanged: 4,
  skipped,
});

describe('bulk texts', () => {
  it.each([
    [1, 0, 'Changed 1 image.'],
    [2, 0, 'Changed 2 images.'],
    [1, 1, 'Changed 1 image. Left 1 alone (in conflict or removed).'],
    [1200, 3, `Changed ${(1200).toLocaleString()} images. Left 3 alone (in conflict or removed).`],
    [0, 2, null],
  ])('%i changed, %i skipped', (changed, skipped, text) => {
    expect(bulkChangedText(outcome(changed, skipped))).toBe(text);
  });

  it.each([
    [3, 1, 'Restored 3 images; left 1 that changed since'],
    [3, 0, 'Restored 3 images'],
    [0, 2, 'Restored 0 images; left 2 that changed since'],
  ])('restored %i, skipped %i', (changed, skipped, text) => {
    expect(restoredText(outcome(changed, skipped))).toBe(text);
  });
});
