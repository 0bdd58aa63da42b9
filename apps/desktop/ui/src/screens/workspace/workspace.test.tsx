import { render } from 'preact';
import { useContext } from 'preact/hooks';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeTransport } from '../../bridge/fake-transport';
import type { Annotation, ConflictDetails, ProjectSummary } from '../../bridge/types';
import { setTransport } from '../../bridge/wire';
import { App } from '../../shell/App';
import { mounts, ProjectActionsContext, type Mounts, type OpenFlowProps } from '../../shell/mounts';
import { useShell, type ShellApi } from '../../shell/shell-context';
import { setKeyValueStore, type KeyValueStore } from '../../state/storage';
import { hostedSettingsPanels } from '../settings/hosted';
import '../settings/register';
import '../shortcuts/register';
import { differenceSummary, describeAnnotation } from './conflict-summary';
import './register';

// The editor as the workspace actions see it: which image it shows, and its reloads.
const editor = vi.hoisted(() => ({ shown: null as string | null, reloads: 0 }));
vi.mock('../editor', () => ({
  reloadEditorImage: (imageId?: string) => {
    if (!editor.shown || (imageId !== undefined && imageId !== editor.shown)) return false;
    editor.reloads += 1;
    return true;
  },
}));

const summary = (overrides: Partial<ProjectSummary> = {}): ProjectSummary => ({
  projectId: 'prj_1',
  datasetRoot: '/data/birds',
  syncMode: 'direct',
  format: 'yolo_detection',
  imageCount: 3,
  annotationCount: 3,
  classes: [
    { id: 0, name: 'bird', color: '#FF0000' },
    { id: 2, name: 'nest', color: '#00FF00' },
  ],
  diagnostics: [],
  ...overrides,
});

class MapStore implements KeyValueStore {
  readonly map = new Map<string, string>();
  getItem(key: string) {
    return this.map.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    this.map.set(key, value);
  }
}

const failure = (code: string, message: string) => ({ code, message, correlationId: 'c' });
const annotation = (id: string, classId: number, geometry: Annotation['geometry']): Annotation => ({
  id,
  imageId: 'img_a',
  classId,
  geometry,
  attributes: {},
  sourceFormat: 'native',
  createdBy: 'usr_me',
  updatedBy: 'usr_me',
  revision: 0,
});
const box = (id: string, classId = 0, x = 10) => annotation(id, classId, { type: 'box', x, y: 20, width: 30, height: 40 });
const details = (overrides: Partial<ConflictDetails> = {}): ConflictDetails => ({
  mine: [box('ann_1'), box('ann_2')],
  theirs: [box('ann_1', 0, 99), box('ann_3')],
  mineWorkflowStatus: 'conflict',
  theirsWorkflowStatus: 'approved',
  width: 640,
  height: 480,
  ...overrides,
});

let host: HTMLElement;
let fake: FakeTransport;
let shell: ShellApi;
let openFlow: OpenFlowProps;
let toasts: string[];
/** The dashboard's close action. */
let closeNow: () => Promise<void> = async () => {};
const saved: Partial<Mounts> = {};
const savedClassColors = hostedSettingsPanels.classColors;

function TestOpenFlow(props: OpenFlowProps) {
  openFlow = props;
  return <p data-testid="test-open-flow">open flow</p>;
}
/** The dashboard's place: keeps the newest shell and every toast shown. */
function ShellProbe() {
  shell = useShell();
  const actions = useContext(ProjectActionsContext);
  if (actions) closeNow = actions.closeProject;
  const toast = shell.state.toast;
  if (toast && toasts[toasts.length - 1] !== toast) toasts.push(toast);
  return <p data-testid="test-dashboard">dashboard</p>;
}

const $ = (testId: string) => document.querySelector<HTMLElement>(`[data-testid="${testId}"]`);
const $$ = (testId: string) => [...document.querySelectorAll<HTMLElement>(`[data-testid="${testId}"]`)];
const byText = (text: string) =>
  [...document.querySelectorAll<HTMLElement>('button')].find((b) => b.textContent?.trim() === text) ?? null;

