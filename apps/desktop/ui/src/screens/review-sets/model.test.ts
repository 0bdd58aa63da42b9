import { describe, expect, it } from 'vitest';
import type { MovedFromSet, ReviewSet } from '../../bridge/types';
import {
  assigneeOf,
  checkRange,
  customTooFar,
  defaultRangeEnd,
  defaultReviewerCount,
  defaultSetName,
  divideBlock,
  divideDone,
  manageTooFar,
  moveButtonLabel,
  moveDone,
  movedSummary,
  previewExtend,
  previewReplace,
  removeRequest,
  resizeNames,
  setsAfterMove,
  setsForSize,
} from './model';

const set = (id: string, imageIds: string[], extra: Partial<ReviewSet> = {}): ReviewSet => ({
  id,
  name: id,
  imageIds,
  createdAt: '2024-01-01T00:00:00Z',
  createdBy: 'usr_1',
  ...extra,
});

describe('divide defaults and previews', () => {
  it.each([
    [0, 'Set A'],
    [1, 'Set B'],
    [25, 'Set Z'],
    [26, 'Set 27'],
    [27, 'Set 28'],
  ])('position %i is named %s', (position, name) => expect(defaultSetName(position)).toBe(name));

  it.each([
    [0, 2],
    [1, 2],
    [5, 5],
    [8, 8],
    [9, 8],
  ])('%i contributors give %i reviewers', (contributors, reviewers) => expect(defaultReviewerCount(contributors)).toBe(reviewers));

  it('keeps typed names at their positions and names new positions by default', () => {
    expect(resizeNames(['Mine', ' '], 4)).toEqual(['Mine', ' ', 'Set C', 'Set D']);
    expect(resizeNames(['Mine', 'Other', 'Third'], 1)).toEqual(['Mine']);
  });

  it('deals like cards: 5 images over 3 sets preview 2, 2, 1', () => {
    expect(previewReplace(5, 3)).toEqual([2, 2, 1]);
    expect(previewReplace(7, 3)).toEqual([3, 2, 2]);
    expect(previewReplace(2, 4)).toEqual([1, 1, 0, 0]);
  });

  it('adds new images to the smallest sets first, ties in file order', () => {
    // A 5, B 2, C 2 and four new images: dealt B, C, A, B.
    expect(previewExtend([5, 2, 2], 4)).toEqual([1, 2, 1]);
    expect(previewExtend([3, 3, 3], 2)).toEqual([1, 1, 0]);
    expect(previewExtend([], 4)).toEqual([]);
  });

  it('needs max(1, ceil(count / size)) sets for a fixed size', () => {
    expect([setsForSize(0, 250), setsForSize(250, 250), setsForSize(251, 250), setsForSize(10, 0)]).toEqual([1, 1, 2, 10]);
  });
});

describe('divide blocking texts', () => {
  it.each([
    [{ mode: 'extend', count: 8, inNoSet: 0, names: [] }, 'Every image in this selection is already in a set.'],
    [{ mode: 'extend', count: 8, inNoSet: 1, names: [] }, null],
    [{ mode: 'replace', count: 0, inNoSet: 0, names: ['A'] }, 'There are no images matching this selection to divide.'],
    [{ mode: 'replace', count: 5, inNoSet: 5, names: ['A', '   '] }, 'Every set needs a name.'],
    [{ mode: 'replace', count: 5, inNoSet: 5, names: ['Batch', ' batch '] }, 'Two sets cannot share a name.'],
    [{ mode: 'replace', count: 5, inNoSet: 5, names: ['Élan', 'ÉLAN'] }, 'Two sets cannot share a name.'],
    [{ mode: 'replace', count: 2, inNoSet: 2, names: ['A', 'B', 'C'] }, 'Only 2 images to divide, so some sets would be empty.'],
    [{ mode: 'replace', count: 3, inNoSet: 3, names: ['A', 'B', 'C'] }, null],
  ] as const)('%o → %s', (input, text) => expect(divideBlock({ ...input, names: [...input.names] })).toBe(text));

  it('reports what a split dealt', () => {
    expect(divideDone(0, 2)).toBe('Nothing new to divide — every image in that selection was already in a set');
    expect(divideDone(8, 2)).toBe('Divided 8 images across 2 sets');
  });
});

