import { describe, expect, it } from 'vitest';
import type { ReviewSet } from '../bridge/types';
import { reviewSetFilterOptions } from './DatasetPanel';

/** A set of `size` images; only its name, size and assignee matter to the filter. */
const set = (id: string, name: string, size: number, assignee?: string): ReviewSet => ({
  id,
  name,
  imageIds: Array.from({ length: size }, (_, i) => `img_${i}`),
  createdAt: '2024-01-01T00:00:00Z',
  createdBy: 'usr_1',
  ...(assignee ? { assignee } : {}),
});

describe('review-set filter options', () => {
  it('lists the viewer’s sets first, then by name, each with its size', () => {
    const sets = [set('rset_1', 'Zeta', 1), set('rset_2', 'Alpha', 0), set('rset_3', '<b>Mine</b>', 2, 'usr_me')];
    expect(reviewSetFilterOptions(sets, 'usr_me')).toEqual([
      { value: '', label: 'All sets' },
      { value: 'rset_3', label: '<b>Mine</b> (yours) — 2' },
      { value: 'rset_2', label: 'Alpha — 0' },
      { value: 'rset_1', label: 'Zeta — 1' },
    ]);
  });
});
