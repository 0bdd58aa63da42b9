// The modal progress of a copy between a shared folder and this computer.
import { useEffect, useRef, useState } from 'preact/hooks';
import { ProgressBar } from '../../ui';
import { useModalFocus } from '../../shell/focus-trap';
import { type PullPhase, sizeText, speedText } from './model';

export interface TransferOverlayProps {
  title: string;
  phase: PullPhase;
  jobKnown: boolean;
  /** When the transfer started (ms since the epoch), for its speed. */
  startedAt: number;
  onStop: () => void;
  onResume: () => void;
  onNotNow: () => void;
}

export function transferStatusText(phase: PullPhase, locale?: string): string {
  switch (phase.kind) {
    case 'planning':
      return 'Working out what needs to be copied…';
    case 'copying':
      return 'Copying files…';
    case 'cancelling':
      return 'Stopping…';
    case 'cancelled':
      return `Stopped after ${phase.filesDone.toLocaleString(locale)} of ${phase.filesTotal.toLocaleString(locale)} files. Nothing was lost — resuming continues from where it stopped rather than starting again.`;
  }
}

export function transferCountText(
  phase: PullPhase,
  elapsedMs: number,
  locale?: string,
): string | null {
  if (phase.kind !== 'copying' || !(phase.filesTotal > 0)) return null;
  let text = `${phase.filesDone.toLocaleString(locale)} of ${phase.filesTotal.toLocaleString(locale)} files`;
  if (phase.bytesCopied > 0) text += ` · ${sizeText(phase.bytesCopied, locale)}`;
  const speed = speedText(phase.bytesCopied, elapsedMs, locale);
  if (speed) text += ` · ${speed}`;
  return text;
}

export function TransferOverlay({ title, phase, jobKnown, startedAt, onStop, onResume, onNotNow }: TransferOverlayProps) {
  const card = useRef<HTMLDivElement>(null);
  const first = useRef<HTMLButtonElement>(null);
  const stopped = phase.kind === 'cancelled';
  const running = phase.kind === 'planning' || phase.kind === 'copying';
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    if (!running) return;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [running]);
  useModalFocus(card, first, () => {
    if (!stopped && jobKnown && phase.kind !== 'cancelling') onStop();
  });
  const kindGroup = stopped ? 'stopped' : 'running';
  useEffect(() => first.current?.focus(), [kindGroup]);

  const count = transferCountText(phase, now - startedAt);
  const stopHint = !jobKnown ? 'Still starting.' : phase.kind === 'cancelling' ? 'Already stopping.' : undefined;
  return (
    <div class="kvo-modal-backdrop">
      <div ref={card} class="kvo-modal-card transfer-card" role="dialog" aria-modal="true" aria-labelledby="transfer-title" data-testid="transfer-overlay">
        <h2 id="transfer-title">{title}</h2>
        <div role="status" aria-live="polite">
          <p>{transferStatusText(phase)}</p>
          {stopped ? null : phase.kind === 'copying' && phase.filesTotal > 0 ? (
            <ProgressBar label={`${title} progress`} value={phase.filesDone} max={phase.filesTotal} />
          ) : (
            <div class="kvo-progress kvo-progress-md open-flow-indeterminate" role="progressbar" aria-label={`${title} progress`}>
              <div class="kvo-progress-fill" />
            </div>
          )}
          {count ? <p class="open-flow-muted">{count}</p> : null}
        </div>
        <div class="open-flow-actions">
          {stopped ? (
            <>
              <button ref={first} type="button" class="kvo-button kvo-button-primary kvo-button-md" onClick={onResume}>
                <span class="kvo-button-label">Resume</span>
              </button>
              <button type="button" class="kvo-button kvo-button-quiet kvo-button-md" onClick={onNotNow}>
                <span class="kvo-button-label">Not now</span>
              </button>
            </>
          ) : (
            <button
              ref={first}
              type="button"
              class="kvo-button kvo-button-secondary kvo-button-md"
              disabled={stopHint !== undefined}
              title={stopHint}
              onClick={onStop}
            >
              <span class="kvo-button-label">Stop copying</span>
            </button>
          )}
        </div>
      </div>
    </div>
  );
}
