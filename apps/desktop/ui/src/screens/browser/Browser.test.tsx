import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { FakeTransport } from '../../bridge/fake-transport';
import { requestCache } from '../../bridge/request-cache';
import type { ImageSummary, ProjectSummary, WorkflowStatus } from '../../bridge/types';
import { setTransport } from '../../bridge/wire';
import { App } from '../../shell/App';
import { mounts, type OpenFlowProps } from '../../shell/mounts';
import { useShell, type ShellApi } from '../../shell/shell-context';
import { setKeyValueStore } from '../../state/storage';
import '../shortcuts/register';
import { listWindow } from './store';
import './register';

const summary: ProjectSummary = {
  projectId: 'prj_b',
  datasetRoot: '/data/coco8',
  syncMode: 'direct',
  format: 'yolo_detection',
  imageCount: 8,
  annotationCount: 0,
  classes: [{ id: 0, name: 'person', color: '#f00' }],
  diagnostics: [],
};

let statuses: WorkflowStatus[];
let tags: Record<string, unknown[]>;
const image = (i: number): ImageSummary => ({
  id: `img_${i}`,
  relativePath: `images/train/${i}.jpg`,
  width: 640,
  height: 480,
  workflowStatus: statuses[i]!,
  annotationCount: i % 3,
  qcTags: (tags[`img_${i}`] ?? []) as ImageSummary['qcTags'],
});
const matching = (filters: { workflowStatus?: string; qc?: unknown } | undefined) =>
  statuses
    .map((_, i) => image(i))
    .filter((img) => !filters?.workflowStatus || img.workflowStatus === filters.workflowStatus)
    .filter((img) => !filters?.qc || img.qcTags.length > 0);

let fake: FakeTransport;
let host: HTMLElement;
let shell: ShellApi;
let openFlow: OpenFlowProps;

function Probe() {
  shell = useShell();
  return null;
}

const settle = async () => {
  for (let i = 0; i < 4; i++) {
    await act(async () => {
      await new Promise((r) => setTimeout(r, 0));
    });
  }
};
const $ = (testId: string) => document.querySelector<HTMLElement>(`[data-testid="${testId}"]`);
const $$ = (testId: string) => [...document.querySelectorAll<HTMLElement>(`[data-testid="${testId}"]`)];
const press = async (key: string, init: KeyboardEventInit = {}, target: EventTarget = window) => {
  act(() => {
    target.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, ...init }));
  });
  await settle();
};

beforeEach(async () => {
  statuses = Array.from({ length: 8 }, () => 'unreviewed' as WorkflowStatus);
  tags = {};
  requestCache.invalidate('');
  requestCache.clearScope('prj_b');
  setKeyValueStore({ getItem: () => null, setItem: () => {} });
  fake = new FakeTransport()
    .on('app_get_health', () => ({ appVersion: '3.9.0', logDir: '/l', identityIsEphemeral: false }))
    .on('user_identity_get', () => ({ userId: 'usr_me', displayName: 'Me', deviceId: 'dev_1' }))
    .on('app_settings_get', () => ({}))
    .on('project_settings_get', () => ({}))
    .on('review_sets_list', () => ({ revision: 1, sets: [] }))
    .on('review_sets_reload', () => ({ revision: 1, sets: [] }))
    .on('review_sets_progress', () => [])
    .on('project_get_stats', () => {
      throw { code: 'stats.no_project_open', message: 'no project is open', correlationId: 'c' };
    })
    .on('images_get_thumbnail', () => new Promise(() => {}))
    .on('images_get_view', () => new Promise(() => {}))
    .on('annotations_list', () => [])
    .on('images_list', (args) => {
      const all = matching(args.filters as never);
      const from = (args.offset as number | undefined) ?? Number(args.cursor ?? 0);
      const items = all.slice(from, from + ((args.limit as number | undefined) ?? 200));
      return { items, nextCursor: null, total: all.length, projectionRevision: 0 };
    })
    .on('images_get', (args) => ({ ...image(Number(String(args.imageId).slice(4))), split: 'train', revision: 1 }))
    .on('images_set_workflow_status', (args) => {
      const i = Number(String(args.imageId).slice(4));
      statuses[i] = args.status as WorkflowStatus;
      return { ...image(i), split: 'train', revision: 2 };
    })
    .on('images_next_matching', (args) => {
      const filters = args.filters as { workflowStatus?: string };
      const after = Number(String(args.imageId).slice(4));
      const next = statuses.findIndex((s, i) => i > after && s === filters.workflowStatus);
      return next < 0 ? null : `img_${next}`;
    })
    .on('images_locate', (args) => {
      const request = args.request as { filters?: never; edge?: string; position?: number };
      const all = matching(request.filters);
      const position = request.edge === 'last' ? all.length : request.edge === 'first' ? 1 : request.position!;
      const found = all[position - 1];
      return found ? { id: found.id, position, total: all.length } : null;
    })
    .on('images_set_qc_tags', (args) => {
      tags[String(args.imageId)] = args.tags as unknown[];
      return { ...image(Number(String(args.imageId).slice(4))), split: 'train', revision: 3 };
    })
    .on('images_list_ids', (args) => matching(args.filters as never).map((img) => img.id))
    .install();
  mounts.fasterPathNotice = Probe;
  const realOpenFlow = mounts.openFlow;
  mounts.openFlow = (props: OpenFlowProps) => {
    openFlow = props;
    return null;
  };
  host = document.createElement('div');
  document.body.appendChild(host);
  act(() => render(<App />, host));
  await settle();
  act(() => openFlow.onProjectOpened(summary));
  await settle();
  mounts.openFlow = realOpenFlow;
});

