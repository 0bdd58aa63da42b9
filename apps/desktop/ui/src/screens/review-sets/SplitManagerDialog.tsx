// "Manage Split: {name}": rename and reassign a set, add images to it, or delete it with a choice
// of what happens to its images.
import { useEffect, useState } from 'preact/hooks';
import {
  reviewSetsAddImages,
  reviewSetsAddImagesRange,
  reviewSetsRemove,
  reviewSetsRename,
} from '../../bridge/commands/review-sets';
import type { ReviewSet, ReviewSets, WorkflowStatus } from '../../bridge/types';
import type { DialogProps } from '../../shell/mounts';
import { useShell } from '../../shell/shell-context';
import { Button, SegmentedControl, Select, TextInput } from '../../ui';
import { afterChange, failureText, heldSets } from './actions';
import {
  assigneeOf,
  checkRange,
  defaultRangeEnd,
  initialAssignee,
  kBlankName,
  kRemoveStatuses,
  manageTooFar,
  movedSummary,
  removeRequest,
  type AssigneeChoice,
  type RemoveChoice,
} from './model';
import { AssigneeField, DialogFrame, Field, inputText, RangeFields, useReviewers, type RangeText } from './parts';
import { counted } from '../../ui/plural';

const n = (value: number) => value.toLocaleString();

export function SplitManagerDialog({ onClose }: DialogProps) {
  const shell = useShell();
  const sets = heldSets(shell).sets;
  const set = sets.find((candidate) => candidate.id === shell.state.managedReviewSetId) ?? null;
  // The set can vanish under the dialog (removed here, or by a reload): nothing is left to manage.
  useEffect(() => {
    if (!set) onClose();
  }, [set, onClose]);
  if (!set) return null;
  return <ManageSet key={set.id} set={set} sets={sets} onClose={onClose} />;
}

type Stage = 'form' | 'confirmDelete';