describe('range checks', () => {
  it.each([
    ['1', '100', 50, { ok: true, start: 1, end: 50, count: 50 }],
    ['50', '50', 50, { ok: true, start: 50, end: 50, count: 1 }],
    ['51', '60', 50, { ok: false, error: 'There are only 50 images to divide.' }],
    ['1', '1.5', 50, { ok: false, error: 'Both range ends must be whole numbers.' }],
    ['', '5', 50, { ok: false, error: 'Both range ends must be whole numbers.' }],
    ['0', '5', 50, { ok: false, error: 'The range starts at image 1.' }],
    ['-3', '5', 50, { ok: false, error: 'The range starts at image 1.' }],
    ['6', '5', 50, { ok: false, error: '“To” must be the same as “From” or later.' }],
    // An unknown or empty list is not checked and nothing is cut.
    ['900', '1000', null, { ok: true, start: 900, end: 1000, count: 101 }],
    ['900', '1000', 0, { ok: true, start: 900, end: 1000, count: 101 }],
  ] as const)('%s to %s of %s', (from, to, total, expected) => expect(checkRange(from, to, total, customTooFar)).toEqual(expected));

  it('the manage dialog words the last check for the whole dataset', () => {
    expect(checkRange('201', '300', 200, manageTooFar)).toEqual({ ok: false, error: 'There are only 200 images in total.' });
  });

  it('starts ranges at 1 to min(max(total, 1), 100)', () => {
    expect([defaultRangeEnd(0), defaultRangeEnd(40), defaultRangeEnd(5000), defaultRangeEnd(null), defaultRangeEnd(null, 100)]).toEqual([
      1, 40, 100, 1, 100,
    ]);
  });
});

describe('moved summary', () => {
  const moved = (setName: string, count: number, nowEmpty = false): MovedFromSet => ({ setId: `rset_${setName}`, setName, moved: count, nowEmpty });
  it.each([
    [[], ''],
    [[moved('Set A', 3)], ', moving 3 images from Set A'],
    [[moved('Set A', 3, true)], ', moving 3 images from Set A — Set A is now empty'],
    [[moved('Set A', 3, true), moved('Set B', 2)], ', moving 5 images from 2 other splits — Set A is now empty'],
    [[moved('Set A', 1, true), moved('Set B', 2, true)], ', moving 3 images from 2 other splits — Set A, Set B are now empty'],
  ])('%j', (list, text) => expect(movedSummary(list)).toBe(text));
});

describe('moving the selection', () => {
  const sets = [set('rset_a', ['img_1', 'img_2', 'img_3']), set('rset_b', ['img_4', 'img_5'])];

  it('takes the ids out of every set and appends them to the target in selection order', () => {
    expect(setsAfterMove(sets, ['img_5', 'img_1'], 'rset_a').map((s) => s.imageIds)).toEqual([['img_2', 'img_3', 'img_5', 'img_1'], ['img_4']]);
    expect(setsAfterMove(sets, ['img_2', 'img_4'], null).map((s) => s.imageIds)).toEqual([['img_1', 'img_3'], ['img_5']]);
  });

  it('labels the button by the choice', () => {
    expect(moveButtonLabel(3, null)).toBe('Move');
    expect(moveButtonLabel(1, '')).toBe('Take 1 image out of every set');
    expect(moveButtonLabel(3, { name: 'Set B' })).toBe('Move 3 images to Set B');
  });

  it('names the target from the answer, else "another set"', () => {
    const answer = { revision: 4, sets };
    expect(moveDone(2, null, answer)).toBe('Took 2 images out of every set');
    expect(moveDone(2, 'rset_b', answer)).toBe('Moved 2 images to rset_b');
    expect(moveDone(2, 'rset_gone', answer)).toBe('Moved 2 images to another set');
  });
});

describe('remove request', () => {
  const full = set('rset_a', ['img_1']);
  it.each([
    [{ kind: 'setStatus', status: 'approved' }, { setStatus: 'approved' }],
    [{ kind: 'keepStatus' }, { keepStatus: null }],
    [{ kind: 'moveToSet', targetId: 'rset_b' }, { moveToSet: 'rset_b' }],
    [{ kind: 'moveToSet', targetId: null }, undefined],
  ] as const)('%j sends %j', (choice, action) => {
    expect(removeRequest(full, choice, 3)).toEqual(action === undefined ? { id: 'rset_a', expectedRevision: 3 } : { id: 'rset_a', expectedRevision: 3, imageAction: action });
  });

  it('sends no image action for an empty set', () => {
    expect(removeRequest(set('rset_e', []), { kind: 'setStatus', status: 'approved' }, 3)).toEqual({ id: 'rset_e', expectedRevision: 3 });
  });
});

describe('assignee', () => {
  const nameOf = (userId: string) => (userId === 'usr_ann' ? 'Ann' : null);
  it.each([
    [{ mode: 'contributor', userId: 'usr_ann', customName: 'ignored' }, { assignee: 'usr_ann', assigneeName: 'Ann' }],
    [{ mode: 'contributor', userId: '', customName: 'ignored' }, { assignee: null, assigneeName: null }],
    [{ mode: 'custom', userId: 'usr_ann', customName: '  Bob  ' }, { assignee: null, assigneeName: 'Bob' }],
    [{ mode: 'custom', userId: '', customName: '   ' }, { assignee: null, assigneeName: null }],
  ] as const)('%j', (choice, expected) => expect(assigneeOf(choice, nameOf)).toEqual(expected));
});
