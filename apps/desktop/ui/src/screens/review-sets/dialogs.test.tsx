import type { ComponentType } from 'preact';
import { render } from 'preact';
import { useState } from 'preact/hooks';
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it } from 'vitest';
import { FakeTransport, flush } from '../../bridge/fake-transport';
import type { ProjectStats, ReviewSet, ReviewSets } from '../../bridge/types';
import type { DialogProps } from '../../shell/mounts';
import { ShellContext, type ShellApi } from '../../shell/shell-context';
import { scopeFrom, type Scope } from '../../state/scope';
import { evenOut } from './actions';
import { CustomSplitDialog } from './CustomSplitDialog';
import { kStaleReloaded } from './model';
import { MoveToSet } from './SelectionActions';
import { SplitManagerDialog } from './SplitManagerDialog';
import { SplitWorkDialog } from './SplitWorkDialog';

const stale = { code: 'reviewSets.stale_revision', message: 'the review sets changed on another machine', correlationId: 'c1' };

const set = (id: string, name: string, imageIds: string[], extra: Partial<ReviewSet> = {}): ReviewSet => ({
  id,
  name,
  imageIds,
  createdAt: '2024-01-01T00:00:00Z',
  createdBy: 'usr_me',
  ...extra,
});
const held = (revision: number, ...sets: ReviewSet[]): ReviewSets => ({ schemaVersion: 1, revision, sets });

const stats = (overrides: Partial<ProjectStats> = {}): ProjectStats => ({
  imageCount: 8,
  classCount: 1,
  annotatedImageCount: 8,
  taggedImageCount: 0,
  conflictCount: 0,
  pendingCommit: false,
  countsByWorkflowStatus: [{ status: 'unreviewed', imageCount: 5 }],
  countsBySplitStatus: [],
  countsByClass: [],
  countsByQcTag: [],
  lastValidation: null,
  contributors: [
    { userId: 'usr_ann', displayName: 'Ann', eventCount: 3, isLive: true },
    { userId: 'usr_bob', displayName: '<b>Bob</b>', eventCount: 1, isLive: false },
  ],
  ...overrides,
});

interface Setup {
  sets?: ReviewSets;
  stats?: ProjectStats;
  selection?: string[];
  scope?: Partial<Scope>;
  listTotal?: number | null;
  managed?: string | null;
}

let host: HTMLElement | null = null;
afterEach(() => {
  if (host) render(null, host);
  host?.remove();
  host = null;
});

/** Renders a dialog over a shell whose held sets, selection and managed set follow its calls. */
function mount(Dialog: ComponentType<DialogProps>, setup: Setup = {}) {
  const seen = { toasts: [] as string[], raised: 0, closed: 0, adopted: [] as ReviewSets[], selection: setup.selection ?? [] };
  function Harness() {
    const [sets, setSets] = useState(setup.sets ?? held(0));
    const [selection, setSelection] = useState(setup.selection ?? []);
    const [managed, setManaged] = useState(setup.managed ?? null);
    const [open, setOpen] = useState(true);
    const shell = {
      state: {
        identity: { userId: 'usr_me', displayName: 'Me', deviceId: 'dev_1' },
        imageSelection: selection,
        scope: scopeFrom(setup.scope ?? {}),
        listTotal: setup.listTotal ?? null,
        managedReviewSetId: managed,
      },
      data: {
        stats: { value: setup.stats ?? stats(), error: null, loading: false },
        reviewSets: { value: sets, error: null, loading: false },
        adoptReviewSets: (next: ReviewSets) => {
          seen.adopted.push(next);
          setSets(next);
        },
      },
      showToast: (text: string) => seen.toasts.push(text),
      raise: () => (seen.raised += 1),
      setImageSelection: (ids: string[]) => {
        seen.selection = ids;
        setSelection(ids);
      },
      manageReviewSet: (id: string | null) => setManaged(id),
      openDialog: () => {},
    } as unknown as ShellApi;
    return (
      <ShellContext.Provider value={shell}>
        {open ? (
          <Dialog
            onClose={() => {
              seen.closed += 1;
              setOpen(false);
            }}
          />
        ) : null}
        <MoveToSet />
      </ShellContext.Provider>
    );
  }
  host = document.createElement('div');
  document.body.append(host);
  act(() => render(<Harness />, host!));
  return seen;
}

