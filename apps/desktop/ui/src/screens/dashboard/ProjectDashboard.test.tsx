import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it } from 'vitest';
import { FakeTransport, flush } from '../../bridge/fake-transport';
import { setTransport } from '../../bridge/wire';
import type { ProjectStats, ReviewSetProgress } from '../../bridge/types';
import { ShellContext, type ShellApi } from '../../shell/shell-context';
import type { Scope } from '../../state/scope';
import { kEmptyScope } from '../../state/scope';
import { ProjectDashboard } from './ProjectDashboard';

const kStats: ProjectStats = {
  imageCount: 8,
  classCount: 80,
  annotatedImageCount: 8,
  taggedImageCount: 0,
  conflictCount: 0,
  pendingCommit: false,
  countsByWorkflowStatus: [{ status: 'unreviewed', imageCount: 8 }],
  countsBySplitStatus: [
    { split: 'train', status: 'unreviewed', imageCount: 4 },
    { split: 'test', status: 'unreviewed', imageCount: 4 },
  ],
  countsByClass: [{ classId: 0, className: '<i>person</i>', annotationCount: 10 }],
  countsByQcTag: [],
  lastValidation: null,
  contributors: [],
};

let host: HTMLElement | null = null;
let dialogs: string[] = [];
afterEach(() => {
  if (host) render(null, host);
  host?.remove();
  setTransport(null);
});

function show(stats: ProjectStats | null, error: string | null = null, progress: ReviewSetProgress[] = []) {
  const opened: Partial<Scope>[] = [];
  dialogs = [];
  const loadable = <T,>(value: T) => ({ value, error: null, loading: false });
  const shell = {
    state: { scope: kEmptyScope, identity: null, committing: false, counters: { data: 0 } },
    project: { projectId: 'prj_1', datasetRoot: '/data/coco8/', format: 'yolo_detection', syncMode: 'direct' },
    data: {
      stats: { value: stats, error, loading: false },
      reviewSets: loadable(null),
      progress: loadable(progress),
      useStatsDemand: () => {},
      unsentCount: 0,
      lastPushAt: null,
      syncDisplay: { kind: 'notMirrored' },
      validation: { running: false },
    },
    openScope: (scope: Partial<Scope>) => opened.push(scope),
    openDialog: (name: string) => dialogs.push(name),
    refreshProject: async () => {},
  } as unknown as ShellApi;
  host = document.createElement('div');
  document.body.append(host);
  act(() =>
    render(
      <ShellContext.Provider value={shell}>
        <ProjectDashboard />
      </ShellContext.Provider>,
      host!,
    ),
  );
  return opened;
}

const key = (init: KeyboardEventInit) => act(() => void window.dispatchEvent(new KeyboardEvent('keydown', { bubbles: true, ...init })));

describe('project dashboard', () => {
  it('shows loading and failed states before any statistics', () => {
    show(null);
    expect(host!.textContent).toContain('Loading project');
    render(null, host!);
    show(null, 'disk gone');
    expect(host!.querySelector('[role="alert"]')?.textContent).toBe('Couldn’t load this project’s overview: disk gone');
  });

  it('names the next step and opens it from Ctrl+Enter and the digits', async () => {
    const opened = show(kStats);
    expect(host!.querySelector('[data-testid="dashboard-title"]')?.textContent).toBe('coco8');
    expect(host!.textContent).toContain('8 images to review');
    expect(host!.textContent).toContain('Start reviewing');
    expect(host!.querySelector('.kd-class-name')?.textContent).toBe('<i>person</i>');
    await key({ key: 'Enter', ctrlKey: true });
    await key({ key: '2' });
    await key({ key: '3' });
    await key({ key: '1', altKey: true });
    expect(opened).toEqual([{ status: 'unreviewed' }, { split: 'test' }]);
  });

  it('names the contributor a set was split to on its card and avatar', () => {
    const counts = { total: 4, reviewed: 0, approved: 0, inReview: 0, waiting: 4, needsChanges: 0 };
    show({ ...kStats, contributors: [{ userId: 'usr_dana', displayName: 'Dana Reviewer', eventCount: 1, lastActiveAt: null, isLive: false }] }, null, [
      { id: 'rs_a', name: 'Set A', assignee: 'usr_dana', ...counts },
      { id: 'rs_b', name: 'Set B', ...counts },
    ]);
    const cards = [...host!.querySelectorAll('.kd-set')].map((card) => [
      card.querySelector('.kd-avatar')!.textContent,
      card.querySelector('[data-testid="set-owner"]')!.textContent,
    ]);
    expect(cards).toEqual([
      ['DR', 'Dana Reviewer'],
      ['', 'Unassigned'],
    ]);
  });

  it('names the digits of the partitions, one alone when there is one', () => {
    const hint = () => host!.querySelector('.kd-group-head .kd-muted')?.textContent;
    show(kStats);
    expect(hint()).toBe('Press 1–2 to open');
    render(null, host!);
    show({ ...kStats, countsBySplitStatus: [{ split: 'train', status: 'unreviewed', imageCount: 8 }] });
    expect(hint()).toBe('Press 1 to open');
  });

  it('gives focus back to the menu’s trigger when an item runs or Escape closes it', () => {
    show(kStats);
    const trigger = host!.querySelector<HTMLButtonElement>('button[aria-label="Project actions"]')!;
    const itemNamed = (label: string) => [...host!.querySelectorAll<HTMLButtonElement>('[role="menuitem"]')].find((b) => b.textContent === label)!;
    act(() => trigger.click());
    itemNamed('Project settings').focus();
    act(() => itemNamed('Project settings').click());
    expect(dialogs).toEqual(['settings']);
    expect(host!.querySelector('[role="menu"]')).toBeNull();
    expect(document.activeElement).toBe(trigger);
    act(() => trigger.click());
    itemNamed('Import dataset…').focus();
    act(() => void document.activeElement!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })));
    expect(host!.querySelector('[role="menu"]')).toBeNull();
    expect(document.activeElement).toBe(trigger);
  });

  it('leaves the digits alone while typing', async () => {
    const opened = show(kStats);
    const input = document.createElement('input');
    host!.append(input);
    await act(() => void input.dispatchEvent(new KeyboardEvent('keydown', { key: '1', bubbles: true })));
    expect(opened).toEqual([]);
  });

  it.each([
    [1180, 2],
    [1179, 3],
  ])('previews the export history by the window width: %i px shows %i', async (width, shown) => {
    const entries = [1, 2, 3, 4].map((i) => ({
      id: `e${i}`,
      name: `export-${i}`,
      destination: `/out/export-${i}`,
      exportedAt: '2026-12-16T10:00:00Z',
      configFingerprint: 'fp',
      format: 'yolo_detection',
      imageCount: 8,
      annotationCount: 30,
      countsByClass: [],
    }));
    new FakeTransport().on('exports_history_list', () => ({ schemaVersion: 1, revision: 1, entries })).install();
    const before = window.innerWidth;
    Object.defineProperty(window, 'innerWidth', { configurable: true, value: width });
    try {
      show(kStats);
      await act(flush);
      const card = host!.querySelector('[data-testid="export-history"]')!;
      expect(card.querySelectorAll('.kx-history-entry')).toHaveLength(shown);
      expect(card.textContent).toContain('Show all 4');
    } finally {
      Object.defineProperty(window, 'innerWidth', { configurable: true, value: before });
    }
  });
});
