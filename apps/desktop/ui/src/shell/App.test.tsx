import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeTransport } from '../bridge/fake-transport';
import type { ProjectSummary, ReviewSet } from '../bridge/types';
import { setTransport } from '../bridge/wire';
import { setKeyValueStore, type KeyValueStore } from '../state/storage';
import { App } from './App';
import { mounts, type Mounts, type OpenFlowProps } from './mounts';
import { useShell, type ShellApi } from './shell-context';

const summary = (overrides: Partial<ProjectSummary> = {}): ProjectSummary => ({
  projectId: 'prj_1',
  datasetRoot: '/data/birds',
  syncMode: 'direct',
  format: 'yolo_detection',
  imageCount: 1200,
  annotationCount: 3400,
  classes: [{ id: 0, name: 'bird', color: '#f00' }],
  diagnostics: [],
  ...overrides,
});

const set = (id: string, assignee?: string): ReviewSet => ({ id, name: id, assignee, imageIds: ['img_1'], createdAt: '', createdBy: '' });

class MapStore implements KeyValueStore {
  readonly map = new Map<string, string>();
  getItem(key: string) {
    return this.map.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    this.map.set(key, value);
  }
}

let host: HTMLElement;
let fake: FakeTransport;
let store: MapStore;
let shell: ShellApi;
let openFlow: OpenFlowProps;
const saved: Partial<Mounts> = {};

function TestOpenFlow(props: OpenFlowProps) {
  openFlow = props;
  return <p data-testid="test-open-flow">open flow</p>;
}
function TestDashboard() {
  return <p data-testid="test-dashboard">dashboard</p>;
}
/** Always mounted in the project shell, so `shell` is the newest one. */
function ShellProbe() {
  shell = useShell();
  return null;
}

const $ = (testId: string) => document.querySelector<HTMLElement>(`[data-testid="${testId}"]`);
const settle = async () => {
  await act(async () => {
    await Promise.resolve();
    await new Promise((r) => setTimeout(r, 0));
  });
};

