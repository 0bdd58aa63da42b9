// "Split the work": deals the images out to reviewers like cards, or adds the images that are in
// no set yet to the existing sets.
import { useState } from 'preact/hooks';
import { reviewSetsSplit } from '../../bridge/commands/review-sets';
import type { DialogProps } from '../../shell/mounts';
import { useShell } from '../../shell/shell-context';
import { Button, Select, TextInput } from '../../ui';
import { afterChange, failureText, heldSets } from './actions';
import {
  clampReviewers,
  defaultReviewerCount,
  divideBlock,
  divideDone,
  idsInSets,
  kDefaultImagesPerSet,
  kMaxReviewers,
  kMinReviewers,
  previewExtend,
  previewReplace,
  resizeNames,
  setsForSize,
  unreviewedCount,
  type DivideMode,
} from './model';
import { Choices, DialogFrame, Field, inputText, useReviewers } from './parts';
import { counted } from '../../ui/plural';

const n = (value: number) => value.toLocaleString();

export function SplitWorkDialog({ onClose }: DialogProps) {
  const shell = useShell();
  const stats = shell.data.stats.value;
  const held = heldSets(shell);
  const hasSets = held.sets.length > 0;
  const reviewers = useReviewers();
  const unreviewed = unreviewedCount(stats);
  const imageCount = stats?.imageCount ?? 0;

  const [what, setWhat] = useState<'unreviewed' | 'all'>('unreviewed');
  const [mode, setMode] = useState<DivideMode>(hasSets ? 'extend' : 'replace');
  const [how, setHow] = useState<'even' | 'fixed'>('even');
  const [reviewerText, setReviewerText] = useState(() => String(defaultReviewerCount(reviewers.length)));
  const [sizeText, setSizeText] = useState(String(kDefaultImagesPerSet));
  const [names, setNames] = useState<string[]>([]);
  const [assignees, setAssignees] = useState<string[]>([]);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const effectiveMode: DivideMode = hasSets ? mode : 'replace';
  const count = what === 'unreviewed' ? unreviewed : imageCount;
  const inNoSet = Math.max(0, count - idsInSets(held.sets));
  const reviewerCount = clampReviewers(Number(reviewerText));
  const size = Math.max(1, Math.floor(Number(sizeText)) || 1);
  const setCount = how === 'even' ? reviewerCount : setsForSize(count, size);
  const rows = resizeNames(names, setCount);
  const preview = previewReplace(count, setCount);
  const extendPreview = previewExtend(
    held.sets.map((set) => set.imageIds.length),
    inNoSet,
  );
  const block = divideBlock({ mode: effectiveMode, count, inNoSet, names: rows });

  const rename = (i: number, name: string) =>
    setNames((typed) => resizeNames(typed, Math.max(typed.length, rows.length)).map((row, j) => (j === i ? name : row)));
  const assign = (i: number, userId: string) =>
    setAssignees((chosen) => Array.from({ length: Math.max(chosen.length, i + 1) }, (_, j) => (j === i ? userId : chosen[j] ?? '')));

  const submit = async () => {
    if (block || busy) return;
    const request: Record<string, unknown> = { mode: effectiveMode, expectedRevision: held.revision };
    if (what === 'unreviewed') request.workflowStatus = 'unreviewed';
    // Extend deals into the sets as they are: the rows' names and reviewers only make new sets.
    request.names = effectiveMode === 'replace' ? rows.map((name) => name.trim()) : [];
    request.assignees = effectiveMode === 'replace' ? rows.map((_, i) => assignees[i] || null) : [];
    setBusy(true);
    setError(null);
    try {
      const outcome = await reviewSetsSplit(request);
      afterChange(shell, outcome.sets, false);
      shell.showToast(divideDone(outcome.imagesAssigned, outcome.sets.sets.length));
      onClose();
    } catch (failure) {
      setError(await failureText(shell, failure, 'Failed to divide the work'));
      setBusy(false);
    }
  };

  return (
    <DialogFrame
      title="Split the work"
      testId="split-work-dialog"
      onClose={onClose}
      error={error}
      footer={
        <>
          {block ? (
            <span class="rs-muted" data-testid="split-work-block">
              {block}
            </span>
          ) : (
            <span />
          )}
          <div class="rs-foot-actions">
            <Button variant="quiet" onClick={onClose}>
              Cancel
            </Button>
            <Button
              variant="primary"
              disabled={block !== null || busy}
              loading={busy}
              title={block ?? undefined}
              data-testid="split-work-submit"
              onClick={() => void submit()}
            >
              {effectiveMode === 'extend' ? 'Add to the sets' : 'Split the work'}
            </Button>
          </div>
        </>
      }
    >
      <Choices
        label="What to split"
        value={what}
        disabled={busy}
        options={[
          { value: 'unreviewed', label: `Unreviewed (${n(unreviewed)})` },
          { value: 'all', label: `Every image (${n(imageCount)})` },
        ]}
        onChange={setWhat}
      />
      {hasSets ? (
        <>
          <Choices
            label="How to apply this split"
            value={mode}
            disabled={busy}
            options={[
              { value: 'extend', label: 'Add new images to the existing sets' },
              { value: 'replace', label: 'Start again', warning: true },
            ]}
            onChange={setMode}
          />
          <p class="rs-hint">
            {mode === 'extend'
              ? `${counted(inNoSet, 'image')} ${inNoSet === 1 ? 'is' : 'are'} in no set yet. They go to the smallest sets first, so the shares level out.`
              : "Everyone's current set is discarded and the whole selection is dealt again — including images people are part-way through."}
          </p>
        </>
      ) : null}
      {effectiveMode === 'replace' ? (
        <>
          <Choices
            label="How to divide"
            value={how}
            disabled={busy}
            options={[
              { value: 'even', label: 'Evenly between reviewers' },
              { value: 'fixed', label: 'A fixed number each' },
            ]}
            onChange={setHow}
          />
          {how === 'even' ? (
            <Field label="Reviewers">
              {(id) => (
                <TextInput
                  id={id}
                  type="number"
                  min={kMinReviewers}
                  max={kMaxReviewers}
                  value={reviewerText}
                  disabled={busy}
                  onInput={(event) => setReviewerText(inputText(event))}
                  onBlur={() => setReviewerText(String(reviewerCount))}
                />
              )}
            </Field>
          ) : (
            <Field label="Images per set">
              {(id) => (
                <TextInput
                  id={id}
                  type="number"
                  min={1}
                  value={sizeText}
                  disabled={busy}
                  onInput={(event) => setSizeText(inputText(event))}
                  onBlur={() => setSizeText(String(size))}
                />
              )}
            </Field>
          )}
          <fieldset class="rs-rows" disabled={busy}>
            <legend>Who gets what</legend>
            <ol data-testid="split-work-rows">
              {rows.map((name, i) => (
                <li key={i} class="rs-row">
                  <TextInput aria-label={`Name of set ${i + 1}`} value={name} onInput={(event) => rename(i, inputText(event))} />
                  <Select
                    aria-label={`Reviewer of set ${i + 1}`}
                    value={assignees[i] ?? ''}
                    onChange={(event) => assign(i, event.currentTarget.value)}
                  >
                    <option value="">Nobody yet</option>
                    {reviewers.map((person) => (
                      <option key={person.userId} value={person.userId}>
                        {person.name}
                      </option>
                    ))}
                  </Select>
                  <span class="rs-count" data-testid="split-work-preview">
                    {n(preview[i] ?? 0)}
                  </span>
                </li>
              ))}
            </ol>
          </fieldset>
          <p class="rs-hint">
            Images are dealt one at a time in turn, not in blocks. A dataset is rarely uniform across its folders, so handing out
            whole folders would quietly give one person all the hard images.
          </p>
        </>
      ) : (
        <section class="rs-rows">
          <h3 class="rs-label">Where the new images go</h3>
          <ol data-testid="split-work-rows">
            {held.sets.map((set, i) => (
              <li key={set.id} class="rs-row rs-row-extend">
                <span class="rs-name">{set.name}</span>
                <span class="rs-count" data-testid="split-work-preview">
                  {n(set.imageIds.length)} + {n(extendPreview[i] ?? 0)}
                </span>
              </li>
            ))}
          </ol>
        </section>
      )}
    </DialogFrame>
  );
}