const within = (testId: string) => host!.querySelector<HTMLElement>(`[data-testid="${testId}"]`);
const buttonNamed = (label: string) =>
  [...host!.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent?.trim() === label) ?? null;
const byLabel = <T extends HTMLElement>(label: string) => host!.querySelector<T>(`[aria-label="${label}"]`)!;
const fieldNamed = (label: string) => {
  const tag = [...host!.querySelectorAll('label')].find((l) => l.textContent === label)!;
  return host!.querySelector<HTMLInputElement | HTMLSelectElement>(`#${tag.htmlFor}`)!;
};
const radio = (label: string) =>
  [...host!.querySelectorAll('label')].find((l) => l.textContent?.trim() === label)!.querySelector<HTMLInputElement>('input')!;
const type = (el: HTMLInputElement | HTMLSelectElement, value: string) =>
  act(() => {
    el.value = value;
    el.dispatchEvent(new Event(el.tagName === 'SELECT' ? 'change' : 'input', { bubbles: true }));
  });
const click = async (el: HTMLElement | null) => {
  expect(el, 'the control exists').not.toBeNull();
  await act(async () => {
    el!.click();
    await flush();
  });
  await act(flush);
};
const requestOf = (fake: FakeTransport, cmd: string) => fake.callsOf(cmd).map((call) => call.args.request ?? call.args);

