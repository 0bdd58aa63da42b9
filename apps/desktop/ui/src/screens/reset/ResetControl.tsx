// "Reset Kestrova": the start screen's control that returns the installation to a fresh state,
// with its confirmation and the retry that discards unsent work.
import { useRef, useState } from 'preact/hooks';
import { appResetToFreshInstall } from '../../bridge/commands/app';
import { errorCode, errorMessage } from '../../bridge/ipc';
import { useModalFocus } from '../../ui/focus-trap';
import { Button, IconButton } from '../../ui';
import './reset.css';

export const kResetDone = 'Kestrova has been reset to a fresh install.';
export const kResetFailedPrefix = 'Reset failed: ';
export const kResetFailedFallback = 'Kestrova could not complete that step. Please try again.';
const kUnsentWorkCode = 'sync.unsent_work';

/** The banner text of a failed reset. */
export function resetFailedText(error: unknown): string {
  const message = errorMessage(error);
  return kResetFailedPrefix + (message ? message : kResetFailedFallback);
}

export interface ResetControlProps {
  /** The reset succeeded: the host shows kResetDone, rebuilds its panels and reloads settings. */
  onResetDone: () => void;
  /** Any failure but unsent work: the host shows the text. */
  onResetFailed: (text: string) => void;
}

export function ResetControl({ onResetDone, onResetFailed }: ResetControlProps) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <IconButton
        icon="refresh"
        label="Reset Kestrova"
        title="Reset Kestrova like a fresh install"
        data-testid="reset-open"
        onClick={() => setOpen(true)}
      />
      {open ? (
        <ResetDialog
          onClose={() => setOpen(false)}
          onDone={() => {
            setOpen(false);
            onResetDone();
          }}
          onFailed={(text) => {
            setOpen(false);
            onResetFailed(text);
          }}
        />
      ) : null}
    </>
  );
}

function ResetDialog({ onClose, onDone, onFailed }: { onClose: () => void; onDone: () => void; onFailed: (text: string) => void }) {
  const [running, setRunning] = useState(false);
  const [unsent, setUnsent] = useState<string | null>(null);
  const card = useRef<HTMLDivElement>(null);
  const cancel = useRef<HTMLButtonElement>(null);
  useModalFocus(card, cancel, () => !running && onClose());

  const reset = async () => {
    setRunning(true);
    try {
      await appResetToFreshInstall(unsent !== null);
      onDone();
    } catch (error) {
      if (errorCode(error) === kUnsentWorkCode && unsent === null) {
        setUnsent(errorMessage(error));
        setRunning(false);
        return;
      }
      onFailed(resetFailedText(error));
    }
  };

  return (
    <div class="kvo-modal-backdrop" data-testid="reset-backdrop">
      <div
        ref={card}
        class="kvo-modal-card reset-card"
        role="dialog"
        aria-modal="true"
        aria-labelledby="reset-title"
        data-testid="reset-dialog"
      >
        <h2 id="reset-title" class="reset-title">
          Reset Kestrova to Fresh Install?
        </h2>
        <p>
          This will clean up Kestrova like a newly installed application. It removes all local mirror copies, cached
          SQLite indexes, thumbnail and model caches, recent projects history, and restores all settings to their
          defaults.
        </p>
        <p class="reset-note">
          <strong>Safe cleanup:</strong> Your original dataset folders, images, and annotations on disk will NOT be
          touched or deleted.
        </p>
        {unsent !== null ? (
          <p class="reset-alert" role="alert" data-testid="reset-unsent">
            <strong>Unsent work would be lost:</strong> {unsent}. Open each copy and send its changes first, or reset
            anyway to discard them.
          </p>
        ) : null}
        <div class="reset-actions">
          <button
            ref={cancel}
            type="button"
            class="kvo-button kvo-button-quiet kvo-button-md"
            disabled={running}
            onClick={onClose}
          >
            <span class="kvo-button-label">Cancel</span>
          </button>
          <Button variant="danger" disabled={running} onClick={() => void reset()}>
            {running ? 'Resetting...' : unsent !== null ? 'Discard and reset' : 'Reset Kestrova'}
          </Button>
        </div>
      </div>
    </div>
  );
}

/** The start screen's dismissible line above its welcome text. */
export function Banner({ text, onDismiss }: { text: string; onDismiss: () => void }) {
  return (
    <div class="reset-banner" role="status" data-testid="start-banner">
      <span>{text}</span>
      <button type="button" class="reset-banner-dismiss" aria-label="Dismiss message" onClick={onDismiss}>
        ✕
      </button>
    </div>
  );
}