/** Lets answers and renders through; with fake timers, also moves the clock. */
async function settle(ms = 0) {
  await act(async () => {
    if (vi.isFakeTimers()) await vi.advanceTimersByTimeAsync(ms);
    else await new Promise((r) => setTimeout(r, ms));
  });
}

/** Settles until `done` holds, for chains of answers of unknown length; fails after a while. */
async function until(done: () => boolean) {
  for (let i = 0; i < 200 && !done(); i++) await settle(5);
  expect(done()).toBe(true);
}

async function start(configure?: (fake: FakeTransport) => void, app: Record<string, unknown> = {}) {
  fake = new FakeTransport()
    .on('app_get_health', () => ({ appVersion: '3.9.0', logDir: '/logs', identityIsEphemeral: false }))
    .on('user_identity_get', () => ({ userId: 'usr_me', displayName: 'Me', deviceId: 'dev_1' }))
    .on('app_settings_get', () => ({ confirmCloseWithUncommittedEdits: true, ...app }))
    .on('project_settings_get', () => ({}))
    .on('review_sets_list', () => ({ revision: 1, sets: [] }))
    .on('review_sets_progress', () => [])
    .on('project_get_stats', () => {
      throw failure('stats.index_query_failed', 'no index');
    })
    .on('images_get', ({ imageId }) => ({ id: imageId, relativePath: `${imageId}.jpg`, workflowStatus: 'unreviewed' }))
    .on('images_get_thumbnail', () => ({ asset: { url: 'kestrova-asset://localhost/t', width: 1, height: 1 } }))
    .on('images_get_view', () => ({ width: 640, height: 480, source: { kind: 'direct', asset: { url: 'kestrova-asset://localhost/v' } } }))
    .on('workspace_commit', () => ({ conflictedImageIds: [] }))
    .on('project_close', () => undefined);
  configure?.(fake);
  fake.install();
  host = document.createElement('div');
  document.body.appendChild(host);
  act(() => render(<App />, host));
  await settle();
}

async function openProject(s = summary()) {
  act(() => openFlow.onProjectOpened(s));
  await settle();
}

const press = (key: string, init: KeyboardEventInit = {}) =>
  act(() => {
    window.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...init }));
  });

beforeEach(() => {
  toasts = [];
  setKeyValueStore(new MapStore());
  Object.assign(saved, { openFlow: mounts.openFlow, dashboard: mounts.dashboard, editorCanvas: mounts.editorCanvas });
  mounts.openFlow = TestOpenFlow;
  mounts.dashboard = ShellProbe;
  // The probe is needed in the annotate view too.
  mounts.editorCanvas = ShellProbe;
});

afterEach(() => {
  act(() => render(null, host));
  host.remove();
  Object.assign(mounts, saved);
  hostedSettingsPanels.classColors = savedClassColors;
  setTransport(null);
  setKeyValueStore(undefined);
  vi.useRealTimers();
});

