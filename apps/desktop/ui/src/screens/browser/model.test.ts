import { describe, expect, it } from 'vitest';
import type { QcTag } from '../../bridge/types';
import { kEmptyScope } from '../../state/scope';
import {
  asksForNextMatch,
  bulkTagKeys,
  centringScroll,
  clickMarks,
  disappearedBelowOffset,
  jumpWindowStart,
  positionBoxTarget,
  qcTagFromKey,
  reloadPlan,
  scopeChips,
  scopeCountText,
  toggleQcTag,
  visibleRange,
  withCustomTag,
} from './model';

describe('list window plans', () => {
  it.each([
    ['new filters', true, 600, 900, { offset: 0, limit: 200 }],
    ['reload of a short window', false, 0, 50, { offset: 0, limit: 200 }],
    ['reload of an extended window', false, 400, 350, { offset: 400, limit: 350 }],
    ['reload at the cap', false, 0, 1000, { offset: 0, limit: 1000 }],
    ['reload past the cap', false, 200, 1001, { offset: 200, limit: 1000 }],
  ])('%s', (_, changed, start, loaded, plan) => {
    expect(reloadPlan(changed, start, loaded)).toEqual(plan);
  });

  it.each([
    [0, 500, 400, 300],
    [0, 150, 400, 0],
    [0, 500, 0, null],
    [0, 0, 400, null],
    [3, 500, 400, null],
  ])('an answer of %i items, total %i, at offset %i reloads from %s', (items, total, offset, again) => {
    expect(disappearedBelowOffset(items, total, offset)).toBe(again);
  });

  it.each([
    [1, 5000, 0],
    [101, 5000, 0],
    [102, 5000, 1],
    [2500, 5000, 2399],
    [5000, 5000, 4800],
    [4901, 5000, 4800],
    [50, 120, 0],
  ])('a jump to position %i of %i loads from %i', (position, total, start) => {
    expect(jumpWindowStart(position, total)).toBe(start);
  });
});

describe('position box', () => {
  it.each([
    ['0', 5, 40, 1],
    ['1', 5, 40, 1],
    ['40', 5, 40, 40],
    ['41', 5, 40, 40],
    ['99999999999', 5, 40, 40],
    ['5', 5, 40, null],
    ['', 5, 40, null],
    ['7', 5, 0, null],
    ['12', null, 40, 12],
  ])('%j with the current %s of %i jumps to %s', (text, current, total, target) => {
    expect(positionBoxTarget(text, current, total)).toBe(target);
  });
});

describe('next match after a status change', () => {
  it.each([
    ['unreviewed', 'approved', true],
    ['unreviewed', 'unreviewed', false],
    ['needsChanges', 'approved', true],
    ['approved', 'needsChanges', false],
    ['', 'approved', false],
  ] as const)('filter %j, new status %s: %s', (filter, status, asks) => {
    expect(asksForNextMatch(filter, status)).toBe(asks);
  });
});

describe('filmstrip geometry', () => {
  it.each([
    [0, 1120, 50, { first: 0, end: 12 }],
    [0, 1120, 5, { first: 0, end: 5 }],
    [5600, 1120, 1000, { first: 48, end: 62 }],
    [5650, 1120, 1000, { first: 48, end: 63 }],
    [0, 0, 10, { first: 0, end: 2 }],
  ])('scrolled to %i in %i px over %i cells', (left, width, count, range) => {
    expect(visibleRange(left, width, count)).toEqual(range);
  });

  it.each([
    ['well inside', 5, 0, 1120, null],
    ['on the first cell', 0, 0, 1120, 0],
    ['one cell from the right edge', 9, 0, 1120, 504],
    ['out of view', 40, 0, 1120, 3976],
  ])('%s', (_, index, left, width, target) => {
    expect(centringScroll(index, left, width)).toBe(target);
  });
});

