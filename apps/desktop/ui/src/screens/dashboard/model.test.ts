import { describe, expect, it } from 'vitest';
import type { ProjectStats, ReviewSetProgress, UserIdentity, WorkflowStatus } from '../../bridge/types';
import {
  attentionNotice,
  classBarWidth,
  contributorName,
  initials,
  nextUp,
  ownSet,
  percentText,
  qcTagName,
  sameScope,
  setOwner,
  sortedSets,
  splitGroupPartitions,
} from './model';

const stats = (counts: Partial<Record<WorkflowStatus, number>>, extra: Partial<ProjectStats> = {}): ProjectStats => {
  const rows = Object.entries(counts).map(([status, imageCount]) => ({ status: status as WorkflowStatus, imageCount: imageCount! }));
  return {
    imageCount: rows.reduce((s, r) => s + r.imageCount, 0),
    classCount: 1,
    annotatedImageCount: 0,
    taggedImageCount: 0,
    conflictCount: counts.conflict ?? 0,
    pendingCommit: false,
    countsByWorkflowStatus: rows,
    countsBySplitStatus: [],
    countsByClass: [],
    countsByQcTag: [],
    lastValidation: null,
    contributors: [],
    ...extra,
  };
};
const me: UserIdentity = { userId: 'u-me', displayName: 'Ada Lovelace', deviceId: 'd' };
const set = (name: string, extra: Partial<ReviewSetProgress> = {}): ReviewSetProgress => ({
  id: `rs_${name}`,
  name,
  total: 10,
  reviewed: 0,
  approved: 0,
  inReview: 0,
  waiting: 10,
  needsChanges: 0,
  ...extra,
});

describe('next up', () => {
  const mine = set('Birds', { assignee: 'u-me', waiting: 4, reviewed: 6 });
  const cases: [string, ProjectStats, ReviewSetProgress | null, Partial<ReturnType<typeof nextUp>>][] = [
    ['an empty project imports', stats({}), null, { kind: 'import', title: 'Bring in your images', label: 'Import dataset' }],
    ['conflicts come first, even with an own set', stats({ conflict: 3, unreviewed: 5 }), mine, { kind: 'open', tone: 'danger', title: 'Resolve 3 conflicts', scope: { status: 'conflict' } }],
    ['one conflict', stats({ conflict: 1 }), null, { title: 'Resolve 1 conflict' }],
    ['the own set with waiting images', stats({ unreviewed: 4, approved: 6 }), mine, {
      title: '4 images to review in Birds', detail: 'Your set. 6 of 10 already reviewed.', label: 'Continue reviewing',
      scope: { reviewSetId: 'rs_Birds', status: 'unreviewed' }, progress: { done: 6, total: 10, label: 'Birds' },
    }],
    ['a fresh own set', stats({ unreviewed: 1 }), set('Cats', { assignee: 'u-me', waiting: 1, reviewed: 0, total: 1 }), {
      title: '1 image to review in Cats', detail: 'Your set. Pick up right where it starts.', label: 'Start reviewing',
    }],
    ['one image sent back in the own set', stats({ needsChanges: 1 }), set('Dogs', { assignee: 'u-me', waiting: 0, needsChanges: 1 }), {
      title: '1 image in Dogs needs changes', label: 'Fix them', scope: { reviewSetId: 'rs_Dogs', status: 'needsChanges' },
    }],
    ['unreviewed with none reviewed', stats({ unreviewed: 8 }), null, {
      title: '8 images to review', detail: 'A fresh start. Work through them one by one.', label: 'Start reviewing', scope: { status: 'unreviewed' },
    }],
    ['unreviewed after some reviews', stats({ unreviewed: 2, approved: 1, skipped: 1, needsChanges: 1, inReview: 4 }), null, {
      detail: '3 already reviewed. Keep the momentum.', label: 'Continue reviewing',
    }],
    ['needs changes', stats({ needsChanges: 2, approved: 5 }), null, { title: '2 images need changes', scope: { status: 'needsChanges' } }],
    ['one needs changes', stats({ needsChanges: 1 }), null, { title: '1 image needs changes' }],
    ['in review', stats({ inReview: 1, approved: 5 }), null, { title: '1 image still in review', label: 'Finish review' }],
    ['everything reviewed', stats({ approved: 5, skipped: 1 }), null, { kind: 'export', title: 'Everything is reviewed', label: 'Export dataset' }],
  ];
  it.each(cases)('%s', (_name, s, own, expected) => expect(nextUp(s, own, 'en-US')).toMatchObject(expected));
});

describe('attention notice', () => {
  const base = { committing: false, syncMode: 'direct', unsentCount: 0, canSend: true };
  it('puts an uncommitted change before validation errors', () => {
    const s = stats({ approved: 1 }, { pendingCommit: true, lastValidation: { ranAt: '', errorCount: 2, warningCount: 0, infoCount: 0 } });
    expect(attentionNotice({ ...base, stats: s })).toMatchObject({ kind: 'commit', text: 'You have changes that are not committed yet.', action: 'Commit now' });
    expect(attentionNotice({ ...base, stats: s, committing: true })?.action).toBe('Committing…');
  });
  it.each([
    [1, '1 data issue blocks a clean export.'],
    [2, '2 data issues block a clean export.'],
  ])('%i validation errors', (errorCount, text) => {
    const s = stats({}, { lastValidation: { ranAt: '', errorCount, warningCount: 0, infoCount: 0 } });
    expect(attentionNotice({ ...base, stats: s })).toMatchObject({ text, tone: 'danger' });
  });
  it('asks to send only outside direct mode', () => {
    expect(attentionNotice({ ...base, stats: stats({}), unsentCount: 1 })).toBeNull();
    expect(attentionNotice({ ...base, stats: stats({}), syncMode: 'mirrored', unsentCount: 1 })?.text).toBe('1 image is waiting to be shared.');
    expect(attentionNotice({ ...base, stats: stats({}), syncMode: 'mirrored', unsentCount: 3, canSend: false })).toBeNull();
  });
});

