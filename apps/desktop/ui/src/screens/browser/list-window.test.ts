import { beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, FakeTransport, flush } from '../../bridge/fake-transport';
import { kStaleProjectionMessage, requestCache } from '../../bridge/request-cache';
import type { ImageFilters, ImagePage, ImageSummary } from '../../bridge/types';
import type { ShellApi } from '../../shell/shell-context';
import { kEmptyScope, type Scope } from '../../state/scope';
import { bulkUpdate, selectAllMatching, stepImage, undoBulk } from './actions';
import { ListWindow } from './list-window';
import { changeReviewStatus, statusChangeRunning } from './review-status';
import { bulkOffer } from './store';

const summary = (i: number): ImageSummary => ({
  id: `img_${i}`,
  relativePath: `images/${String(i).padStart(5, '0')}.jpg`,
  width: 640,
  height: 480,
  workflowStatus: 'unreviewed',
  annotationCount: 0,
  qcTags: [],
});

/** A list of `total` images answered by offset or by a decimal cursor, as the memory path does. */
function listOf(total: number, revision = 0) {
  return (args: Record<string, unknown>): ImagePage<ImageSummary> => {
    const from = typeof args.offset === 'number' ? args.offset : Number(args.cursor ?? 0);
    const limit = (args.limit as number | undefined) ?? 200;
    const end = Math.min(total, from + limit);
    const items = Array.from({ length: Math.max(0, end - from) }, (_, i) => summary(from + i));
    return { items, nextCursor: end < total ? String(end) : null, total, projectionRevision: revision };
  };
}

let fake: FakeTransport;
beforeEach(() => {
  requestCache.invalidate('');
  requestCache.clearScope('prj_1');
  fake = new FakeTransport().install();
});

const listCalls = () => fake.callsOf('images_list').map((c) => ({ offset: c.args.offset, limit: c.args.limit, cursor: c.args.cursor }));