describe('divide dialog', () => {
  it('previews 2, 2, 1 for 5 unreviewed images over 3 reviewers and sends the unreviewed status', async () => {
    const written = held(1, set('rset_1', 'Set A', []), set('rset_2', 'Set B', []), set('rset_3', 'Set C', []));
    const fake = new FakeTransport().on('review_sets_split', () => ({ sets: written, imagesAssigned: 5 })).install();
    const seen = mount(SplitWorkDialog, {
      stats: stats({ contributors: [...stats().contributors, { userId: 'usr_cy', displayName: 'Cy', eventCount: 0, isLive: false }] }),
    });
    expect(document.activeElement?.textContent).toBe('Split the work');
    expect([...host!.querySelectorAll('[data-testid="split-work-preview"]')].map((el) => el.textContent)).toEqual(['2', '2', '1']);
    type(byLabel<HTMLSelectElement>('Reviewer of set 2'), 'usr_bob');
    type(byLabel<HTMLInputElement>('Name of set 1'), '  Morning  ');
    await click(within('split-work-submit'));
    expect(requestOf(fake, 'review_sets_split')).toEqual([
      {
        mode: 'replace',
        expectedRevision: 0,
        workflowStatus: 'unreviewed',
        names: ['Morning', 'Set B', 'Set C'],
        assignees: [null, 'usr_bob', null],
      },
    ]);
    expect(seen).toMatchObject({ closed: 1, raised: 1, adopted: [written], toasts: ['Divided 5 images across 3 sets'] });
  });

  it('keeps typed names when the number of sets changes and blocks blank names', async () => {
    new FakeTransport().install();
    mount(SplitWorkDialog, { stats: stats({ contributors: [] }) });
    type(byLabel<HTMLInputElement>('Name of set 2'), 'Night');
    type(fieldNamed('Reviewers') as HTMLInputElement, '3');
    expect([1, 2, 3].map((i) => byLabel<HTMLInputElement>(`Name of set ${i}`).value)).toEqual(['Set A', 'Night', 'Set C']);
    type(byLabel<HTMLInputElement>('Name of set 1'), '   ');
    const submit = within('split-work-submit') as HTMLButtonElement;
    expect(submit.disabled).toBe(true);
    expect(submit.title).toBe('Every set needs a name.');
  });

  it('sends every image without a status filter, and a fixed size makes the number of sets', async () => {
    const fake = new FakeTransport().on('review_sets_split', () => ({ sets: held(1), imagesAssigned: 8 })).install();
    mount(SplitWorkDialog, { stats: stats({ imageCount: 8 }) });
    await click(radio('Every image (8)'));
    await click(radio('A fixed number each'));
    type(fieldNamed('Images per set') as HTMLInputElement, '3');
    expect([...host!.querySelectorAll('[data-testid="split-work-preview"]')].map((el) => el.textContent)).toEqual(['3', '3', '2']);
    await click(within('split-work-submit'));
    const [request] = requestOf(fake, 'review_sets_split') as Record<string, unknown>[];
    expect(request).not.toHaveProperty('workflowStatus');
    expect(request).toMatchObject({ mode: 'replace', names: ['Set A', 'Set B', 'Set C'] });
  });

  it('extends the existing sets, smallest first, and blocks when every image is in a set', async () => {
    const fake = new FakeTransport().on('review_sets_split', () => ({ sets: held(3), imagesAssigned: 0 })).install();
    const seen = mount(SplitWorkDialog, {
      sets: held(2, set('rset_a', 'Set A', ['img_1', 'img_2']), set('rset_b', 'Set B', ['img_3'])),
      stats: stats({ imageCount: 3, countsByWorkflowStatus: [{ status: 'unreviewed', imageCount: 5 }] }),
    });
    expect(host!.textContent).toContain('2 images are in no set yet.');
    expect([...host!.querySelectorAll('[data-testid="split-work-preview"]')].map((el) => el.textContent)).toEqual(['2 + 1', '1 + 1']);
    await click(within('split-work-submit'));
    expect(requestOf(fake, 'review_sets_split')).toEqual([
      { mode: 'extend', expectedRevision: 2, workflowStatus: 'unreviewed', names: [], assignees: [] },
    ]);
    expect(seen.toasts).toEqual(['Nothing new to divide — every image in that selection was already in a set']);

    render(null, host!);
    mount(SplitWorkDialog, { sets: held(2, set('rset_a', 'Set A', ['img_1', 'img_2', 'img_3'])), stats: stats({ imageCount: 3 }) });
    await click(radio('Every image (3)'));
    const submit = within('split-work-submit') as HTMLButtonElement;
    expect([submit.disabled, submit.title, submit.textContent]).toEqual([true, 'Every image in this selection is already in a set.', 'Add to the sets']);
  });

  it('reloads after a stale refusal, stays open, and the next attempt sends the reloaded revision', async () => {
    let attempts = 0;
    const fake = new FakeTransport()
      .on('review_sets_split', () => {
        attempts += 1;
        if (attempts === 1) throw stale;
        return { sets: held(8, set('rset_x', 'Set A', [])), imagesAssigned: 5 };
      })
      .on('review_sets_reload', () => held(7, set('rset_other', 'Theirs', ['img_9'])))
      .install();
    const seen = mount(SplitWorkDialog);
    await click(within('split-work-submit'));
    expect(within('split-work-dialog-error')?.textContent).toBe(kStaleReloaded);
    expect(seen.closed).toBe(0);
    expect(fake.callsOf('review_sets_reload')).toHaveLength(1);
    // The reloaded sets exist now; the user's choice of starting again stays.
    await click(radio('Start again'));
    await click(within('split-work-submit'));
    expect(requestOf(fake, 'review_sets_split').map((r) => (r as { expectedRevision: number }).expectedRevision)).toEqual([0, 7]);
    expect(seen.closed).toBe(1);
  });

  it.each([
    [{ code: 'reviewSets.write_failed', message: 'disk full', correlationId: 'c' }, null, 'disk full'],
    [{ code: 'reviewSets.write_failed', message: '', correlationId: 'c' }, null, 'Failed to divide the work'],
    [stale, { code: 'io', message: 'share gone', correlationId: 'c' }, `${kStaleReloaded} (reloading it also failed: share gone)`],
  ])('shows %j inside the dialog', async (failure, reloadFailure, text) => {
    new FakeTransport()
      .on('review_sets_split', () => {
        throw failure;
      })
      .on('review_sets_reload', () => {
        throw reloadFailure;
      })
      .install();
    const seen = mount(SplitWorkDialog);
    await click(within('split-work-submit'));
    expect(within('split-work-dialog-error')?.textContent).toBe(text);
    expect(seen).toMatchObject({ closed: 0, adopted: [] });
  });
});