describe('percent text', () => {
  it.each([
    [0, 1000, '0%'],
    [1, 1000, '<1%'],
    [999, 1000, '>99%'],
    [1000, 1000, '100%'],
    [1200, 1000, '100%'],
    [5, 0, '0%'],
    [1, 3, '33%'],
  ])('%i of %i', (part, total, text) => expect(percentText(part, total)).toBe(text));
});

describe('names and marks', () => {
  it.each([
    ['Ada Lovelace', 'AL'],
    ['  grace.hopper ', 'GH'],
    ['night_shift-b', 'NS'],
    ['McDonald', 'MD'],
    ['birds', 'BI'],
    ['x', 'X'],
    ['   ', '?'],
  ])('initials of %j', (name, text) => expect(initials(name)).toBe(text));

  it.each([
    [{ userId: 'u-1234abcd', displayName: ' Lin ' }, 'Lin'],
    [{ userId: 'u-me', displayName: '' }, 'Ada Lovelace'],
    [{ userId: 'u-x9z8', displayName: null }, 'Contributor (x9z8)'],
  ])('contributor %j', (person, name) => expect(contributorName(person, me)).toBe(name));

  it('names the own row without a display name "Local User"', () => {
    expect(contributorName({ userId: 'u-me' }, { ...me, displayName: ' ' })).toBe('Local User');
  });

  it.each([
    ['blurry', 'Blurry'],
    ['other:glare', 'glare'],
    ['other:', 'other:'],
    ['custom', 'custom'],
  ])('QC tag %s', (tag, name) => expect(qcTagName(tag)).toBe(name));

  it('sizes class bars against the largest count', () => {
    expect(classBarWidth(1, 3)).toBe('33.333%');
    expect(classBarWidth(5, 0)).toBe('0%');
    expect(classBarWidth(7, 3)).toBe('100.000%');
  });
});

describe('sets, splits and scopes', () => {
  it('puts the own sets first, then by name', () => {
    const sorted = sortedSets([set('b'), set('a'), set('z', { assignee: 'u-me' })], me, 'en');
    expect(sorted.map((s) => s.name)).toEqual(['z', 'a', 'b']);
    expect(ownSet(sorted, me)?.name).toBe('z');
    expect(ownSet(sorted, null)).toBeNull();
  });

  // The split-work dialog stores only the chosen contributor's user id.
  it.each([
    ['a stored name first', { assignee: 'u-dana', assigneeName: ' Dee ' }, false, { name: 'Dee', avatar: 'Dee' }],
    ['the contributor with the assignee id', { assignee: 'u-dana' }, false, { name: 'Dana Reviewer', avatar: 'Dana Reviewer' }],
    ['a blank stored name', { assignee: 'u-dana', assigneeName: '  ' }, false, { name: 'Dana Reviewer', avatar: 'Dana Reviewer' }],
    ['the own set, named by its contributor row', { assignee: 'u-me' }, true, { name: 'Ada L.', avatar: 'Ada L.' }],
    ['the own set without a name', { assignee: 'u-nameless' }, true, { name: 'You', avatar: 'Sorting' }],
    ['an assignee the project does not know', { assignee: 'u-gone-x7k2' }, false, { name: 'Contributor (x7k2)', avatar: 'Contributor (x7k2)' }],
    ['nobody', {}, false, null],
    ['nobody, with the assignee only blank', { assignee: null, assigneeName: '' }, false, null],
  ])('names the owner of a set: %s', (_, fields, mine, owner) => {
    const contributors = [
      { userId: 'u-dana', displayName: 'Dana Reviewer' },
      { userId: 'u-me', displayName: 'Ada L.' },
      { userId: 'u-nameless', displayName: '  ' },
    ];
    expect(setOwner(set('Sorting', fields), contributors, me, mine)).toEqual(owner);
  });

  it('offers digits only when a split other than unassigned exists', () => {
    const only = stats({}, { countsBySplitStatus: [{ split: 'unassigned', status: 'unreviewed', imageCount: 8 }] });
    expect(splitGroupPartitions(only)).toEqual([]);
    const trainTest = stats({}, {
      countsBySplitStatus: [
        { split: 'test', status: 'approved', imageCount: 2 },
        { split: 'train', status: 'unreviewed', imageCount: 6 },
        { split: 'train', status: 'inReview', imageCount: 1 },
      ],
    });
    expect(splitGroupPartitions(trainTest)).toEqual([
      { split: 'train', total: 7, approved: 0, inReview: 1, waiting: 6 },
      { split: 'test', total: 2, approved: 2, inReview: 0, waiting: 0 },
    ]);
  });

  it('compares scopes with absent fields as empty', () => {
    expect(sameScope({ status: 'approved', split: '' }, { status: 'approved' })).toBe(true);
    expect(sameScope({ status: 'approved', split: 'train' }, { status: 'approved' })).toBe(false);
  });
});