describe('commit', () => {
  it('retries while a sync runs and shows only the start and the end', async () => {
    vi.useFakeTimers();
    let calls = 0;
    await start((f) =>
      f.on('workspace_commit', () => {
        calls += 1;
        if (calls <= 3) throw failure('sync.in_progress', 'a sync is running for this project');
        return { conflictedImageIds: [] };
      }),
    );
    await openProject();
    act(() => $('commit-button')!.click());
    await settle();
    expect($('commit-button')!.textContent).toContain('Committing…');
    expect(calls).toBe(1);
    await settle(999);
    expect(calls).toBe(1);
    await settle(1);
    expect(calls).toBe(2);
    await settle(2000);
    expect(calls).toBe(4);
    expect(toasts).toEqual(['Committing workspace changes…', 'Workspace committed']);
    expect($('commit-button')!.textContent).not.toContain('Committing…');
  });

  it('stays busy for at least 450 ms and sends one commit for Ctrl+S twice', async () => {
    vi.useFakeTimers();
    await start();
    await openProject();
    press('s', { ctrlKey: true });
    press('s', { ctrlKey: true });
    await settle(449);
    expect(fake.callsOf('workspace_commit')).toHaveLength(1);
    expect(shell.state.committing).toBe(true);
    await settle(1);
    expect(shell.state.committing).toBe(false);
    expect(toasts.at(-1)).toBe('Workspace committed');
    press('s', { ctrlKey: true });
    await settle(450);
    expect(fake.callsOf('workspace_commit')).toHaveLength(2);
  });

  it('opens the resolver with the conflicts a commit reports', async () => {
    await start((f) =>
      f
        .on('workspace_commit', () => ({ conflictedImageIds: ['img_a', 'img_b'] }))
        .on('workspace_get_conflict', () => details()),
    );
    await openProject();
    act(() => $('commit-button')!.click());
    await settle(500);
    expect(toasts.at(-1)).toBe('Committed with 2 conflicts');
    expect($('conflict-lede')!.textContent).toBe(
      '2 images changed both here and in the shared folder. Nothing is discarded until you choose. You can close this and come back to it.',
    );
  });

  it('toasts a failure and lets the next commit run', async () => {
    await start((f) =>
      f.on('workspace_commit', () => {
        throw failure('workspace.commit_failed', 'the disk is full');
      }),
    );
    await openProject();
    act(() => $('commit-button')!.click());
    await settle(500);
    expect(toasts.at(-1)).toBe('the disk is full');
    expect(shell.state.committing).toBe(false);
  });

  it('with "Commit on image change", leaving an image with uncommitted edits commits', async () => {
    let pending = true;
    await start((f) =>
      f
        .on('project_settings_get', () => ({ autoCommitOnImageChange: true }))
        .on('project_get_stats', () => ({ pendingCommit: pending })),
    );
    await openProject();
    act(() => shell.setCurrentImage('img_a'));
    await settle();
    expect(fake.callsOf('workspace_commit')).toHaveLength(0);
    act(() => shell.setCurrentImage('img_b'));
    await settle(500);
    expect(fake.callsOf('workspace_commit')).toHaveLength(1);
    pending = false;
    act(() => shell.setCurrentImage('img_c'));
    await settle(500);
    expect(fake.callsOf('workspace_commit')).toHaveLength(1);
  });
});

describe('undo and redo', () => {
  it('reloads the editor for its own image and names another image in a toast', async () => {
    let answer = 'img_a';
    await start((f) => f.on('workspace_undo', () => ({ imageId: answer })).on('workspace_redo', () => ({ imageId: answer })));
    await openProject();
    editor.shown = 'img_a';
    editor.reloads = 0;
    act(() => shell.setCurrentImage('img_a'));
    const data = shell.state.counters.data;
    act(() => $('undo')!.click());
    await settle();
    expect(editor.reloads).toBe(1);
    expect(shell.state.counters.data).toBe(data + 1);
    answer = 'img_other';
    press('z', { ctrlKey: true });
    await settle();
    expect(editor.reloads).toBe(1);
    expect(toasts.at(-1)).toBe('Undo applied to a different image');
    press('Z', { ctrlKey: true, shiftKey: true });
    await settle();
    expect(toasts.at(-1)).toBe('Redo applied to a different image');
    editor.shown = null;
    // Without the editor on screen the canvas counter moves.
    answer = 'img_a';
    const canvas = shell.state.counters.canvas;
    act(() => $('redo')!.click());
    await settle();
    expect(shell.state.counters.canvas).toBe(canvas + 1);
  });

  it('shows the native refusal and keeps the buttons enabled with their platform hints', async () => {
    await start((f) =>
      f
        .on('workspace_undo', () => {
          throw failure('workspace.nothing_to_undo', 'nothing to undo');
        })
        .on('workspace_redo', () => {
          throw failure('workspace.history_outdated', 'that change no longer applies, because the annotation has changed since');
        }),
    );
    await openProject();
    expect($('undo')!.hasAttribute('disabled')).toBe(false);
    expect($('undo')!.title).toBe('Undo (Ctrl+Z)');
    expect($('redo')!.title).toBe('Redo (Ctrl+Shift+Z)');
    expect($('commit-button')!.title).toBe('Commit (Ctrl+S)');
    act(() => $('undo')!.click());
    await settle();
    expect(toasts.at(-1)).toBe('Nothing to undo');
    // Any other refusal is shown as the native side words it.
    act(() => $('redo')!.click());
    await settle();
    expect(toasts.at(-1)).toBe('that change no longer applies, because the annotation has changed since');
  });
});