describe('loading the window', () => {
  it('new filters load from 0; the same filters reload the window with at least 200, at most 1000', async () => {
    fake.on('images_list', listOf(5000));
    const window = new ListWindow();
    await window.load('prj_1', undefined);
    await window.extend('end');
    await window.extend('end');
    expect(window.state.images).toHaveLength(600);
    await window.load('prj_1', undefined);
    const filters: ImageFilters = { workflowStatus: 'unreviewed' };
    await window.load('prj_1', filters);
    expect(listCalls()).toEqual([
      { offset: 0, limit: 200, cursor: undefined },
      { offset: undefined, limit: 200, cursor: '200' },
      { offset: undefined, limit: 200, cursor: '400' },
      { offset: 0, limit: 600, cursor: undefined },
      { offset: 0, limit: 200, cursor: undefined },
    ]);
    expect(fake.callsOf('images_list')[4]!.args.filters).toEqual(filters);
  });

  it('an empty answer over a positive total moves to the last 200', async () => {
    let total = 1000;
    fake.on('images_list', (args) => listOf(total)(args));
    const window = new ListWindow();
    fake.on('images_locate', () => ({ id: 'img_900', position: 901, total }));
    await window.load('prj_1', undefined);
    await window.jump({ position: 901 });
    expect(window.state.start).toBe(800);
    total = 450;
    const epoch = window.state.epoch;
    await window.load('prj_1', undefined);
    expect(listCalls().slice(-2)).toEqual([
      { offset: 800, limit: 200, cursor: undefined },
      { offset: 250, limit: 200, cursor: undefined },
    ]);
    expect(window.state.start).toBe(250);
    expect(window.state.images[0]!.id).toBe('img_250');
    expect(window.state.epoch).toBe(epoch + 1);
  });

  it('a failed load keeps the window and shows the message; cancelled loads show nothing', async () => {
    const window = new ListWindow();
    fake.on('images_list', listOf(10));
    await window.load('prj_1', undefined);
    fake.on('images_list', () => {
      throw { code: 'images.index_query_failed', message: 'local project index failed: disk I/O error', correlationId: 'c' };
    });
    await window.load('prj_1', undefined);
    expect(window.state.images).toHaveLength(10);
    expect(window.state.error).toBe('local project index failed: disk I/O error');

    const slow = deferred<ImagePage<ImageSummary>>();
    fake.on('images_list', () => slow.promise);
    const first = window.load('prj_1', { workflowStatus: 'approved', order: 'approvedDesc' });
    fake.on('images_list', listOf(3));
    await window.load('prj_1', { workflowStatus: 'skipped' });
    slow.reject({ code: 'x', message: 'late failure', correlationId: 'c' });
    await first;
    expect(window.state.error).toBeNull();
    expect(window.state.images).toHaveLength(3);
  });

  it('a stale list answer is refused, one of revision 0 is not', async () => {
    const window = new ListWindow();
    fake.on('images_list', listOf(10, 7));
    await window.load('prj_1', undefined);
    fake.on('images_list', listOf(12, 6));
    await window.load('prj_1', undefined);
    expect(window.state.error).toBe(kStaleProjectionMessage);
    expect(window.state.total).toBe(10);
    fake.on('images_list', listOf(12, 0));
    await window.load('prj_1', undefined);
    expect(window.state.error).toBeNull();
    expect(window.state.total).toBe(12);
  });

  it('two equal list requests reach the bridge once', async () => {
    const answer = deferred<ImagePage<ImageSummary>>();
    fake.on('images_list', () => answer.promise);
    const a = new ListWindow();
    const b = new ListWindow();
    const loads = [a.load('prj_1', { split: 'train' }), b.load('prj_1', { split: 'train' })];
    answer.resolve(listOf(4)({ offset: 0 }));
    await Promise.all(loads);
    expect(fake.callsOf('images_list')).toHaveLength(1);
    expect(a.state.images).toHaveLength(4);
    expect(b.state.images).toHaveLength(4);
  });

  it('extension at the start puts the new images in front and reports the shift', async () => {
    fake.on('images_list', listOf(1000));
    fake.on('images_locate', () => ({ id: 'img_500', position: 501, total: 1000 }));
    const window = new ListWindow();
    await window.load('prj_1', undefined);
    await window.jump({ position: 501 });
    expect(window.state.start).toBe(400);
    await window.extend('start');
    expect(window.state.start).toBe(200);
    expect(window.state.images[0]!.id).toBe('img_200');
    expect(window.state.prepended.count).toBe(200);
    expect(listCalls().at(-1)).toEqual({ offset: 200, limit: 200, cursor: undefined });
  });

  it('an extension that answers after the window was replaced is dropped', async () => {
    fake.on('images_list', listOf(1000));
    const window = new ListWindow();
    await window.load('prj_1', undefined);
    const late = deferred<ImagePage<ImageSummary>>();
    fake.on('images_list', () => late.promise);
    const extending = window.extend('end');
    fake.on('images_list', listOf(5));
    await window.load('prj_1', { workflowStatus: 'inReview' });
    late.resolve(listOf(1000)({ cursor: '200' }));
    await extending;
    expect(window.state.images.map((i) => i.id)).toEqual(['img_0', 'img_1', 'img_2', 'img_3', 'img_4']);
  });
});

describe('jumps and stepping', () => {
  it('a jump inside the window selects without loading; outside it loads 200 around the position', async () => {
    fake.on('images_list', listOf(5000));
    fake.on('images_locate', (args) => {
      const position = (args.request as { position: number }).position;
      return { id: `img_${position - 1}`, position, total: 5000 };
    });
    const window = new ListWindow();
    await window.load('prj_1', undefined);
    expect(await window.jump({ position: 50 })).toEqual({ imageId: 'img_49', index: 49, replaced: false });
    expect(fake.callsOf('images_list')).toHaveLength(1);
    const found = await window.jump({ position: 2500 });
    expect(found).toEqual({ imageId: 'img_2499', index: 100, replaced: true });
    expect(window.state.start).toBe(2399);
    expect(window.state.landing).toMatchObject({ imageId: 'img_2499', index: 100 });
  });

  it('a null answer changes nothing; a failure sets the list error', async () => {
    fake.on('images_list', listOf(20));
    const window = new ListWindow();
    await window.load('prj_1', undefined);
    fake.on('images_locate', () => null);
    expect(await window.jump({ imageId: 'img_missing' })).toBeNull();
    fake.on('images_locate', () => {
      throw { code: 'images.index_query_failed', message: 'broken', correlationId: 'c' };
    });
    await expect(window.jump({ edge: 'last' })).rejects.toThrow('broken');
    expect(window.state.error).toBe('broken');
    expect(window.state.images).toHaveLength(20);
  });

  it('stepping past the last loaded image locates the next position and loads around it', async () => {
    fake.on('images_list', listOf(5000));
    fake.on('images_locate', (args) => {
      const position = (args.request as { position: number }).position;
      return { id: `img_${position - 1}`, position, total: 5000 };
    });
    const window = new ListWindow();
    await window.load('prj_1', { workflowStatus: 'unreviewed' });
    const shell = fakeShell({ currentImageId: 'img_199', scope: { ...kEmptyScope, status: 'unreviewed' } });
    stepImage(shell, 1, window);
    await flush();
    await flush();
    expect(fake.callsOf('images_locate')[0]!.args.request).toEqual({ filters: { workflowStatus: 'unreviewed' }, position: 201 });
    expect(window.state.start).toBe(100);
    expect(window.state.landing?.imageId).toBe('img_200');
  });
});

