// "How to work on this project", in the project settings' "Shared folder" section.
import { useRef, useState } from 'preact/hooks';
import { useShell } from '../../shell/shell-context';
import type { SyncModeName } from '../../state/sync-display';
import { cx } from '../../ui';
import { kModeOptions, modeReason, switchMode } from './mode';

export function SyncModeSelector() {
  const shell = useShell();
  const ref = useRef(shell);
  ref.current = shell;
  const [switching, setSwitching] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const running = useRef(false);
  const project = shell.project;
  if (!project) return null;
  const mode = project.syncMode as SyncModeName;
  const inputs = {
    mode,
    busy: switching || shell.state.syncTransfer != null,
    reachable: shell.data.reachable,
    conflictCount: shell.state.conflictedImageIds.length,
    unsentCount: shell.data.unsentCount,
  };
  const choose = async (to: SyncModeName) => {
    // One switch at a time; choices made meanwhile are ignored.
    if (running.current || to === mode) return;
    running.current = true;
    setSwitching(true);
    setError(null);
    try {
      const failure = await switchMode(() => ref.current, to);
      if (failure === null) return;
      // The dialog may have gone with the project it belonged to.
      if (ref.current.project && ref.current.state.dialogs.settings) setError(failure);
      else ref.current.showToast(failure);
    } finally {
      running.current = false;
      setSwitching(false);
    }
  };
  const current = kModeOptions.find((o) => o.mode === mode) ?? kModeOptions[0]!;
  const reasons = kModeOptions
    .map((o) => ({ label: o.label, reason: modeReason(o.mode, inputs) }))
    .filter((r) => r.reason !== null);
  return (
    <div class="sync-mode" data-testid="sync-mode">
      <p class="sync-mode-lead">Where this project is read from, and whether it reaches the network</p>
      <div class="kvo-segmented kvo-segmented-md" role="radiogroup" aria-label="How to work on this project">
        {kModeOptions.map((option) => (
          <button
            key={option.mode}
            type="button"
            role="radio"
            class={cx('kvo-segmented-option')}
            aria-checked={option.mode === mode ? 'true' : 'false'}
            title={modeReason(option.mode, inputs) ?? undefined}
            onClick={() => void choose(option.mode)}
          >
            <span>{option.label}</span>
          </button>
        ))}
      </div>
      <p class="sync-mode-text" data-testid="sync-mode-text">
        {current.text}
      </p>
      {reasons.length > 0 ? (
        <ul class="sync-mode-reasons">
          {reasons.map((r) => (
            <li key={r.label}>
              {r.label}: {r.reason}
            </li>
          ))}
        </ul>
      ) : null}
      {error ? (
        <p class="sync-mode-error" role="alert" data-testid="sync-mode-error">
          {error}
        </p>
      ) : null}
    </div>
  );
}