describe('conflict resolver', () => {
  async function openResolver(ids: string[], configure?: (f: FakeTransport) => void) {
    await start((f) => {
      f.on('workspace_get_conflict', () => details()).on('workspace_resolve_conflict', () => undefined);
      f.on('workspace_resolve_conflicts', () => undefined);
      configure?.(f);
    });
    await openProject();
    act(() => shell.setConflicts(ids));
    await settle();
  }

  it('reads details for the shown image and two on each side, and summarises each', async () => {
    await openResolver(['img_a', 'img_b', 'img_c', 'img_d', 'img_e']);
    expect(fake.callsOf('workspace_get_conflict').map((c) => c.args.imageId)).toEqual(['img_a', 'img_b', 'img_c']);
    expect($('conflict-annotations')!.textContent).toBe('Annotations: 1 only in yours, 1 only in theirs, 1 changed.');
    act(() => $$('conflict-item')[2]!.click());
    await settle();
    expect(fake.callsOf('workspace_get_conflict').map((c) => c.args.imageId)).toEqual([
      'img_a',
      'img_b',
      'img_c',
      'img_d',
      'img_e',
    ]);
  });

  it('sends only the selected ids in bulk and closes once every image is resolved', async () => {
    await openResolver(['img_a', 'img_b', 'img_c']);
    expect($('keep-theirs-all')!.textContent).toBe('Keep theirs for all 3');
    expect($('conflict-scope')!.textContent).toBe('Applies to every remaining image');
    const ctrlClick = (el: HTMLElement) => act(() => void el.dispatchEvent(new MouseEvent('click', { bubbles: true, ctrlKey: true })));
    ctrlClick($$('conflict-item')[0]!);
    ctrlClick($$('conflict-item')[2]!);
    expect($('conflict-scope')!.textContent).toBe('2 selected');
    expect($('keep-theirs-all')!.textContent).toBe('Keep theirs for all 2');
    act(() => $('keep-theirs-all')!.click());
    await settle();
    expect(fake.callsOf('workspace_resolve_conflicts').map((c) => c.args)).toEqual([
      { imageIds: ['img_a', 'img_c'], keepMine: false },
    ]);
    expect($$('conflict-item').map((el) => el.dataset.imageId)).toEqual(['img_b']);
    expect($('conflict-lede')!.textContent).toMatch(/^1 image changed both here/);
    act(() => $('keep-yours')!.click());
    await settle();
    expect(fake.callsOf('workspace_resolve_conflict').map((c) => c.args)).toEqual([{ imageId: 'img_b', keepMine: true }]);
    expect($('conflict-resolver')).toBeNull();
    expect(shell.state.conflictedImageIds).toEqual([]);
  });

  it('names each side\'s annotations with their class in the details, so a change of class alone shows', async () => {
    await openResolver(['img_a'], (f) =>
      f.on('workspace_get_conflict', () => details({ mine: [box('ann_1', 0), box('ann_2', 7)], theirs: [box('ann_1', 2)] })),
    );
    const toggle = [...host.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent === 'Show details')!;
    act(() => toggle.click());
    await settle();
    const sides = [...host.querySelectorAll('.ws-side-list')].map((side) => [...side.querySelectorAll('li')].map((li) => li.textContent));
    expect(sides).toEqual([['bird · box at 10, 20', 'class 7 · box at 10, 20'], ['nest · box at 10, 20']]);
  });

  it('names each image by its relative path, by its id only when the image cannot be read', async () => {
    await openResolver(['img_a', 'img_b'], (f) =>
      f.on('images_get', ({ imageId }) => {
        if (imageId === 'img_b') throw failure('images.not_found', 'image not found');
        return { id: imageId, relativePath: 'train/batch 1/a.jpg', workflowStatus: 'unreviewed' };
      }),
    );
    expect($$('conflict-item-name').map((el) => el.textContent)).toEqual(['train/batch 1/a.jpg', 'img_b']);
    expect($$('conflict-item-name')[0]!.title).toBe('train/batch 1/a.jpg');
    expect(fake.callsOf('images_get').map((c) => c.args.imageId)).toEqual(expect.arrayContaining(['img_a', 'img_b']));
  });

  it('shows a failure for the shown image in its error line and keeps it listed', async () => {
    await openResolver(['img_a', 'img_b'], (f) =>
      f
        .on('workspace_get_conflict', ({ imageId }) => {
          if (imageId === 'img_b') throw failure('workspace.read_failed', 'unreadable');
          return details({ theirs: [box('ann_1'), box('ann_2')], lastTouchedBy: 'Ann' });
        })
        .on('workspace_resolve_conflict', () => {
          throw failure('workspace.not_conflicted', 'image is not currently conflicted');
        }),
    );
    expect($('conflict-annotations')!.textContent).toBe(
      'The annotations are identical — only the review status differs. Last changed here by Ann.',
    );
    expect($$('conflict-item')[0]!.textContent).toContain('Same annotations');
    act(() => $('keep-yours')!.click());
    await settle();
    expect($('conflict-error')!.textContent).toBe('image is not currently conflicted');
    act(() => $$('conflict-item')[1]!.click());
    await settle();
    expect($('conflict-error')!.textContent).toBe('unreadable');
    expect($$('conflict-item')).toHaveLength(2);
  });

  it('closes on Escape, clearing the list and reloading the views', async () => {
    await openResolver(['img_a']);
    const { data, sync } = shell.state.counters;
    press('Escape');
    await settle();
    expect($('conflict-resolver')).toBeNull();
    expect(shell.state.conflictedImageIds).toEqual([]);
    expect(shell.state.counters.data).toBe(data + 1);
    expect(shell.state.counters.sync).toBe(sync + 1);
  });

  it('names each annotation by kind and place', () => {
    const cases: [Annotation['geometry'], string][] = [
      [{ type: 'box', x: 10.6, y: 20.2, width: 1, height: 1 }, 'box at 11, 20'],
      [{ type: 'orientedBox', cx: 40.4, cy: 50.5, width: 1, height: 1, angleDeg: 30 }, 'oriented box at 40, 51'],
      [{ type: 'polygon', rings: [[{ x: 0, y: 0 }, { x: 1, y: 0 }, { x: 1, y: 1 }], [{ x: 0, y: 0 }]] }, 'polygon, 3 points'],
      [{ type: 'mask', maskRef: { maskId: 'm', revision: 0 }, width: 640, height: 480 }, 'mask'],
      [{ type: 'keypoints', points: [{ x: 1, y: 1, visibility: 'visible' }, { x: 0, y: 0, visibility: 'notLabeled' }] }, '2 keypoints'],
    ];
    for (const [geometry, text] of cases) expect(describeAnnotation(annotation('a', 0, geometry))).toBe(text);
    // A class change counts as changed; the same pair does not.
    expect(differenceSummary([box('ann_1', 0)], [box('ann_1', 2)])).toBe('1 changed');
    expect(differenceSummary([box('ann_1')], [box('ann_1')])).toBe('');
  });
});