function fakeShell(state: { currentImageId: string | null; scope: Scope; imageSelection?: string[] }) {
  const shell = {
    state: { imageSelection: [], lastSeenIndex: 0, pendingJumpImageId: null, ...state },
    showToast: vi.fn(),
    raise: vi.fn(),
    setCurrentImage: vi.fn((id: string | null) => {
      shell.state.currentImageId = id;
    }),
    setImageSelection: vi.fn((ids: string[]) => {
      shell.state.imageSelection = ids;
    }),
    stepImage: (window: { ids: readonly string[]; start: number; total: number }, delta: 1 | -1) => {
      const index = window.ids.indexOf(shell.state.currentImageId ?? '');
      const neighbour = window.ids[index + delta];
      if (neighbour) return { kind: 'select', imageId: neighbour };
      return { kind: 'jumpToPosition', position: window.start + index + delta + 1 };
    },
  };
  return shell as unknown as ShellApi & { state: typeof shell.state; showToast: ReturnType<typeof vi.fn> };
}

const record = (status: string) => ({ id: 'img_3', relativePath: 'a.jpg', width: 1, height: 1, split: 'unassigned', workflowStatus: status, qcTags: [], revision: 1 });

describe('setting a review status', () => {
  it.each([
    ['Unreviewed', 'unreviewed', 'approved', 1, 'img_4'],
    ['Approved · newest first', 'approved', 'needsChanges', 0, 'img_3'],
    ['no status filter', '', 'approved', 0, 'img_3'],
  ] as const)('under %s', async (_, filter, status, asked, selected) => {
    fake.on('images_set_workflow_status', (args) => record(args.status as string));
    fake.on('images_next_matching', () => 'img_4');
    const shell = fakeShell({ currentImageId: 'img_3', scope: { ...kEmptyScope, status: filter } });
    await changeReviewStatus(shell, 'img_3', status);
    expect(fake.callsOf('images_next_matching')).toHaveLength(asked);
    if (asked) expect(fake.callsOf('images_next_matching')[0]!.args).toEqual({ imageId: 'img_3', filters: { workflowStatus: 'unreviewed' } });
    expect(shell.state.currentImageId).toBe(selected);
    expect(shell.raise).toHaveBeenCalledWith('data');
  });

  it('shows the toast with the commit key, refuses a second change and reports a failure', async () => {
    const answer = deferred<unknown>();
    fake.on('images_set_workflow_status', () => answer.promise);
    const shell = fakeShell({ currentImageId: 'img_3', scope: kEmptyScope });
    const first = changeReviewStatus(shell, 'img_3', 'approved');
    await expect(changeReviewStatus(shell, 'img_3', 'skipped')).rejects.toThrow('A review status update is already in progress');
    answer.resolve(record('approved'));
    await first;
    expect(statusChangeRunning.value).toBe(false);
    expect(shell.showToast).toHaveBeenLastCalledWith(expect.stringMatching(/^Marked as Approved · Press (Ctrl\+S|⌘S) to commit$/));

    fake.on('images_set_workflow_status', () => {
      throw { code: 'images.not_found', message: 'image not found', correlationId: 'c' };
    });
    await expect(changeReviewStatus(shell, 'img_3', 'skipped')).rejects.toThrow('image not found');
    expect(shell.showToast).toHaveBeenLastCalledWith('Could not change review status: image not found');
  });
});