async function start(configure?: (fake: FakeTransport) => void) {
  fake = new FakeTransport()
    .on('app_get_health', () => ({ appVersion: '3.9.0', logDir: '/logs', identityIsEphemeral: false }))
    .on('user_identity_get', () => ({ userId: 'usr_me', displayName: 'Me', deviceId: 'dev_1' }))
    .on('app_settings_get', () => ({ confirmCloseWithUncommittedEdits: true }))
    .on('project_settings_get', () => ({}))
    .on('review_sets_list', () => ({ revision: 1, sets: [] }))
    .on('review_sets_progress', () => [])
    .on('project_get_stats', () => {
      throw { code: 'stats.index_query_failed', message: 'no index', correlationId: 'c' };
    });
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

beforeEach(() => {
  store = new MapStore();
  setKeyValueStore(store);
  Object.assign(saved, { openFlow: mounts.openFlow, dashboard: mounts.dashboard, fasterPathNotice: mounts.fasterPathNotice });
  mounts.openFlow = TestOpenFlow;
  mounts.dashboard = TestDashboard;
  mounts.fasterPathNotice = ShellProbe;
  document.documentElement.removeAttribute('data-theme');
});

afterEach(() => {
  act(() => render(null, host));
  host.remove();
  Object.assign(mounts, saved);
  setTransport(null);
  setKeyValueStore(undefined);
  vi.useRealTimers();
});

describe('start-up', () => {
  it('shows the open flow with the version, and the about dialog from it', async () => {
    await start();
    expect($('test-open-flow')).not.toBeNull();
    expect(openFlow.appVersion).toBe('3.9.0');
    act(() => openFlow.onOpenAbout());
    expect($('about-version')?.textContent).toBe('v3.9.0');
    expect(fake.callsOf('app_get_health')[0]?.args).toEqual({});
  });

  it('tells the user when the identity is temporary', async () => {
    await start((f) => f.on('app_get_health', () => ({ appVersion: '3.9.0', identityIsEphemeral: true })));
    expect($('toast')?.textContent).toContain('Your saved identity could not be read');
  });

  it('ignores failures of the health and identity reads', async () => {
    await start((f) =>
      f
        .on('app_get_health', () => {
          throw 'down';
        })
        .on('user_identity_get', () => {
          throw 'down';
        }),
    );
    expect($('toast')).toBeNull();
    expect(openFlow.appVersion).toBeNull();
  });
});

describe('project shell', () => {
  it('shows the dashboard first, even after annotate was shown', async () => {
    await start();
    await openProject();
    expect($('test-dashboard')).not.toBeNull();
    act(() => $('view-annotate')!.click());
    expect($('annotate-view')).not.toBeNull();
    expect($('view-annotate')?.getAttribute('aria-pressed')).toBe('true');
    act(() => shell.projectClosed());
    await openProject(summary({ projectId: 'prj_2' }));
    expect($('test-dashboard')).not.toBeNull();
  });

  it('identity and import issues in the command bar', async () => {
    await start();
    await openProject(
      summary({
        diagnostics: [
          { severity: 'warning', message: 'w', file: 'a.txt' },
          { severity: 'error', message: 'e1', file: 'b.txt' },
          { severity: 'error', message: 'e2', file: 'c.txt' },
        ],
      }),
    );
    expect($('project-identity')?.textContent).toContain('birds');
    expect($('project-identity')?.title).toBe('/data/birds');
    expect($('import-issues')?.textContent).toBe('2 import issues');
    expect($('project-shell')?.getAttribute('data-sync-mode')).toBe('direct');
  });

  it('names a local copy after its shared folder, not the folder it is kept in', async () => {
    await start();
    const local = '/home/u/.local/share/org.kestrova.Kestrova/mirrors/prj_1/dataset';
    await openProject(summary({ datasetRoot: local, remoteRoot: '/mnt/team/birds-2024/', syncMode: 'mirrored' }));
    expect($('project-identity')?.querySelector('.app-identity-name')?.textContent).toBe('birds-2024');
    expect($('project-identity')?.title).toBe(local);
  });

  it('the dataset panel and the project tab count the annotations of now, and name the format', async () => {
    let annotations: number | undefined = 3401;
    await start((f) =>
      f.on('project_get_stats', () => ({
        imageCount: 1200,
        annotationCount: annotations,
        classCount: 1,
        annotatedImageCount: 1200,
        taggedImageCount: 0,
        conflictCount: 0,
        pendingCommit: true,
        countsByWorkflowStatus: [],
        countsBySplitStatus: [],
        countsByClass: [{ classId: 0, className: 'bird', annotationCount: 3401 }],
        countsByQcTag: [],
        lastValidation: null,
        contributors: [],
      })),
    );
    await openProject();
    act(() => shell.showView('annotate'));
    act(() => shell.toggleDatasetPanel(true));
    act(() => $('inspector-tab-project')!.click());
    await settle();
    const projectTab = () => document.querySelector('.app-inspector-project')!.textContent;
    expect(document.querySelector('.app-dataset-footer')?.textContent).toBe('yolo detection3,401 annotations');
    expect(projectTab()).toContain('FormatYOLO detection');
    expect(projectTab()).toContain('Annotations3,401');
    // Statistics without the count (an older native side) leave the count of the open.
    annotations = undefined;
    act(() => shell.raise('data'));
    await settle();
    expect(document.querySelector('.app-dataset-footer')?.textContent).toBe('yolo detection3,400 annotations');
  });

  it('shows no import-issues count for warnings only', async () => {
    await start();
    await openProject(summary({ diagnostics: [{ severity: 'warning', message: 'w', file: 'a' }] }));
    expect($('import-issues')).toBeNull();
  });

  it('the theme button cycles and stores the theme', async () => {
    await start();
    await openProject();
    const button = () => $('theme-toggle')!;
    const seen: [string, string | null, string | undefined][] = [];
    for (let i = 0; i < 3; i++) {
      act(() => button().click());
      seen.push([button().getAttribute('aria-label')!, document.documentElement.getAttribute('data-theme'), store.map.get('kestrova.ui.theme')]);
    }
    expect(seen).toEqual([
      ['Theme: light', 'light', 'light'],
      ['Theme: dark', 'dark', 'dark'],
      ['Theme: system', null, 'system'],
    ]);
    expect(button().title).toBe('Theme: system · click to change');
  });

  it('a toast shown at 0 s and replaced at 3 s disappears at 6.5 s', async () => {
    await start();
    await openProject();
    vi.useFakeTimers();
    act(() => shell.showToast('first'));
    act(() => {
      vi.advanceTimersByTime(3000);
    });
    act(() => shell.showToast('second'));
    act(() => {
      vi.advanceTimersByTime(3499);
    });
    expect($('toast')?.textContent).toBe('second');
    act(() => {
      vi.advanceTimersByTime(1);
    });
    expect($('toast')).toBeNull();
    expect($('toast-region')?.getAttribute('aria-live')).toBe('polite');
  });

  it('the about dialog takes focus, keeps it inside and gives it back', async () => {
    await start();
    await openProject();
    const about = $('about-button')!;
    about.focus();
    act(() => about.click());
    const close = $('about-close')!;
    expect(document.activeElement).toBe(close);
    act(() => {
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Tab', bubbles: true }));
    });
    expect(document.activeElement).toBe(close);
    act(() => {
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    });
    expect($('about-dialog')).toBeNull();
    expect(document.activeElement).toBe(about);
  });

  it('a click on the backdrop closes the about dialog', async () => {
    await start();
    await openProject();
    act(() => $('about-button')!.click());
    act(() => $('about-backdrop')!.click());
    expect($('about-dialog')).toBeNull();
  });
});

describe('scope', () => {
  it('a remembered set that was deleted gives way to the default set of the user', async () => {
    await start((f) => f.on('review_sets_list', () => ({ revision: 2, sets: [set('rset_other', 'usr_x'), set('rset_mine', 'usr_me')] })));
    store.setItem('kestrova.scope.prj_1', '{"reviewSetId":"rset_gone","split":"train"}');
    await openProject();
    expect(shell.state.scope).toMatchObject({ reviewSetId: 'rset_mine', split: 'train' });
    expect(JSON.parse(store.map.get('kestrova.scope.prj_1')!)).toEqual({ reviewSetId: 'rset_mine', split: 'train' });
  });

  it('a selected set that vanished is cleared with a toast', async () => {
    await start((f) =>
      f.on('review_sets_list', () => ({ revision: 1, sets: [set('rset_a')] })).on('review_sets_reload', () => ({ revision: 2, sets: [] })),
    );
    await openProject();
    act(() => shell.chooseReviewSet('rset_a'));
    act(() => shell.raise('data'));
    await settle();
    expect(shell.state.scope.reviewSetId).toBe('');
    expect($('toast')?.textContent).toBe('That review set no longer exists. Showing every set.');
  });

  it('the list filters follow the scope in the annotate view', async () => {
    await start();
    await openProject();
    act(() => shell.openStatus('approved'));
    expect(shell.state.view).toBe('annotate');
    act(() => {
      shell.imageWindowLoaded({ ids: [], start: 0, total: 0 });
    });
    expect($('canvas-empty')?.textContent).toContain('No images match this scope');
  });
});
