// The modal window of a running or stopped transfer.
import { useEffect, useRef, useState } from 'preact/hooks';
import { useModalFocus } from '../../ui/focus-trap';
import { useShell } from '../../shell/shell-context';
import { ProgressBar } from '../../ui';
import {
  stopBlockReason,
  stopLabel,
  transferCountText,
  transferPhaseText,
  transferRunner,
  transferTitle,
  type TransferState,
} from './transfer';

export interface TransferWindowProps {
  state: Exclude<TransferState, { kind: 'idle' }>;
  folder?: string;
  onStop: () => void;
  /** Given where resuming is offered (the start screen); else a stopped window only closes. */
  onResume?: () => void;
  onClose: () => void;
}

export function TransferWindow({ state, folder, onStop, onResume, onClose }: TransferWindowProps) {
  const card = useRef<HTMLDivElement>(null);
  const first = useRef<HTMLButtonElement>(null);
  const running = state.kind === 'running';
  const stopped = state.kind === 'cancelled';
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    if (!running) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [running]);
  const blocked = stopBlockReason(state);
  useModalFocus(card, first, () => {
    if (stopped) onClose();
    else if (blocked === null) onStop();
  });
  useEffect(() => first.current?.focus(), [state.kind]);

  const title = transferTitle(state.transfer, folder);
  const count = transferCountText(state, now);
  const path = running ? state.currentPath : undefined;
  return (
    <div class="kvo-modal-backdrop transfer-backdrop">
      <div
        ref={card}
        class="kvo-modal-card transfer-card"
        role="dialog"
        aria-modal="true"
        aria-labelledby="transfer-title"
        data-testid="transfer-overlay"
        data-transfer={state.transfer}
      >
        <h2 id="transfer-title">{title}</h2>
        <div role="status" aria-live="polite">
          <p data-testid="transfer-phase">{transferPhaseText(state)}</p>
          {stopped ? null : running && state.filesTotal > 0 ? (
            <ProgressBar label={`${title} progress`} value={state.filesDone} max={state.filesTotal} />
          ) : (
            <div class="kvo-progress kvo-progress-md transfer-indeterminate" role="progressbar" aria-label={`${title} progress`}>
              <div class="kvo-progress-fill" />
            </div>
          )}
          {count ? <p class="transfer-muted" data-testid="transfer-count">{count}</p> : null}
          {path ? (
            <p class="transfer-path" title={path} data-testid="transfer-path">
              {path}
            </p>
          ) : null}
        </div>
        <div class="transfer-actions">
          {!stopped ? (
            <button
              ref={first}
              type="button"
              class="kvo-button kvo-button-secondary kvo-button-md"
              disabled={blocked !== null}
              title={blocked ?? undefined}
              onClick={onStop}
            >
              <span class="kvo-button-label">{stopLabel(state.transfer)}</span>
            </button>
          ) : onResume ? (
            <>
              <button ref={first} type="button" class="kvo-button kvo-button-primary kvo-button-md" onClick={onResume}>
                <span class="kvo-button-label">Resume</span>
              </button>
              <button type="button" class="kvo-button kvo-button-quiet kvo-button-md" onClick={onClose}>
                <span class="kvo-button-label">Not now</span>
              </button>
            </>
          ) : (
            <button ref={first} type="button" class="kvo-button kvo-button-primary kvo-button-md" onClick={onClose}>
              <span class="kvo-button-label">Close</span>
            </button>
          )}
        </div>
      </div>
    </div>
  );
}

/** The window of the shell's transfer runner, mounted at `syncTransferOverlay`. */
export function SyncTransferOverlay() {
  const shell = useShell();
  const state = shell.state.syncTransfer as TransferState | null;
  if (!state || state.kind === 'idle') return null;
  return <TransferWindow state={state} onStop={() => transferRunner.cancel()} onClose={() => transferRunner.dismiss()} />;
}