describe('custom-set dialog', () => {
  const sets = held(2, set('rset_a', 'Set A', ['img_1', 'img_2']), set('rset_b', '<i>B</i>', ['img_3'], { assigneeName: 'Ann' }));

  it('creates a set from the selection with a contributor and tells what moved', async () => {
    const answer = { sets: held(3), moved: [{ setId: 'rset_a', setName: 'Set A', moved: 2, nowEmpty: true }] };
    const fake = new FakeTransport().on('review_sets_create_custom', () => answer).install();
    const seen = mount(CustomSplitDialog, { sets, selection: ['img_1', 'img_2'] });
    expect(radio('Selected in Browser (2)').checked).toBe(true);
    type(fieldNamed('Split Name') as HTMLInputElement, '  Night shift ');
    type(byLabel<HTMLSelectElement>('Active Contributor'), 'usr_ann');
    await click(buttonNamed('Create Split (2 Images)'));
    expect(requestOf(fake, 'review_sets_create_custom')).toEqual([
      { name: 'Night shift', assignee: 'usr_ann', assigneeName: 'Ann', imageIds: ['img_1', 'img_2'], expectedRevision: 2 },
    ]);
    expect(seen).toMatchObject({
      closed: 1,
      selection: [],
      toasts: ['Created custom review split, moving 2 images from Set A — Set A is now empty'],
    });
  });

  it('creates a set from a range of the filtered list with its filters and a custom name', async () => {
    const fake = new FakeTransport().on('review_sets_create_custom_range', () => ({ sets: held(1), moved: [] })).install();
    const seen = mount(CustomSplitDialog, { scope: { status: 'unreviewed' }, listTotal: 50 });
    expect(host!.textContent).toContain("Images are numbered 1 to 50 in the browser's current filtered view.");
    expect((fieldNamed('To Image #') as HTMLInputElement).value).toBe('50');
    expect(radio('Selected in Browser (0)').disabled).toBe(true);
    type(fieldNamed('Split Name') as HTMLInputElement, 'Tail');
    await click(radio('Offline Collaborator / Custom Name'));
    type(byLabel<HTMLInputElement>('Offline Collaborator / Custom Name'), ' Dee ');
    type(fieldNamed('From Image #') as HTMLInputElement, '41');
    type(fieldNamed('To Image #') as HTMLInputElement, '100');
    await click(buttonNamed('Create Split (10 Images)'));
    expect(requestOf(fake, 'review_sets_create_custom_range')).toEqual([
      { name: 'Tail', assignee: null, assigneeName: 'Dee', startIndex: 41, endIndex: 50, workflowStatus: 'unreviewed', expectedRevision: 0 },
    ]);
    expect(seen.toasts).toEqual(['Created custom review split']);
  });

  it('refuses a blank name and a range past the list, and says the unfiltered order', async () => {
    const fake = new FakeTransport().install();
    mount(CustomSplitDialog, { stats: stats({ imageCount: 8 }) });
    expect(host!.textContent).toContain('Images are numbered 1 to 8 in canonical dataset order.');
    expect((buttonNamed('Create Split (8 Images)') as HTMLButtonElement).disabled).toBe(true);
    await act(() => void within('custom-split-form')!.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true })));
    expect(within('custom-split-dialog-error')?.textContent).toBe('Please provide a name for this split.');
    type(fieldNamed('Split Name') as HTMLInputElement, 'Late');
    type(fieldNamed('To Image #') as HTMLInputElement, '12');
    type(fieldNamed('From Image #') as HTMLInputElement, '9');
    expect(host!.textContent).toContain('There are only 8 images to divide.');
    expect((buttonNamed('Create Split (0 Images)') as HTMLButtonElement).disabled).toBe(true);
    expect(fake.calls).toEqual([]);
  });

  it('lists the sets under its manage tab and opens the manage dialog for one', async () => {
    new FakeTransport().install();
    const seen = mount(CustomSplitDialog, { sets });
    await click(buttonNamed('Manage Existing Splits (2)'));
    const options = [...within('custom-split-dialog')!.querySelectorAll('option')].map((o) => o.textContent);
    expect(options).toEqual(['Set A (2 images)', '<i>B</i> (1 image) — Ann']);
    type(fieldNamed('Split') as HTMLSelectElement, 'rset_b');
    await click(buttonNamed('Manage Selected Split'));
    expect(seen.closed).toBe(1);
  });
});