describe('closing', () => {
  /** Opens a project and uses the view's close action. */
  async function openThenClose(
    configure?: (f: FakeTransport) => void,
    app?: Record<string, unknown>,
    project = summary(),
  ) {
    await start(configure, app);
    await openProject(project);
    act(() => void closeNow());
    await settle();
  }

  it('closes at once when nothing is lost', async () => {
    await openThenClose();
    expect(fake.callsOf('project_close').map((c) => c.args)).toEqual([{ discardEdits: false }]);
    expect($('test-open-flow')).not.toBeNull();
  });

  it('with the question turned off, drops uncommitted edits without asking', async () => {
    await openThenClose(refuseKeepingClose, { confirmCloseWithUncommittedEdits: false });
    expect(fake.callsOf('project_close').map((c) => c.args)).toEqual([{ discardEdits: false }, { discardEdits: true }]);
    expect($('close-confirmation')).toBeNull();
    expect($('test-open-flow')).not.toBeNull();
  });

  it('asks before losing edits, with the focus on Cancel', async () => {
    await openThenClose(refuseKeepingClose);
    expect($('close-confirmation')!.getAttribute('role')).toBe('alertdialog');
    expect($('close-confirmation')!.textContent).toContain('Close without saving?');
    expect(document.activeElement).toBe($('close-cancel'));
    act(() => byText('Close and lose them')!.click());
    await settle();
    expect(fake.callsOf('project_close').at(-1)!.args).toEqual({ discardEdits: true });
    expect($('test-open-flow')).not.toBeNull();
  });

  it('"Save, then close" commits, then closes discarding', async () => {
    await openThenClose(refuseKeepingClose);
    act(() => byText('Save, then close')!.click());
    await settle(500);
    expect(fake.callsOf('workspace_commit')).toHaveLength(1);
    expect(fake.callsOf('project_close').at(-1)!.args).toEqual({ discardEdits: true });
    expect($('test-open-flow')).not.toBeNull();
  });

  it('"Save, then close" with conflicts keeps the project open on the resolver', async () => {
    await openThenClose((f) => {
      refuseKeepingClose(f);
      f.on('workspace_commit', () => ({ conflictedImageIds: ['img_a'] })).on('workspace_get_conflict', () => details());
    });
    act(() => byText('Save, then close')!.click());
    await settle(500);
    expect(fake.callsOf('project_close').map((c) => c.args)).toEqual([{ discardEdits: false }]);
    expect($('close-confirmation')).toBeNull();
    expect($('conflict-resolver')).not.toBeNull();
    expect(toasts.at(-1)).toBe('Committed with 1 conflict');
    expect(shell.project).not.toBeNull();
  });

  it('a failed save toasts its message and leaves the project open', async () => {
    await openThenClose((f) => {
      refuseKeepingClose(f);
      f.on('workspace_commit', () => {
        throw failure('workspace.commit_failed', 'the disk is full');
      });
    });
    act(() => byText('Save, then close')!.click());
    await settle(500);
    expect(toasts.at(-1)).toBe('the disk is full');
    expect($('close-confirmation')).toBeNull();
    expect(shell.project).not.toBeNull();
  });

  describe('a local copy with unsent commits', () => {
    const remote = summary({ remoteRoot: '/mnt/share/birds', syncMode: 'mirrored' });
    const syncHost = (f: FakeTransport) =>
      f
        .on('sync_probe_liveness', () => ({ state: 'reachable', projectId: 'prj_1', imageCount: 3, existingMirror: null }))
        .on('sync_status', () => ({ unsentImageCount: 2, lastPushAt: null, baselineGenerationId: null, remoteGenerationId: null }))
        .on('workspace_list_conflicts', () => [])
        .on('review_sets_reload', () => ({ revision: 1, sets: [] }));

    it('always asks first, whatever the uncommitted-edits setting says', async () => {
      await openThenClose(syncHost, { confirmCloseWithUncommittedEdits: false }, remote);
      expect(fake.callsOf('project_close')).toHaveLength(0);
      expect($('close-confirmation')!.textContent).toContain('Send your work before closing?');
      expect($('close-confirmation')!.textContent).toContain(
        '2 saved changes exist only on this computer. They stay in your local copy and can be sent later — but nobody else can see them until you do.',
      );
    });

    it('"Send them now" sends, then closes only if nothing was left uncommitted', async () => {
      await openThenClose((f) => {
        syncHost(f);
        refuseKeepingClose(f);
        f.on('sync_push', () => {
          setTimeout(() => fake.emit('sync-job', { type: 'pushed', jobId: 'job_1', outcome: { conflictedImageIds: [] } }), 0);
          return 'job_1';
        });
      }, undefined, remote);
      act(() => byText('Send them now')!.click());
      await until(() => $('close-confirmation')?.textContent?.includes('Close without saving?') ?? false);
      expect(fake.callsOf('sync_push')).toHaveLength(1);
      // Edits never committed: the other question follows instead of a silent loss.
      expect(fake.callsOf('project_close').map((c) => c.args)).toEqual([{ discardEdits: false }]);
      expect($('close-confirmation')!.textContent).toContain('Close without saving?');
    });

    it('a send that met conflicts fails with its reason and keeps the project open', async () => {
      await openThenClose((f) => {
        syncHost(f);
        f.on('sync_push', () => {
          setTimeout(() => fake.emit('sync-job', { type: 'pushed', jobId: 'job_1', outcome: { conflictedImageIds: ['img_a'] } }), 0);
          return 'job_1';
        });
      }, undefined, remote);
      act(() => byText('Send them now')!.click());
      await until(() => toasts.length > 0 && $('close-confirmation') === null);
      expect(toasts).toContain('Some images changed in both places — resolve those before closing.');
      // The conflicted image goes to the resolver.
      expect(shell.state.conflictedImageIds).toEqual(['img_a']);
      expect(fake.callsOf('project_close')).toHaveLength(0);
      expect(shell.project).not.toBeNull();
    });

    it('a failed conflict check on opening is toasted', async () => {
      await start((f) => {
        syncHost(f);
        f.on('workspace_list_conflicts', () => {
          throw failure('workspace.read_failed', 'share unreachable');
        });
      });
      await openProject(remote);
      expect(toasts).toContain('Could not check for conflicts: share unreachable');
    });
  });
});

