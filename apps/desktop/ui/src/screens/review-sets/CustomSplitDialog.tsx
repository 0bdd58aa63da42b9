// "Create Custom Review Split": a set from the browser's selection or from a stretch of the image
// list, and a tab that leads to the manage dialog of an existing set.
import { useState } from 'preact/hooks';
import { reviewSetsCreateCustom, reviewSetsCreateCustomRange } from '../../bridge/commands/review-sets';
import type { DialogProps } from '../../shell/mounts';
import { useShell } from '../../shell/shell-context';
import { filtersFromScope } from '../../state/scope';
import { Button, SegmentedControl, Select, TextInput } from '../../ui';
import { afterChange, failureText, heldSets } from './actions';
import {
  assigneeOf,
  checkRange,
  customTooFar,
  defaultRangeEnd,
  kBlankName,
  movedSummary,
  type AssigneeChoice,
} from './model';
import { AssigneeField, Choices, DialogFrame, Field, inputText, RangeFields, useReviewers, type RangeText } from './parts';
import { counted } from '../../ui/plural';

const n = (value: number) => value.toLocaleString();

export function CustomSplitDialog({ onClose }: DialogProps) {
  const shell = useShell();
  const held = heldSets(shell);
  const [tab, setTab] = useState<'create' | 'manage'>('create');
  const hasSets = held.sets.length > 0;
  return (
    <DialogFrame
      title="Create Custom Review Split"
      testId="custom-split-dialog"
      onClose={onClose}
      error={null}
    >
      {hasSets ? (
        <SegmentedControl
          label="Custom split"
          value={tab}
          options={[
            { value: 'create', label: 'Create New Split' },
            { value: 'manage', label: `Manage Existing Splits (${n(held.sets.length)})` },
          ]}
          onChange={setTab}
        />
      ) : null}
      {tab === 'create' || !hasSets ? <CreateForm onClose={onClose} /> : <ManageTab onClose={onClose} />}
    </DialogFrame>
  );
}

function ManageTab({ onClose }: { onClose: () => void }) {
  const shell = useShell();
  const sets = heldSets(shell).sets;
  const [chosen, setChosen] = useState(sets[0]?.id ?? '');
  return (
    <div class="rs-section">
      <Field label="Split">
        {(id) => (
          <Select id={id} value={chosen} onChange={(event) => setChosen(event.currentTarget.value)}>
            {sets.map((set) => (
              <option key={set.id} value={set.id}>
                {set.name} ({counted(set.imageIds.length, 'image')}){set.assigneeName ? ` — ${set.assigneeName}` : ''}
              </option>
            ))}
          </Select>
        )}
      </Field>
      <div class="rs-foot-actions">
        <Button
          variant="primary"
          disabled={!sets.some((set) => set.id === chosen)}
          onClick={() => {
            onClose();
            shell.manageReviewSet(chosen);
          }}
        >
          Manage Selected Split
        </Button>
      </div>
    </div>
  );
}

function CreateForm({ onClose }: { onClose: () => void }) {
  const shell = useShell();
  const { state } = shell;
  const selection = state.imageSelection;
  const filters = filtersFromScope(state.scope);
  // Without filters the list is the whole dataset, so its size is known before the browser loads.
  const total = state.listTotal ?? (filters ? null : (shell.data.stats.value?.imageCount ?? null));
  const reviewers = useReviewers();

  const [name, setName] = useState('');
  const [assignee, setAssignee] = useState<AssigneeChoice>({ mode: 'contributor', userId: '', customName: '' });
  const [source, setSource] = useState<'range' | 'selection'>(selection.length > 0 ? 'selection' : 'range');
  const [rangeText, setRangeText] = useState<RangeText>(() => ({ from: '1', to: String(defaultRangeEnd(total)) }));
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const fromSelection = source === 'selection' && selection.length > 0;
  const range = checkRange(rangeText.from, rangeText.to, total, customTooFar);
  const chosen = fromSelection ? selection.length : range.ok ? Math.max(0, range.count) : 0;
  const canSubmit = name.trim() !== '' && chosen > 0 && !busy;

  const submit = async () => {
    if (busy) return;
    if (name.trim() === '') return setError(kBlankName);
    if (!fromSelection && !range.ok) return setError(range.error);
    if (chosen <= 0) return setError('No images selected for this split.');
    const people = assigneeOf(assignee, (userId) => reviewers.find((person) => person.userId === userId)?.name ?? null);
    const revision = heldSets(shell).revision;
    setBusy(true);
    setError(null);
    try {
      const update = fromSelection
        ? await reviewSetsCreateCustom({ name: name.trim(), ...people, imageIds: selection, expectedRevision: revision })
        : await reviewSetsCreateCustomRange({
            name: name.trim(),
            ...people,
            startIndex: range.ok ? range.start : 0,
            endIndex: range.ok ? range.end : 0,
            ...filters,
            expectedRevision: revision,
          });
      afterChange(shell, update.sets);
      onClose();
      shell.showToast(`Created custom review split${movedSummary(update.moved)}`);
    } catch (failure) {
      setError(await failureText(shell, failure, 'Failed to create split'));
      setBusy(false);
    }
  };

  return (
    <form
      class="rs-section"
      data-testid="custom-split-form"
      onSubmit={(event) => {
        event.preventDefault();
        void submit();
      }}
    >
      {error ? (
        <p class="rs-alert" role="alert" data-testid="custom-split-dialog-error">
          {error}
        </p>
      ) : null}
      <Field label="Split Name">
        {(id) => <TextInput id={id} value={name} disabled={busy} onInput={(event) => setName(inputText(event))} />}
      </Field>
      <AssigneeField choice={assignee} reviewers={reviewers} disabled={busy} onChange={setAssignee} />
      <Choices
        label="Images to Include"
        value={source}
        disabled={busy}
        options={[
          { value: 'range', label: 'Position Range (Index)' },
          { value: 'selection', label: `Selected in Browser (${n(selection.length)})`, disabled: selection.length === 0 },
        ]}
        onChange={setSource}
      />
      {fromSelection ? null : (
        <>
          <RangeFields
            fromLabel="From Image #"
            toLabel="To Image #"
            value={rangeText}
            problem={range.ok ? null : range.error}
            disabled={busy}
            onChange={setRangeText}
          />
          <p class="rs-hint">
            {total === null ? 'Images are numbered from 1 ' : `Images are numbered 1 to ${n(total)} `}
            {filters ? "in the browser's current filtered view." : 'in canonical dataset order.'}
          </p>
        </>
      )}
      <div class="rs-foot-actions">
        <Button variant="quiet" onClick={onClose}>
          Cancel
        </Button>
        <Button type="submit" variant="primary" disabled={!canSubmit} data-testid="custom-split-submit">
          {busy ? 'Creating...' : `Create Split (${n(chosen)} Images)`}
        </Button>
      </div>
    </form>
  );
}
