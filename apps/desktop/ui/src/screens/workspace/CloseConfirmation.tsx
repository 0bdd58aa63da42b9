// The question before closing a project that would lose work: edits never committed, or
// commits not yet sent to the shared folder.
import { useRef, useState } from 'preact/hooks';
import { errorMessage } from '../../bridge/ipc';
import { useModalFocus } from '../../ui/focus-trap';
import type { DialogProps } from '../../shell/mounts';
import { useShell } from '../../shell/shell-context';
import { Button } from '../../ui';
import {
  closeDiscardingEdits,
  closeKeepingEdits,
  commitWithBusyFloor,
  committedWithConflictsToast,
  sendBeforeClosing,
} from './actions';

export const kUncommittedTitle = 'Close without saving?';
export const kUncommittedBody =
  'This project has edits that were never committed. Closing loses them, and they exist nowhere else.';
export const kUnsentTitle = 'Send your work before closing?';
export const unsentBody = (count: number) =>
  `${count === 1 ? '1 saved change exists' : `${count.toLocaleString()} saved changes exist`} only on this computer. They stay in your local copy and can be sent later — but nobody else can see them until you do.`;

export function CloseConfirmation({ onClose }: DialogProps) {
  const shell = useShell();
  const ref = useRef(shell);
  ref.current = shell;
  const current = () => ref.current;
  const card = useRef<HTMLDivElement>(null);
  const cancel = useRef<HTMLButtonElement>(null);
  const [busy, setBusy] = useState(false);
  const block = shell.state.closeConfirmation;
  useModalFocus(card, cancel, () => !busy && onClose());
  if (!block) return null;

  // A failed step is toasted and the dialog closes, the project still open.
  const run = async (step: () => Promise<void>) => {
    setBusy(true);
    try {
      await step();
    } catch (failure) {
      current().showToast(errorMessage(failure));
      onClose();
    } finally {
      setBusy(false);
    }
  };

  const saveThenClose = async () => {
    const result = await commitWithBusyFloor();
    const ids = result.conflictedImageIds;
    if (ids.length > 0) {
      // Closing now would drop this side of each conflict: it lives only in the open project.
      current().setCloseConfirmation(null);
      current().setConflicts(ids);
      current().showToast(committedWithConflictsToast(ids.length));
      current().raise('data', 'sync');
      return;
    }
    await closeDiscardingEdits(current);
  };

  const uncommitted = block.kind === 'uncommittedEdits';
  const title = uncommitted ? kUncommittedTitle : kUnsentTitle;
  const body = uncommitted ? kUncommittedBody : unsentBody(block.count);
  return (
    <div
      class="kvo-modal-backdrop"
      data-testid="close-confirmation-backdrop"
      onClick={(e) => e.target === e.currentTarget && !busy && onClose()}
    >
      <div
        ref={card}
        class="kvo-modal-card ws-close-card"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="ws-close-title"
        aria-describedby="ws-close-body"
        data-testid="close-confirmation"
      >
        <h2 id="ws-close-title" class="ws-dialog-title">
          {title}
        </h2>
        <p id="ws-close-body" class="ws-close-body">
          {body}
        </p>
        <div class="ws-close-actions">
          <Button
            variant="primary"
            loading={busy}
            disabled={busy}
            data-testid="close-primary"
            onClick={() =>
              void run(uncommitted ? saveThenClose : async () => {
                await sendBeforeClosing(current);
                await closeKeepingEdits(current);
              })
            }
          >
            {uncommitted ? 'Save, then close' : 'Send them now'}
          </Button>
          <Button
            variant={uncommitted ? 'danger' : 'quiet'}
            disabled={busy}
            data-testid="close-secondary"
            onClick={() => void run(uncommitted ? () => closeDiscardingEdits(current) : () => closeKeepingEdits(current))}
          >
            {uncommitted ? 'Close and lose them' : 'Close and keep them here'}
          </Button>
          <button
            ref={cancel}
            type="button"
            class="kvo-button kvo-button-secondary kvo-button-md"
            disabled={busy}
            data-testid="close-cancel"
            onClick={onClose}
          >
            Cancel
          </button>
        </div>
      </div>
    </div>
  );
}