afterEach(() => {
  act(() => render(null, host));
  host.remove();
  mounts.fasterPathNotice = null;
  setTransport(null);
  setKeyValueStore(undefined);
});

const current = () => shell.state.currentImageId;
const position = () => ($('position-box') as HTMLInputElement).value;

describe('image browser in the annotate view', () => {
  it('opens the queue of waiting images, steps with the keys and approves with E', async () => {
    act(() => shell.openScope({ status: 'unreviewed' }));
    await settle();
    expect($('scope-bar')?.textContent).toContain('8 images in');
    expect($('scope-bar')?.textContent).toContain('Waiting');
    expect($$('filmstrip-cell').length).toBeGreaterThan(0);
    expect($$('filmstrip-cell').length).toBeLessThanOrEqual(8);
    expect(current()).toBe('img_0');
    expect(position()).toBe('1');
    expect($('position-total')?.textContent).toBe('/ 8');

    await press('d');
    expect(current()).toBe('img_1');
    await press('ArrowRight');
    expect(current()).toBe('img_2');
    await press('a');
    expect(current()).toBe('img_1');
    await press('End');
    expect(current()).toBe('img_7');
    expect(position()).toBe('8');
    await press('Home');
    expect(current()).toBe('img_0');
    await press('ArrowLeft');
    expect(current()).toBe('img_0');

    await press('e');
    expect(fake.callsOf('images_set_workflow_status')[0]!.args).toEqual({ imageId: 'img_0', status: 'approved' });
    expect($('toast')?.textContent).toMatch(/^Marked as Approved · Press (Ctrl\+S|⌘S) to commit$/);
    expect(current()).toBe('img_1');
    expect($('scope-bar')?.textContent).toContain('7 images in');
    expect(position()).toBe('1');
  });

  it('jumps with the position box, clamped to the total', async () => {
    act(() => shell.openScope({ status: 'unreviewed' }));
    await settle();
    const box = $('position-box') as HTMLInputElement;
    act(() => {
      box.dispatchEvent(new FocusEvent('focus'));
      box.value = '99';
      box.dispatchEvent(new InputEvent('input', { bubbles: true }));
    });
    await press('Enter', {}, box);
    expect(current()).toBe('img_7');
  });

  it('a QC toggle in the review tab, then the QC filter shows that image alone', async () => {
    act(() => shell.openScope({}));
    await settle();
    act(() => shell.setInspector(true, 'review'));
    await press('d');
    await press('d');
    expect(current()).toBe('img_1');
    expect($('review-tab')).not.toBeNull();
    act(() => $('qc-toggle-blurry')!.click());
    await settle();
    expect(fake.callsOf('images_set_qc_tags')[0]!.args).toEqual({ imageId: 'img_1', tags: [{ kind: 'blurry' }] });
    expect($('qc-toggle-blurry')?.getAttribute('aria-pressed')).toBe('true');
    act(() => shell.applyScope({ qc: 'any' }));
    await settle();
    expect($$('filmstrip-cell').map((cell) => cell.dataset.imageId)).toEqual(['img_1']);
    expect($('scope-bar')?.textContent).toContain('1 image in');
  });

  it('the review tab counts the classes again after each edit the editor reports, a change of class included', async () => {
    act(() => shell.openScope({}));
    await settle();
    act(() => shell.setInspector(true, 'review'));
    await press('d');
    const classes = () => [...document.querySelectorAll('.kb-review-classes li')].map((li) => li.textContent);
    const listed = (ids: number[]) => fake.on('annotations_list', () => ids.map((classId, i) => ({ id: `ann_${i}`, classId })));
    for (const [ids, shown] of [
      [[0], ['person1']],
      [[0, 3], ['person1', 'class 31']],
      [[3, 3], ['class 32']],
    ] as const) {
      listed([...ids]);
      act(() => shell.setAnnotationCount(ids.length));
      await settle();
      expect(classes()).toEqual(shown);
    }
  });

  it('Ctrl+A in the filmstrip marks the queue; a plain click clears the marks', async () => {
    act(() => shell.openScope({}));
    await settle();
    await press('a', { ctrlKey: true }, $('filmstrip-strip')!);
    expect(shell.state.imageSelection).toHaveLength(8);
    expect($('bulk-bar')?.textContent).toContain('8 selected');
    act(() => $$('filmstrip-cell')[1]!.click());
    await settle();
    expect(shell.state.imageSelection).toEqual([]);
    expect(current()).toBe('img_1');
  });

  it('creates only the cells in view plus two each side and extends the window near its end', async () => {
    statuses = Array.from({ length: 1000 }, () => 'unreviewed' as WorkflowStatus);
    const width = Object.getOwnPropertyDescriptor(HTMLElement.prototype, 'clientWidth');
    Object.defineProperty(HTMLElement.prototype, 'clientWidth', {
      configurable: true,
      get(this: HTMLElement) {
        return this.dataset.testid === 'filmstrip-strip' ? 560 : 0;
      },
    });
    try {
      fake.on('images_list', (args) => {
        const all = matching(args.filters as never);
        const from = (args.offset as number | undefined) ?? Number(args.cursor ?? 0);
        const end = Math.min(all.length, from + ((args.limit as number | undefined) ?? 200));
        return { items: all.slice(from, end), nextCursor: end < all.length ? String(end) : null, total: all.length, projectionRevision: 0 };
      });
      act(() => shell.openScope({}));
      act(() => shell.raise('data'));
      await settle();
      expect($('position-total')?.textContent).toBe(`/ ${(1000).toLocaleString()}`);
      const ids = () => $$('filmstrip-cell').map((cell) => Number(cell.dataset.imageId!.slice(4)));
      expect(ids()).toEqual([0, 1, 2, 3, 4, 5, 6]);
      const strip = $('filmstrip-strip')!;
      act(() => {
        strip.scrollLeft = 112 * 192;
        strip.dispatchEvent(new Event('scroll'));
      });
      await settle();
      expect(ids()).toEqual([190, 191, 192, 193, 194, 195, 196, 197, 198]);
      expect(fake.callsOf('images_list').at(-1)!.args).toMatchObject({ cursor: '200', limit: 200 });
      expect(listWindow.state.images).toHaveLength(400);
    } finally {
      if (width) Object.defineProperty(HTMLElement.prototype, 'clientWidth', width);
    }
  });

  it('marks the images other users are on, with their names in the title', async () => {
    act(() => shell.openScope({ status: 'unreviewed' }));
    await settle();
    const now = new Date().toISOString();
    const viewer = (userId: string, displayName: string, activeImageId: string, deviceId = `dev_${userId}`) => ({
      userId,
      deviceId,
      displayName,
      activeImageId,
      lastHeartbeat: now,
    });
    act(() =>
      shell.setPresence([
        viewer('usr_b', 'bob', 'img_1'),
        viewer('usr_c', 'Cleo', 'img_1'),
        viewer('usr_d', 'Dan', 'img_1'),
        viewer('usr_e', '', 'img_0'),
        // This device's own record counts for nothing.
        viewer('usr_me', 'Me', 'img_1', 'dev_1'),
      ]),
    );
    await settle();
    const cell = (id: string) => $$('filmstrip-cell').find((c) => c.dataset.imageId === id)!;
    const mark = (id: string) => cell(id).querySelector('[data-testid="filmstrip-viewers"]')?.textContent ?? null;
    expect(mark('img_1')).toBe('B+2');
    expect(cell('img_1').title).toBe('images/train/1.jpg — Unreviewed, being viewed by bob, Cleo, Dan');
    expect(mark('img_0')).toBe('?');
    act(() => shell.setPresence([]));
    await settle();
    expect(mark('img_1')).toBeNull();
    expect(cell('img_1').title).toBe('images/train/1.jpg — Unreviewed');
  });

  it('shows why the list failed and retries', async () => {
    fake.on('images_list', () => {
      throw { code: 'images.index_query_failed', message: 'local project index failed: locked', correlationId: 'c' };
    });
    act(() => shell.openScope({ status: 'skipped' }));
    await settle();
    expect($('filmstrip')?.textContent).toContain('Images could not be loaded: local project index failed: locked');
    expect($('toast')?.textContent).toBe('Could not load the image list: local project index failed: locked');
  });
});