describe('faster path', () => {
  it('a refused close keeps the project; a failed reopen returns to the open flow', async () => {
    let closes = 0;
    await start((f) =>
      f
        .on('project_close', () => {
          closes += 1;
          if (closes === 1) throw failure('project.uncommitted_edits', 'uncommitted');
        })
        .on('project_open_start', () => {
          throw failure('project.not_found', 'that folder is gone');
        }),
    );
    await openProject(summary({ fasterPath: '/mnt/fast/birds' }));
    expect($('faster-path-notice')!.textContent).toContain(
      'This shared folder is also mounted at /mnt/fast/birds, which reads much faster.',
    );
    act(() => byText('Open from there')!.click());
    await until(() => toasts.length > 0);
    expect(toasts.at(-1)).toBe('Commit or discard your edits first, then open from the faster path.');
    expect(shell.project).not.toBeNull();
    act(() => byText('Open from there')!.click());
    await until(() => $('test-open-flow') !== null);
    // The shell's probe has gone with the project; the toast region is the application's.
    expect($('toast')!.textContent).toBe('that folder is gone');
    expect($('test-open-flow')).not.toBeNull();
  });

  it('"Keep using this path" hides the notice', async () => {
    await start();
    await openProject(summary({ fasterPath: '/mnt/fast/birds' }));
    act(() => document.querySelector<HTMLElement>('[aria-label="Keep using this path"]')!.click());
    expect($('faster-path-notice')).toBeNull();
  });
});

