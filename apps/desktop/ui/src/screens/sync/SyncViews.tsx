// The dashboard's sync strip and the command bar's sync control: one state, two layouts.
import { useRef } from 'preact/hooks';
import { useShell, type ShellApi } from '../../shell/shell-context';
import {
  bringInBlockReason,
  kRecoveryLabels,
  recoveryActions,
  sendBlockReason,
  syncBadge,
  syncStatusText,
  waitingToSendText,
  type RecoveryAction,
  type SyncModeName,
} from '../../state/sync-display';
import { Button, cx, Icon, type IconName } from '../../ui';
import { timeSince } from '../recents/recents-model';
import { bringInChanges, retryReachability, sendChanges, showFailureDetails, workOffline } from './actions';

type Current = () => ShellApi;

/** Actions read the shell of the moment they run, not of the render that started them. */
function useCurrentShell(): [ShellApi, Current] {
  const shell = useShell();
  const ref = useRef(shell);
  ref.current = shell;
  return [shell, useRef(() => ref.current).current];
}

function runRecovery(current: Current, action: RecoveryAction) {
  if (action === 'retry') retryReachability(current());
  else if (action === 'workOffline') void workOffline(current);
  else showFailureDetails(current());
}

function SyncChip({ shell, title }: { shell: ShellApi; title?: string }) {
  const badge = syncBadge(shell.data.syncDisplay, (shell.project?.syncMode ?? 'direct') as SyncModeName);
  return (
    <span class={cx('sync-chip', `sync-chip-${badge.tone}`)} data-testid="sync-chip" title={title}>
      <Icon name={badge.icon} size={14} class={badge.icon === 'sync' ? 'sync-turning' : undefined} />
      <span>{badge.label}</span>
    </span>
  );
}

const kRecoveryIcons: Record<RecoveryAction, IconName> = { retry: 'refresh', workOffline: 'cloudOff', showDetails: 'info' };

/**
 * The command bar's densest layout hides every button label, so there ('sm') each action also
 * carries an icon and keeps its name as the accessible name and, when nothing refuses it, the tooltip.
 */
function SyncActions({ shell, current, size }: { shell: ShellApi; current: Current; size: 'sm' | 'md' }) {
  const state = shell.data.syncDisplay;
  const mode = (shell.project?.syncMode ?? 'direct') as SyncModeName;
  const recovery = recoveryActions(state, mode);
  const showTransfers = state.kind !== 'notMirrored' && !(size === 'md' && state.kind === 'workingOffline');
  const sendReason = sendBlockReason(state);
  const bringReason = bringInBlockReason(state);
  const inBar = size === 'sm';
  const named = (label: string, icon: IconName, reason: string | null = null) =>
    inBar ? { icon, 'aria-label': label, title: reason ?? label } : { title: reason ?? undefined };
  return (
    <>
      {recovery.map((action) => (
        <Button key={action} variant="quiet" size="sm" {...named(kRecoveryLabels[action], kRecoveryIcons[action])} onClick={() => runRecovery(current, action)}>
          {kRecoveryLabels[action]}
        </Button>
      ))}
      {showTransfers ? (
        <>
          <Button
            variant="quiet"
            size="sm"
            disabled={bringReason !== null}
            {...named('Bring in changes', 'cloudDown', bringReason)}
            onClick={() => void bringInChanges(current)}
          >
            Bring in changes
          </Button>
          <Button
            variant="secondary"
            size="sm"
            class={cx(shell.data.unsentCount > 0 && 'sync-send-ready')}
            data-ready={shell.data.unsentCount > 0 ? 'true' : undefined}
            disabled={sendReason !== null}
            {...named('Send my changes', 'cloudUp', sendReason)}
            onClick={() => void sendChanges(current)}
          >
            Send my changes
          </Button>
        </>
      ) : null}
    </>
  );
}

/** On the dashboard of a local copy (modes "mirrored" and "offline"). */
export function SyncStrip() {
  const [shell, current] = useCurrentShell();
  const { project, data } = shell;
  if (!project || (project.syncMode !== 'mirrored' && project.syncMode !== 'offline')) return null;
  const state = data.syncDisplay;
  const status = syncStatusText(state);
  const alert = state.kind === 'offline' || state.kind === 'failed';
  const remoteRoot = project.remoteRoot;
  return (
    <section class={cx('sync-strip', alert && 'sync-strip-alert')} aria-label="Shared folder" data-testid="sync-strip" data-state={state.kind}>
      <div class="sync-strip-head">
        <SyncChip shell={shell} />
        <span class="sync-strip-status" role="status" aria-live="polite" title={status} data-testid="sync-status">
          {status}
        </span>
      </div>
      {remoteRoot ? (
        <div class="sync-strip-facts">
          <span class="sync-strip-root" title={remoteRoot}>
            <Icon name="folder" size={14} />
            <span class="sync-strip-root-text">{remoteRoot}</span>
          </span>
          <span data-testid="sync-waiting">
            Waiting to send <strong>{waitingToSendText(data.unsentCount)}</strong>
          </span>
          <span data-testid="sync-last-sent">
            Last sent <strong>{data.lastPushAt ? timeSince(data.lastPushAt) : 'Never from this computer'}</strong>
          </span>
        </div>
      ) : null}
      <div class="sync-strip-actions">
        <SyncActions shell={shell} current={current} size="md" />
        <Button variant="quiet" size="sm" onClick={() => shell.openDialog('settings')}>
          Change how this works
        </Button>
      </div>
    </section>
  );
}

/** In the editor's command bar. */
export function SyncControl() {
  const [shell, current] = useCurrentShell();
  if (!shell.project || shell.state.view !== 'annotate') return null;
  const state = shell.data.syncDisplay;
  const status = syncStatusText(state);
  return (
    <div class="sync-control" data-testid="sync-control" data-state={state.kind}>
      <SyncChip shell={shell} title={status} />
      <span class="sync-control-status" role="status" aria-live="polite" title={status}>
        {status}
      </span>
      <SyncActions shell={shell} current={current} size="sm" />
    </div>
  );
}