describe('manage dialog', () => {
  const sets = held(
    4,
    set('rset_a', 'Set A', ['img_1', 'img_2'], { assigneeName: 'Dee' }),
    set('rset_b', 'Set B', ['img_3'], { assignee: 'usr_ann', assigneeName: 'Ann' }),
    set('rset_e', 'Empty', []),
  );

  it('checks and cuts the range against the whole dataset and sends no filters', async () => {
    const fake = new FakeTransport().on('review_sets_add_images_range', () => ({ sets: held(5), moved: [] })).install();
    const seen = mount(SplitManagerDialog, {
      sets,
      managed: 'rset_a',
      scope: { status: 'approved' },
      listTotal: 50,
      stats: stats({ imageCount: 200 }),
    });
    expect(host!.textContent).toContain('Manage Split: Set A');
    expect(host!.textContent).toContain('2 images in this split');
    type(fieldNamed('From #') as HTMLInputElement, '201');
    type(fieldNamed('To #') as HTMLInputElement, '300');
    expect(host!.textContent).toContain('There are only 200 images in total.');
    expect(within('split-manager-add')?.textContent).toBe('Add Range');
    type(fieldNamed('From #') as HTMLInputElement, '1');
    expect(within('split-manager-add')?.textContent).toBe('Add 200 Images');
    await click(within('split-manager-add'));
    expect(requestOf(fake, 'review_sets_add_images_range')).toEqual([{ id: 'rset_a', startIndex: 1, endIndex: 200, expectedRevision: 4 }]);
    expect(seen.toasts).toEqual(['Updated review split']);
  });

  it('adds the selection, and renames with both assignee keys', async () => {
    const moved = [{ setId: 'rset_b', setName: 'Set B', moved: 1, nowEmpty: true }];
    const fake = new FakeTransport()
      .on('review_sets_add_images', () => ({ sets: held(5, ...sets.sets), moved }))
      .on('review_sets_rename', () => held(6, ...sets.sets))
      .install();
    const seen = mount(SplitManagerDialog, { sets, managed: 'rset_a', selection: ['img_3'] });
    await click(within('split-manager-add'));
    expect(requestOf(fake, 'review_sets_add_images')).toEqual([{ id: 'rset_a', imageIds: ['img_3'], expectedRevision: 4 }]);
    expect(seen.toasts).toEqual(['Updated review split, moving 1 image from Set B — Set B is now empty']);

    render(null, host!);
    const again = mount(SplitManagerDialog, { sets, managed: 'rset_a' });
    // The set has only an assignee name, so the form starts in custom mode with it.
    expect(byLabel<HTMLInputElement>('Offline Collaborator / Custom Name').value).toBe('Dee');
    type(fieldNamed('Split Name') as HTMLInputElement, '  Renamed ');
    await click(radio('Active Contributor'));
    type(byLabel<HTMLSelectElement>('Active Contributor'), 'usr_bob');
    await click(within('split-manager-save'));
    expect(requestOf(fake, 'review_sets_rename')).toEqual([
      { id: 'rset_a', newName: 'Renamed', newAssignee: 'usr_bob', newAssigneeName: '<b>Bob</b>', expectedRevision: 4 },
    ]);
    expect(again.toasts).toEqual(['Updated review split']);
  });

  it('deletes an empty set without an image action', async () => {
    const fake = new FakeTransport().on('review_sets_remove', () => held(5, sets.sets[0]!, sets.sets[1]!)).install();
    mount(SplitManagerDialog, { sets, managed: 'rset_e' });
    await click(within('split-manager-delete-start'));
    expect(within('split-manager-delete')?.textContent).toContain('This split is currently empty. Deleting it will not affect any images.');
    await click(within('split-manager-confirm-delete'));
    expect(requestOf(fake, 'review_sets_remove')).toEqual([{ id: 'rset_e', expectedRevision: 4 }]);
  });

  it.each([
    ['Set images to a workflow status', 'approved', { setStatus: 'approved' }],
    ['Keep their current workflow status (unassign from split)', null, { keepStatus: null }],
    ['Move images to another split', null, { moveToSet: 'rset_b' }],
  ])('deletes a set with "%s"', async (choice, status, action) => {
    const fake = new FakeTransport().on('review_sets_remove', () => held(5, sets.sets[1]!)).install();
    const seen = mount(SplitManagerDialog, { sets, managed: 'rset_a' });
    await click(within('split-manager-delete-start'));
    expect(host!.textContent).toContain('Are you sure you want to remove "Set A"?');
    expect(host!.textContent).toContain('Choose what happens to the 2 images currently in this split:');
    await click(radio(choice));
    if (status) type(byLabel<HTMLSelectElement>('Workflow status'), status);
    await click(within('split-manager-confirm-delete'));
    expect(requestOf(fake, 'review_sets_remove')).toEqual([{ id: 'rset_a', expectedRevision: 4, imageAction: action }]);
    expect(seen).toMatchObject({ closed: 1, toasts: ['Updated review split'] });
  });

  it('reloads after a stale refusal and keeps the dialog open', async () => {
    new FakeTransport()
      .on('review_sets_rename', () => {
        throw stale;
      })
      .on('review_sets_reload', () => held(9, ...sets.sets))
      .install();
    const seen = mount(SplitManagerDialog, { sets, managed: 'rset_b' });
    await click(within('split-manager-save'));
    expect(within('split-manager-error')?.textContent).toBe(kStaleReloaded);
    expect(seen).toMatchObject({ closed: 0, adopted: [held(9, ...sets.sets)] });
  });
});

