// The review-set actions of the image list's selection bar: "Move to" and "Create split from
// selection". Both read the selection from the shell unless the bar hands its own ids.
import { useState } from 'preact/hooks';
import { useShell } from '../../shell/shell-context';
import { Button, Select } from '../../ui';
import { heldSets, moveImages } from './actions';
import { moveButtonLabel } from './model';

const kHandBack = '\u0000none';

export interface SelectionActionProps {
  /** The selected image ids; the shell's image selection when absent. */
  imageIds?: readonly string[];
  disabled?: boolean;
}

/** "Move to": a chooser of the sets and "No set (hand back)". Shown only while the project has sets. */
export function MoveToSet({ imageIds, disabled }: SelectionActionProps) {
  const shell = useShell();
  const ids = imageIds ?? shell.state.imageSelection;
  const sets = heldSets(shell).sets;
  const [choice, setChoice] = useState('');
  const [busy, setBusy] = useState(false);
  if (sets.length === 0) return null;
  const ordered = [...sets].sort((a, b) => a.name.localeCompare(b.name));
  const target = choice === '' ? null : choice === kHandBack ? '' : (sets.find((set) => set.id === choice) ?? null);
  const move = async () => {
    if (target === null || ids.length === 0) return;
    setBusy(true);
    const moved = await moveImages(shell, ids, target === '' ? null : target.id);
    setBusy(false);
    if (moved) setChoice('');
  };
  return (
    <div class="rs-move" data-testid="move-to-set">
      <Select aria-label="Move to" value={choice} disabled={disabled || busy} onChange={(event) => setChoice(event.currentTarget.value)}>
        <option value="">Choose a set…</option>
        {ordered.map((set) => (
          <option key={set.id} value={set.id}>
            {set.name}
          </option>
        ))}
        <option value={kHandBack}>No set (hand back)</option>
      </Select>
      <Button
        size="sm"
        variant="secondary"
        disabled={disabled || busy || target === null || ids.length === 0}
        loading={busy}
        title={target === null ? 'Choose where these images should go first.' : undefined}
        data-testid="move-to-set-apply"
        onClick={() => void move()}
      >
        {moveButtonLabel(ids.length, target)}
      </Button>
    </div>
  );
}

/** Opens the custom-set dialog, which starts from the selection. */
export function CreateSplitFromSelection({ imageIds, disabled }: SelectionActionProps) {
  const shell = useShell();
  const ids = imageIds ?? shell.state.imageSelection;
  return (
    <Button
      size="sm"
      variant="secondary"
      disabled={disabled || ids.length === 0}
      data-testid="create-split-from-selection"
      onClick={() => {
        if (imageIds) shell.setImageSelection([...imageIds]);
        shell.openDialog('customSplit');
      }}
    >
      Create split from selection
    </Button>
  );
}