describe('class colours', () => {
  it('shows the in-memory note and refuses a short hex value, sends six digits in upper case and replaces the class', async () => {
    await start((f) =>
      f.on('project_class_color_set', ({ classId, color }) => ({ id: classId, name: 'nest', color })),
    );
    await openProject();
    act(() => shell.openDialog('settings'));
    await settle();
    const row = $$('class-color-row')[1]!;
    expect(row.textContent).toContain('Class 2');
    const field = row.querySelector<HTMLInputElement>('#class-color-2')!;
    const type = (value: string) =>
      act(() => {
        field.value = value;
        field.dispatchEvent(new Event('input', { bubbles: true }));
        field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
      });
    type('#abc');
    await settle();
    expect(row.textContent).toContain('Use a color in #RRGGBB format.');
    expect(fake.callsOf('project_class_color_set')).toHaveLength(0);
    type(' #00ff00 ');
    await settle();
    expect(fake.callsOf('project_class_color_set')).toHaveLength(0);
    type('#a1b2c3');
    await settle();
    expect(fake.callsOf('project_class_color_set').map((c) => c.args)).toEqual([
      { projectId: 'prj_1', classId: 2, color: '#A1B2C3' },
    ]);
    expect(shell.project!.classes[1]).toEqual({ id: 2, name: 'nest', color: '#A1B2C3' });
    expect(row.textContent).not.toContain('Use a color');
  });
});

function refuseKeepingClose(f: FakeTransport) {
  f.on('project_close', ({ discardEdits }) => {
    if (!discardEdits) throw failure('project.uncommitted_edits', 'the project has edits that were never committed');
  });
}