describe('selection bar and evening out', () => {
  const sets = held(3, set('rset_a', 'Set A', ['img_1', 'img_2', 'img_3']), set('rset_b', 'Set B', ['img_4']));
  const None = () => null;

  it('hands the selection back and says how many left every set', async () => {
    const fake = new FakeTransport().on('review_sets_save', (args) => held(4, ...(args.sets as ReviewSet[]))).install();
    const seen = mount(None, { sets, selection: ['img_2', 'img_4'] });
    const apply = within('move-to-set-apply') as HTMLButtonElement;
    expect([apply.textContent, apply.disabled, apply.title]).toEqual(['Move', true, 'Choose where these images should go first.']);
    type(byLabel<HTMLSelectElement>('Move to'), '\u0000none');
    expect(apply.textContent).toBe('Take 2 images out of every set');
    await click(apply);
    expect(fake.callsOf('review_sets_save')[0]!.args).toEqual({
      sets: [set('rset_a', 'Set A', ['img_1', 'img_3']), set('rset_b', 'Set B', [])],
      expectedRevision: 3,
    });
    expect(seen).toMatchObject({ selection: [], toasts: ['Took 2 images out of every set'], raised: 1 });
  });

  it('moves to a set, and shows a failure as a notice without reloading', async () => {
    let fail = false;
    const fake = new FakeTransport()
      .on('review_sets_save', (args) => {
        if (fail) throw stale;
        return held(4, ...(args.sets as ReviewSet[]));
      })
      .install();
    const seen = mount(None, { sets, selection: ['img_1'] });
    type(byLabel<HTMLSelectElement>('Move to'), 'rset_b');
    expect(within('move-to-set-apply')?.textContent).toBe('Move 1 image to Set B');
    await click(within('move-to-set-apply'));
    expect(seen).toMatchObject({ selection: [], toasts: ['Moved 1 image to Set B'] });

    render(null, host!);
    fail = true;
    const failed = mount(None, { sets, selection: ['img_1'] });
    type(byLabel<HTMLSelectElement>('Move to'), 'rset_b');
    await click(within('move-to-set-apply'));
    expect(failed).toMatchObject({ selection: ['img_1'], toasts: [stale.message], adopted: [] });
    expect(fake.callsOf('review_sets_reload')).toEqual([]);
  });

  it('offers nothing while the project has no sets', () => {
    new FakeTransport().install();
    mount(None, { selection: ['img_1'] });
    expect(within('move-to-set')).toBeNull();
  });

  it('evens out with the held revision and adopts the answer', async () => {
    const answer = held(4, ...sets.sets);
    const fake = new FakeTransport().on('review_sets_rebalance', () => ({ sets: answer, imagesAssigned: 4 })).install();
    const toasts: string[] = [];
    const adopted: ReviewSets[] = [];
    const shell = {
      data: { reviewSets: { value: sets }, adoptReviewSets: (s: ReviewSets) => adopted.push(s) },
      raise: () => {},
      showToast: (t: string) => toasts.push(t),
      setImageSelection: () => {},
    } as unknown as ShellApi;
    await evenOut(shell);
    expect(fake.callsOf('review_sets_rebalance')[0]!.args).toEqual({ expectedRevision: 3 });
    expect([adopted, toasts]).toEqual([[answer], ['Evened out the work that is still to do']]);
  });
});
