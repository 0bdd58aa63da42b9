import { describe, expect, it } from 'vitest';
import { deferred } from '../bridge/fake-transport';
import { IpcError } from '../bridge/ipc';
import type { ReviewSets } from '../bridge/types';
import { ReviewSetStore } from './review-sets';

const sets = (revision: number, ...ids: string[]): ReviewSets => ({
  schemaVersion: 1,
  revision,
  sets: ids.map((id) => ({ id, name: id, imageIds: [], createdAt: '', createdBy: '' })),
});

/** A store whose reads wait until the test answers them. */
function scripted() {
  const reads: { kind: 'list' | 'reload'; answer: ReturnType<typeof deferred<ReviewSets>> }[] = [];
  const notices: string[] = [];
  const read = (kind: 'list' | 'reload') => () => {
    const answer = deferred<ReviewSets>();
    reads.push({ kind, answer });
    return answer.promise;
  };
  const store = new ReviewSetStore({ list: read('list'), reload: read('reload') }, (text) => notices.push(text));
  return { store, reads, notices };
}

describe('review-set store', () => {
  it('lists when a project opens and joins a second request to the one in flight', async () => {
    const { store, reads } = scripted();
    const first = store.projectChanged(true);
    const second = store.reload();
    expect(reads.map((r) => r.kind)).toEqual(['list']);
    reads[0]!.answer.resolve(sets(3, 'rset_a'));
    await Promise.all([first, second]);
    expect(store.snapshot).toEqual({ value: sets(3, 'rset_a'), error: null, loading: false });
  });

  it('keeps the held object when a reload answers the same revision, takes a new one otherwise', async () => {
    const { store, reads } = scripted();
    const opening = store.projectChanged(true);
    reads[0]!.answer.resolve(sets(3, 'rset_a'));
    await opening;
    const held = store.snapshot.value;
    const same = store.reload();
    reads[1]!.answer.resolve(sets(3, 'rset_other'));
    await same;
    expect(store.snapshot.value).toBe(held);
    const newer = store.reload();
    reads[2]!.answer.resolve(sets(4, 'rset_b'));
    await newer;
    expect(store.snapshot.value).toEqual(sets(4, 'rset_b'));
  });

  it('drops answers for a project that is no longer open', async () => {
    const { store, reads } = scripted();
    void store.projectChanged(true);
    const second = store.projectChanged(true);
    expect(reads).toHaveLength(2);
    reads[1]!.answer.resolve(sets(1, 'rset_new'));
    await second;
    reads[0]!.answer.resolve(sets(9, 'rset_old'));
    await Promise.resolve();
    expect(store.snapshot.value).toEqual(sets(1, 'rset_new'));
    await store.projectChanged(false);
    expect(store.snapshot).toEqual({ value: { schemaVersion: 1, revision: 0, sets: [] }, error: null, loading: false });
  });

  it('empties the sets on a failed load and says so', async () => {
    const { store, reads, notices } = scripted();
    const opening = store.projectChanged(true);
    reads[0]!.answer.resolve(sets(2, 'rset_a'));
    await opening;
    const failing = store.reload();
    reads[1]!.answer.reject(new IpcError('reviewSets.no_project_open', 'no project is open', 'c1'));
    await failing;
    expect(store.snapshot).toEqual({ value: { schemaVersion: 1, revision: 0, sets: [] }, error: 'no project is open', loading: false });
    expect(notices).toEqual(['Could not read the review sets: no project is open']);
  });

  it('an adopted change is not overwritten by a read that started before it', async () => {
    const { store, reads } = scripted();
    const opening = store.projectChanged(true);
    reads[0]!.answer.resolve(sets(2, 'rset_a'));
    await opening;
    const early = store.reload();
    store.adopt(sets(3, 'rset_a', 'rset_b'));
    reads[1]!.answer.resolve(sets(2, 'rset_a'));
    await early;
    expect(store.snapshot).toEqual({ value: sets(3, 'rset_a', 'rset_b'), error: null, loading: false });
  });
});
