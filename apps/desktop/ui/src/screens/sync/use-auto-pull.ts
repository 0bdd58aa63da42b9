// The automatic bring-in of a local copy, every `autoPullMinutes` while nothing blocks it.
import { useEffect, useRef } from 'preact/hooks';
import type { ShellApi } from '../../shell/shell-context';
import { autoBringIn, blockReasonOf } from './actions';

/** Whole minutes; 0 while the settings are unread, 5 when they do not say. */
export function autoPullMinutesOf(shell: ShellApi): number {
  const app = shell.settings.app;
  if (!app) return 0;
  const minutes = app.autoPullMinutes ?? 5;
  return Number.isFinite(minutes) && minutes > 0 ? Math.floor(minutes) : 0;
}

export function useAutoPull(shell: ShellApi): void {
  const ref = useRef(shell);
  ref.current = shell;
  const minutes = autoPullMinutesOf(shell);
  const enabled = minutes > 0 && blockReasonOf(shell) === null;
  useEffect(() => {
    if (!enabled) return;
    let running = false;
    const timer = setInterval(() => {
      if (running || document.visibilityState === 'hidden' || blockReasonOf(ref.current) !== null) return;
      running = true;
      void autoBringIn(() => ref.current).finally(() => (running = false));
    }, minutes * 60000);
    return () => clearInterval(timer);
  }, [enabled, minutes]);
}
