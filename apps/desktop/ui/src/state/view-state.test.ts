import { describe, expect, it } from 'vitest';
import type { ProjectSummary, ReviewSet } from '../bridge/types';
import { afterWindowLoad, jumpToEnd, neighboursOf, stepBy } from './navigation';
import { defaultReviewSet, filtersFromScope, initialScopeSelection, kEmptyScope, scopeFrom } from './scope';
import { deriveSyncDisplay } from './sync-display';
import { initialViewState, viewReducer, type Action, type ViewState } from './view-state';

const summary = (projectId: string): ProjectSummary => ({
  projectId,
  datasetRoot: `/data/${projectId}`,
  syncMode: 'direct',
  format: 'yolo_detection',
  imageCount: 8,
  annotationCount: 20,
  classes: [],
  diagnostics: [],
});

const start = () =>
  initialViewState({ theme: 'system', datasetPanelPinned: false, showFilmstrip: true, showInspector: true });
const run = (state: ViewState, ...actions: Action[]) => actions.reduce(viewReducer, state);

describe('view state', () => {
  it('toggles work from the newest state, so two quick presses both count', () => {
    const state = run(
      start(),
      { type: 'cycleTheme' },
      { type: 'cycleTheme' },
      { type: 'datasetPanel', open: 'toggle' },
      { type: 'datasetPanel', open: 'toggle' },
      { type: 'datasetPanel', open: 'toggle' },
      { type: 'filmstrip', shown: 'toggle' },
    );
    expect(state).toMatchObject({ theme: 'dark', datasetPanel: { open: true, pinned: false }, showFilmstrip: false });
  });

  it('a newly opened project shows the dashboard even after annotate', () => {
    const state = run(
      start(),
      { type: 'projectOpened', summary: summary('prj_1') },
      { type: 'showView', view: 'annotate' },
      { type: 'projectClosed' },
      { type: 'projectOpened', summary: summary('prj_2') },
    );
    expect(state.view).toBe('dashboard');
    expect(state.project?.projectId).toBe('prj_2');
  });

  it('a change of project clears qc and finding filters and the selection and raises the data counter', () => {
    const opened = run(start(), { type: 'projectOpened', summary: summary('prj_1') });
    const scoped = run(
      opened,
      { type: 'openScope', scope: { status: 'approved', qc: 'any', findingRule: '*', split: 'train' }, show: false },
      { type: 'imageSelection', imageIds: ['img_1'] },
    );
    const next = run(scoped, { type: 'projectOpened', summary: summary('prj_2') });
    expect(next.scope).toEqual(scopeFrom({ status: 'approved', split: 'train' }));
    expect(next.imageSelection).toEqual([]);
    expect(next.counters.data).toBe(scoped.counters.data + 1);
  });

  it('scope operations clear the current image and selection; only some show annotate', () => {
    const base = run(
      start(),
      { type: 'projectOpened', summary: summary('prj_1') },
      { type: 'currentImage', imageId: 'img_3', index: 2 },
      { type: 'imageSelection', imageIds: ['img_3'] },
    );
    const cases: { action: Action; view: string; scope: object }[] = [
      { action: { type: 'openStatus', status: 'needsChanges' }, view: 'annotate', scope: { status: 'needsChanges' } },
      { action: { type: 'openScope', scope: { split: 'test' }, show: true }, view: 'annotate', scope: { split: 'test' } },
      { action: { type: 'openScope', scope: { split: 'test' }, show: false }, view: 'dashboard', scope: { split: 'test' } },
      { action: { type: 'chooseReviewSet', reviewSetId: 'rset_1' }, view: 'dashboard', scope: { reviewSetId: 'rset_1' } },
    ];
    for (const c of cases) {
      const next = viewReducer(base, c.action);
      expect(next.view).toBe(c.view);
      expect(next.scope).toEqual(scopeFrom(c.scope));
      expect(next.currentImageId).toBeNull();
      expect(next.imageSelection).toEqual([]);
    }
  });

  describe('openImage', () => {
    const opened = run(
      start(),
      { type: 'projectOpened', summary: summary('prj_1') },
      { type: 'currentImage', imageId: 'img_1' },
      { type: 'dialog', name: 'validation', open: true },
      { type: 'inspector', shown: false },
    );

    it('selects at once when the image is current', () => {
      const next = viewReducer(opened, { type: 'openImage', imageId: 'img_1', annotationIds: ['ann_1', 'ann_2'] });
      expect(next).toMatchObject({ view: 'annotate', annotationSelection: ['ann_1', 'ann_2'], showInspector: true, inspectorTab: 'review' });
      expect(next.dialogs.validation).toBe(false);
    });

    it('without a status filter makes the image current and asks the browser to load around it', () => {
      const next = viewReducer(opened, { type: 'openImage', imageId: 'img_9', annotationIds: ['ann_9'] });
      expect(next).toMatchObject({ currentImageId: 'img_9', annotationSelection: ['ann_9'], pendingJumpImageId: 'img_9' });
    });

    it('with a status filter clears it and selects once the jump target becomes current', () => {
      const filtered = viewReducer(opened, { type: 'openScope', scope: { status: 'approved', split: 'train' }, show: false });
      const next = viewReducer(filtered, { type: 'openImage', imageId: 'img_9', annotationIds: ['ann_9'] });
      expect(next.scope).toEqual(scopeFrom({ split: 'train' }));
      expect(next).toMatchObject({ currentImageId: null, pendingJumpImageId: 'img_9', annotationSelection: [] });
      const other = viewReducer(next, { type: 'currentImage', imageId: 'img_2' });
      expect(other.annotationSelection).toEqual([]);
      const arrived = viewReducer(other, { type: 'currentImage', imageId: 'img_9' });
      expect(arrived.annotationSelection).toEqual(['ann_9']);
      expect(arrived.pendingAnnotations).toBeNull();
    });
  });
});