describe('select all and bulk changes', () => {
  it('an answer for older filters is dropped', async () => {
    const answer = deferred<string[]>();
    fake.on('images_list_ids', () => answer.promise);
    const shell = fakeShell({ currentImageId: null, scope: { ...kEmptyScope, status: 'unreviewed' } });
    let current = JSON.stringify({ workflowStatus: 'unreviewed' });
    const asking = selectAllMatching(shell, () => current);
    current = JSON.stringify({ workflowStatus: 'skipped' });
    answer.resolve(['img_1', 'img_2']);
    await asking;
    expect(shell.setImageSelection).not.toHaveBeenCalled();
    expect(fake.callsOf('images_list_ids')[0]!.args).toEqual({ filters: { workflowStatus: 'unreviewed' } });

    fake.on('images_list_ids', () => ['img_1', 'img_2']);
    const all = fakeShell({ currentImageId: null, scope: kEmptyScope });
    await selectAllMatching(all, () => 'null');
    expect(fake.callsOf('images_list_ids')[1]!.args).toEqual({ filters: null });
    expect(all.state.imageSelection).toEqual(['img_1', 'img_2']);
  });

  it('an update offers an undo that restores the states it returned', async () => {
    const before = [
      { imageId: 'img_1', workflowStatus: 'unreviewed', approvedAt: null, qcTags: [], revision: 3 },
      { imageId: 'img_2', workflowStatus: 'inReview', approvedAt: null, qcTags: [], revision: 5 },
    ];
    fake.on('images_bulk_update', () => ({ before, unchanged: 0, skipped: 1 }));
    fake.on('images_bulk_restore', () => ({ before: before.slice(0, 1), unchanged: 0, skipped: 1 }));
    const shell = fakeShell({ currentImageId: null, scope: kEmptyScope, imageSelection: ['img_1', 'img_2', 'img_3'] });
    await bulkUpdate(shell, { status: 'approved' });
    expect(fake.callsOf('images_bulk_update')[0]!.args).toEqual({ request: { imageIds: ['img_1', 'img_2', 'img_3'], status: 'approved' } });
    expect(shell.state.imageSelection).toEqual([]);
    expect(bulkOffer.value?.text).toBe('Changed 2 images. Left 1 alone (in conflict or removed).');
    await undoBulk(shell);
    expect(fake.callsOf('images_bulk_restore')[0]!.args).toEqual({ states: before });
    expect(bulkOffer.value).toBeNull();
    expect(shell.showToast).toHaveBeenLastCalledWith('Restored 1 image; left 1 that changed since');
    expect(shell.raise).toHaveBeenCalledTimes(2);
  });

  it('a failed update keeps the marks and shows the message', async () => {
    bulkOffer.set(null);
    fake.on('images_bulk_update', () => {
      throw { code: 'images.invalid_tag', message: 'a custom QC tag needs a name of at most 64 characters', correlationId: 'c' };
    });
    const shell = fakeShell({ currentImageId: null, scope: kEmptyScope, imageSelection: ['img_1'] });
    await bulkUpdate(shell, { addTags: [{ kind: 'other', label: 'x' }] });
    expect(shell.state.imageSelection).toEqual(['img_1']);
    expect(shell.showToast).toHaveBeenCalledWith('a custom QC tag needs a name of at most 64 characters');
    expect(bulkOffer.value).toBeNull();
  });
});

describe('QC tag requests', () => {
  it('go one after another, each toggle building on the unanswered list', async () => {
    const { TagQueue } = await import('./ReviewTab');
    const { toggleQcTag } = await import('./model');
    const answers: ReturnType<typeof deferred<never>>[] = [];
    const sent: unknown[] = [];
    const queue = new TagQueue((imageId, tags) => {
      sent.push({ imageId, tags });
      const answer = deferred<never>();
      answers.push(answer);
      return answer.promise;
    });
    const first = queue.submit('img_1', toggleQcTag(queue.base('img_1', []), { kind: 'blurry' }));
    const second = queue.submit('img_1', toggleQcTag(queue.base('img_1', []), { kind: 'duplicate' }));
    await flush();
    expect(sent).toEqual([{ imageId: 'img_1', tags: [{ kind: 'blurry' }] }]);
    answers[0]!.resolve(record('unreviewed') as never);
    await first;
    await flush();
    expect(sent[1]).toEqual({ imageId: 'img_1', tags: [{ kind: 'blurry' }, { kind: 'duplicate' }] });
    answers[1]!.reject(new Error('image not found'));
    await expect(second).rejects.toThrow('image not found');
    expect(queue.base('img_1', [])).toEqual([]);
  });
});
