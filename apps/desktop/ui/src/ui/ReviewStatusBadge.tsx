import { useEffect, useRef, useState } from 'preact/hooks';
import { Kbd } from './Badge';
import { cx, toneClass } from './tone';
import { knownStatus, kWorkflowStatusLabels, kWorkflowStatusShortcuts, kWorkflowStatusTones } from './workflow-status';

export const kStatusChangeBloomMs = 500;

export function reviewStatusName(status: string, showShortcut: boolean): string {
  const known = knownStatus(status);
  const shortcut = showShortcut ? kWorkflowStatusShortcuts[known] : undefined;
  const label = kWorkflowStatusLabels[known];
  return shortcut ? `Review status: ${label} (${shortcut})` : `Review status: ${label}`;
}

export function ReviewStatusBadge({ status, showShortcut = false }: { status: string; showShortcut?: boolean }) {
  const known = knownStatus(status);
  const [changing, setChanging] = useState(false);
  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    setChanging(true);
    const timer = setTimeout(() => setChanging(false), kStatusChangeBloomMs);
    return () => clearTimeout(timer);
  }, [known]);
  const name = reviewStatusName(known, showShortcut);
  const shortcut = showShortcut ? kWorkflowStatusShortcuts[known] : undefined;
  return (
    <span
      class={cx('kvo-review-status', toneClass(kWorkflowStatusTones[known]), changing && 'is-changing')}
      role="status"
      aria-label={name}
      title={name}
    >
      <span class="kvo-review-status-dot" aria-hidden="true" />
      <span>{kWorkflowStatusLabels[known]}</span>
      {shortcut ? <Kbd subtle>{shortcut}</Kbd> : null}
    </span>
  );
}