describe('scope', () => {
  it('gives no filters for an empty scope', () => {
    expect(filtersFromScope(kEmptyScope)).toBeUndefined();
  });

  const cases: { scope: object; filters: object }[] = [
    { scope: { status: 'approved' }, filters: { workflowStatus: 'approved', order: 'approvedDesc' } },
    { scope: { reviewSetId: 'rset_1', split: 'validation' }, filters: { reviewSetId: 'rset_1', split: 'validation' } },
    { scope: { qc: 'any' }, filters: { qc: { kind: 'any' } } },
    { scope: { qc: 'none' }, filters: { qc: { kind: 'none' } } },
    { scope: { qc: 'tag:other:fog' }, filters: { qc: { kind: 'tags', tags: ['other:fog'] } } },
    { scope: { findingRule: '*', status: 'skipped' }, filters: { workflowStatus: 'skipped', findingRule: '*' } },
  ];
  for (const c of cases) {
    it(`filters of ${JSON.stringify(c.scope)}`, () => {
      expect(filtersFromScope(scopeFrom(c.scope))).toEqual(c.filters);
    });
  }

  const set = (id: string, assignee?: string): ReviewSet => ({ id, name: id, assignee, imageIds: [], createdAt: '', createdBy: '' });
  const sets = [set('rset_a', 'usr_other'), set('rset_b', 'usr_me'), set('rset_c', 'usr_me')];

  it('the default set is the first one assigned to the user', () => {
    expect(defaultReviewSet(sets, 'usr_me')?.id).toBe('rset_b');
    expect(defaultReviewSet(sets, 'usr_nobody')).toBeUndefined();
  });

  const selections: { name: string; remembered: object | null; defaultId?: string; selection: object }[] = [
    { name: 'no memory selects the default set', remembered: null, defaultId: 'rset_b', selection: { reviewSetId: 'rset_b' } },
    { name: 'no memory, no default', remembered: null, selection: {} },
    { name: 'a remembered set that exists', remembered: { reviewSetId: 'rset_a', split: 'test' }, defaultId: 'rset_b', selection: { reviewSetId: 'rset_a', split: 'test' } },
    { name: 'a remembered set that was deleted gives the default', remembered: { reviewSetId: 'rset_gone' }, defaultId: 'rset_b', selection: { reviewSetId: 'rset_b' } },
    { name: 'a deleted set and no default', remembered: { reviewSetId: 'rset_gone', split: 'train' }, selection: { split: 'train' } },
  ];
  for (const c of selections) {
    it(c.name, () => {
      const defaultSet = sets.find((s) => s.id === c.defaultId);
      expect(initialScopeSelection(sets, defaultSet, c.remembered)).toEqual(c.selection);
    });
  }
});