function ManageSet({ set, sets, onClose }: { set: ReviewSet; sets: ReviewSet[]; onClose: () => void }) {
  const shell = useShell();
  const reviewers = useReviewers(set);
  const selection = shell.state.imageSelection;
  // The range is resolved over the unfiltered list, so it is checked against the whole dataset.
  const total = shell.data.stats.value?.imageCount ?? null;
  const others = sets.filter((other) => other.id !== set.id);

  const [stage, setStage] = useState<Stage>('form');
  const [name, setName] = useState(set.name);
  const [assignee, setAssignee] = useState<AssigneeChoice>(() => initialAssignee(set));
  const [source, setSource] = useState<'range' | 'selection'>(selection.length > 0 ? 'selection' : 'range');
  const [rangeText, setRangeText] = useState<RangeText>(() => ({ from: '1', to: String(defaultRangeEnd(total, 100)) }));
  const [removeKind, setRemoveKind] = useState<RemoveChoice['kind']>('setStatus');
  const [status, setStatus] = useState<WorkflowStatus>('unreviewed');
  const [target, setTarget] = useState(others[0]?.id ?? '');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const range = checkRange(rangeText.from, rangeText.to, total, manageTooFar);
  const fromSelection = source === 'selection' && selection.length > 0;

  const run = async (change: () => Promise<{ sets: ReviewSets; summary: string }>, fallback: string) => {
    if (busy) return;
    setBusy(true);
    setError(null);
    try {
      const { sets: written, summary } = await change();
      afterChange(shell, written);
      onClose();
      shell.showToast(`Updated review split${summary}`);
    } catch (failure) {
      setError(await failureText(shell, failure, fallback));
      setBusy(false);
    }
  };
  const revision = () => heldSets(shell).revision;

  const save = () => {
    if (name.trim() === '') return setError(kBlankName);
    const people = assigneeOf(assignee, (userId) => reviewers.find((person) => person.userId === userId)?.name ?? null);
    void run(async () => {
      const written = await reviewSetsRename({
        id: set.id,
        newName: name.trim(),
        newAssignee: people.assignee,
        newAssigneeName: people.assigneeName,
        expectedRevision: revision(),
      });
      return { sets: written, summary: '' };
    }, 'Failed to update split');
  };

  const addImages = () => {
    if (fromSelection) {
      void run(async () => {
        const update = await reviewSetsAddImages({ id: set.id, imageIds: selection, expectedRevision: revision() });
        return { sets: update.sets, summary: movedSummary(update.moved) };
      }, 'Failed to add images to split');
      return;
    }
    if (!range.ok) return setError(range.error);
    void run(async () => {
      const update = await reviewSetsAddImagesRange({
        id: set.id,
        startIndex: range.start,
        endIndex: range.end,
        expectedRevision: revision(),
      });
      return { sets: update.sets, summary: movedSummary(update.moved) };
    }, 'Failed to add range of images to split');
  };

  const remove = () => {
    const choice: RemoveChoice =
      removeKind === 'setStatus'
        ? { kind: 'setStatus', status }
        : removeKind === 'keepStatus'
          ? { kind: 'keepStatus' }
          : { kind: 'moveToSet', targetId: target || null };
    void run(async () => ({ sets: await reviewSetsRemove(removeRequest(set, choice, revision())), summary: '' }), 'Failed to delete split');
  };

  const count = set.imageIds.length;
  return (
    <DialogFrame
      title={`Manage Split: ${set.name}`}
      subtitle={`${counted(count, 'image')} in this split`}
      testId="split-manager"
      onClose={onClose}
      closeOnBackdrop={false}
      error={error}
    >
      {stage === 'confirmDelete' ? (
        <div class="rs-section" data-testid="split-manager-delete">
          <p>Are you sure you want to remove "{set.name}"?</p>
          {count === 0 ? (
            <p class="rs-muted">This split is currently empty. Deleting it will not affect any images.</p>
          ) : (
            <fieldset class="rs-choices" disabled={busy}>
              <legend>Choose what happens to the {n(count)} images currently in this split:</legend>
              <label class="rs-choice">
                <input type="radio" name="rs-remove" checked={removeKind === 'setStatus'} onChange={() => setRemoveKind('setStatus')} />
                <span>Set images to a workflow status</span>
              </label>
              {removeKind === 'setStatus' ? (
                <Select aria-label="Workflow status" value={status} onChange={(e) => setStatus(e.currentTarget.value as WorkflowStatus)}>
                  {kRemoveStatuses.map((option) => (
                    <option key={option.status} value={option.status}>
                      {option.label}
                    </option>
                  ))}
                </Select>
              ) : null}
              <label class="rs-choice">
                <input type="radio" name="rs-remove" checked={removeKind === 'keepStatus'} onChange={() => setRemoveKind('keepStatus')} />
                <span>Keep their current workflow status (unassign from split)</span>
              </label>
              {others.length > 0 ? (
                <>
                  <label class="rs-choice">
                    <input type="radio" name="rs-remove" checked={removeKind === 'moveToSet'} onChange={() => setRemoveKind('moveToSet')} />
                    <span>Move images to another split</span>
                  </label>
                  {removeKind === 'moveToSet' ? (
                    <Select aria-label="Target split" value={target} onChange={(e) => setTarget(e.currentTarget.value)}>
                      {others.map((other) => (
                        <option key={other.id} value={other.id}>
                          {other.name} ({counted(other.imageIds.length, 'image')})
                        </option>
                      ))}
                    </Select>
                  ) : null}
                </>
              ) : null}
            </fieldset>
          )}
          <div class="rs-foot-actions">
            <Button variant="quiet" disabled={busy} onClick={() => setStage('form')}>
              Back
            </Button>
            <Button variant="danger" disabled={busy} data-testid="split-manager-confirm-delete" onClick={remove}>
              {busy ? 'Deleting...' : 'Confirm & Delete Split'}
            </Button>
          </div>
        </div>
      ) : (
        <>
          {sets.length > 1 ? (
            <Field label="Select Split to Manage">
              {(id) => (
                <Select id={id} value={set.id} disabled={busy} onChange={(e) => shell.manageReviewSet(e.currentTarget.value)}>
                  {sets.map((other) => (
                    <option key={other.id} value={other.id}>
                      {other.name}
                    </option>
                  ))}
                </Select>
              )}
            </Field>
          ) : null}
          <form
            class="rs-section"
            onSubmit={(event) => {
              event.preventDefault();
              save();
            }}
          >
            <Field label="Split Name">
              {(id) => <TextInput id={id} value={name} disabled={busy} onInput={(event) => setName(inputText(event))} />}
            </Field>
            <AssigneeField choice={assignee} reviewers={reviewers} disabled={busy} onChange={setAssignee} />
            <div class="rs-foot-actions">
              <Button type="submit" variant="primary" disabled={busy || name.trim() === ''} data-testid="split-manager-save">
                {busy ? 'Saving...' : 'Save Changes'}
              </Button>
            </div>
          </form>
          <section class="rs-section">
            <h3 class="rs-label">Add Images to this Split</h3>
            <p class="rs-hint">Images assigned to this split will be removed from other splits if already assigned.</p>
            <SegmentedControl
              label="Images to add"
              size="sm"
              value={source}
              options={[
                { value: 'range', label: 'By Position Range' },
                { value: 'selection', label: `From Active Selection (${n(selection.length)})` },
              ]}
              onChange={(value) => (value === 'range' || selection.length > 0) && setSource(value)}
            />
            {fromSelection ? null : (
              <>
                <RangeFields
                  fromLabel="From #"
                  toLabel="To #"
                  value={rangeText}
                  problem={range.ok ? null : range.error}
                  disabled={busy}
                  onChange={setRangeText}
                />
              </>
            )}
            <div class="rs-foot-actions">
              <Button variant="secondary" disabled={busy} data-testid="split-manager-add" onClick={addImages}>
                {fromSelection
                  ? `Add ${n(selection.length)} Images`
                  : `Add ${range.ok && range.count > 0 ? `${n(range.count)} Images` : 'Range'}`}
              </Button>
            </div>
          </section>
          <div class="rs-foot-actions rs-danger-zone">
            <Button variant="danger" disabled={busy} data-testid="split-manager-delete-start" onClick={() => setStage('confirmDelete')}>
              Delete this split...
            </Button>
          </div>
        </>
      )}
    </DialogFrame>
  );
}