describe('marks', () => {
  const ids = ['a', 'b', 'c', 'd', 'e'];
  it.each([
    ['a plain click selects and clears', { marked: ['b'], anchor: 'b' }, 'd', {}, { marked: [], anchor: 'd', select: true }],
    ['Ctrl adds a mark', { marked: ['b'], anchor: 'b' }, 'd', { toggle: true }, { marked: ['b', 'd'], anchor: 'd', select: false }],
    ['Ctrl removes a mark', { marked: ['b', 'd'], anchor: 'd' }, 'b', { toggle: true }, { marked: ['d'], anchor: 'b', select: false }],
    ['Shift marks forwards from the last click', { marked: [], anchor: 'b' }, 'd', { range: true }, { marked: ['b', 'c', 'd'], anchor: 'b', select: false }],
    ['Shift marks backwards and keeps other marks', { marked: ['e'], anchor: 'd' }, 'b', { range: true }, { marked: ['e', 'b', 'c', 'd'], anchor: 'd', select: false }],
    ['Shift with no click yet starts at the selection', { marked: [], anchor: null }, 'c', { range: true }, { marked: ['a', 'b', 'c'], anchor: 'a', select: false }],
    ['Shift from an image no longer loaded', { marked: [], anchor: 'z' }, 'c', { range: true }, { marked: [], anchor: 'c', select: false }],
  ])('%s', (_, marks, id, mods, expected) => {
    expect(clickMarks(marks, ids, id, 'a', { toggle: false, range: false, ...mods })).toEqual(expected);
  });
});

describe('bulk tag keys', () => {
  it('offers the fixed kinds, then each counted custom tag once', () => {
    expect(bulkTagKeys(['other:night', 'blurry', 'other:', 'oddity', 'other:night', 'other:glare'])).toEqual([
      'blurry',
      'missingAnnotation',
      'wrongClass',
      'badPolygon',
      'duplicate',
      'classAmbiguity',
      'other:night',
      'other:glare',
    ]);
  });

  it.each([
    ['blurry', { kind: 'blurry' }],
    ['other:night shot', { kind: 'other', label: 'night shot' }],
    ['other:', null],
    ['fuzzy', null],
  ])('the key %j is sent as %j', (key, tag) => {
    expect(qcTagFromKey(key)).toEqual(tag);
  });
});

describe('QC tags of one image', () => {
  const blurry: QcTag = { kind: 'blurry' };
  const night: QcTag = { kind: 'other', label: 'night' };
  it.each([
    ['adds at the end', [night], blurry, [night, blurry]],
    ['removes every copy', [blurry, night, blurry], blurry, [night]],
    ['a custom "blurry" is another tag', [{ kind: 'other', label: 'blurry' }] as QcTag[], blurry, [{ kind: 'other', label: 'blurry' }, blurry]],
  ])('toggle %s', (_, tags, tag, expected) => {
    expect(toggleQcTag(tags, tag)).toEqual(expected);
  });

  it.each([
    ['  night  ', [], [{ kind: 'other', label: 'night' }]],
    ['   ', [], null],
    ['night', [night], null],
    ['x'.repeat(64), [], [{ kind: 'other', label: 'x'.repeat(64) }]],
    ['x'.repeat(65), [], null],
    ['é'.repeat(64), [], [{ kind: 'other', label: 'é'.repeat(64) }]],
  ])('custom %j', (text, tags, expected) => {
    expect(withCustomTag(tags as QcTag[], text)).toEqual(expected);
  });
});

describe('scope bar', () => {
  const sets = [{ id: 'rset_1', name: 'Morning', imageIds: [], createdAt: '', createdBy: '' }];
  it.each([
    [{ status: 'unreviewed' }, ['Waiting']],
    [{ status: 'approved', split: 'train' }, ['Train', 'Approved']],
    [{ reviewSetId: 'rset_1', qc: 'any' }, ['Set: Morning', 'Any QC tag']],
    [{ reviewSetId: 'rset_gone', qc: 'none' }, ['Set: removed set', 'No QC tag']],
    [{ qc: 'tag:wrongClass', findingRule: '*' }, ['Tag: Wrong class', 'Any data issue']],
    [{ qc: 'tag:other:<b>x</b>', findingRule: 'bbox.zero_area' }, ['Tag: <b>x</b>', 'Issue: bbox.zero_area']],
  ])('%j', (fields, labels) => {
    expect(scopeChips({ ...kEmptyScope, ...fields } as typeof kEmptyScope, sets).map((c) => c.label)).toEqual(labels);
  });

  it.each([
    [0, '0 images in'],
    [1, '1 image in'],
    [8, '8 images in'],
  ])('%i', (total, text) => {
    expect(scopeCountText(total)).toBe(text);
  });
});