describe('navigation', () => {
  const window = { ids: ['a', 'b', 'c'], start: 10, total: 30 };

  it('after a window loads', () => {
    expect(afterWindowLoad(window, 'x', 'b', 0)).toEqual({ kind: 'jumpToImage', imageId: 'b' });
    expect(afterWindowLoad(window, 'b', null, 0)).toEqual({ kind: 'select', imageId: 'b' });
    expect(afterWindowLoad({ ...window, ids: [] }, 'b', null, 1)).toEqual({ kind: 'select', imageId: null });
    expect(afterWindowLoad(window, 'gone', null, 1)).toEqual({ kind: 'select', imageId: 'b' });
    expect(afterWindowLoad(window, 'gone', null, 7)).toEqual({ kind: 'select', imageId: 'c' });
  });

  const steps: { current: string | null; delta: 1 | -1; win?: object; to: object }[] = [
    { current: null, delta: 1, to: { kind: 'select', imageId: 'a' } },
    { current: 'zzz', delta: -1, to: { kind: 'select', imageId: 'a' } },
    { current: 'a', delta: 1, to: { kind: 'select', imageId: 'b' } },
    { current: 'c', delta: 1, to: { kind: 'jumpToPosition', position: 14 } },
    { current: 'a', delta: -1, to: { kind: 'jumpToPosition', position: 10 } },
    { current: 'a', delta: -1, win: { start: 0 }, to: { kind: 'none' } },
    { current: 'c', delta: 1, win: { total: 13 }, to: { kind: 'none' } },
    { current: 'a', delta: 1, win: { ids: [] }, to: { kind: 'none' } },
  ];
  for (const c of steps) {
    it(`steps ${c.delta} from ${c.current} in ${JSON.stringify(c.win ?? {})}`, () => {
      expect(stepBy({ ...window, ...c.win }, c.current, c.delta)).toEqual(c.to);
    });
  }

  it('home, end and neighbours', () => {
    expect(jumpToEnd(window, 'first')).toEqual({ kind: 'jumpToPosition', position: 1 });
    expect(jumpToEnd(window, 'last')).toEqual({ kind: 'jumpToPosition', position: 30 });
    expect(neighboursOf(['a', 'b', 'c', 'd', 'e', 'f'], 'c')).toEqual(['d', 'b', 'e', 'a']);
    expect(neighboursOf(['a', 'b'], 'a')).toEqual(['b']);
    expect(neighboursOf(['a'], 'x')).toEqual([]);
  });
});

describe('sync display', () => {
  const base = { remoteRoot: '/mnt/share', syncMode: 'mirrored', reachable: true, conflictCount: 0, unsentCount: 0 };
  const cases: { inputs: object; state: object }[] = [
    { inputs: { remoteRoot: null }, state: { kind: 'notMirrored' } },
    { inputs: { syncMode: 'offline', unsentCount: 3 }, state: { kind: 'workingOffline', unsent: 3 } },
    { inputs: { reachable: null }, state: { kind: 'checking' } },
    { inputs: { reachable: false, conflictCount: 2 }, state: { kind: 'offline' } },
    { inputs: { conflictCount: 2, unsentCount: 5 }, state: { kind: 'blockedByConflicts', count: 2 } },
    { inputs: { unsentCount: 5 }, state: { kind: 'hasLocalChanges', unsent: 5 } },
    { inputs: {}, state: { kind: 'upToDate' } },
  ];
  for (const c of cases) {
    it(JSON.stringify(c.inputs), () => {
      expect(deriveSyncDisplay({ ...base, ...c.inputs })).toEqual(c.state);
    });
  }
});
