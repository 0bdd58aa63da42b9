// Sending and bringing in changes of a local copy, the recovery actions and the automatic bring-in.
import { syncPullRefresh, syncPush, syncSetMode } from '../../bridge/commands/sync';
import { errorMessage } from '../../bridge/ipc';
import { runSyncJob } from '../../bridge/jobs';
import type { SyncJobEvent } from '../../bridge/types';
import type { ShellApi } from '../../shell/shell-context';
import { autoTransferBlockReason, backByUnsent, type SyncModeName } from '../../state/sync-display';
import { transferRunner, type TransferKind } from './transfer';
import { counted } from '../../ui/plural';

type Current = () => ShellApi;
export type SyncResult = 'ok' | 'failed' | 'stopped' | 'conflicts';

export const kSendStoppedToast = 'Sending stopped — nothing was sent';
export const kSentToast = 'Your changes are now in the shared folder';
export const kBringInStoppedToast = 'Stopped — nothing was brought in';
export const kSplitBroughtInToast = 'Brought in an updated split from the shared folder';
export const kNothingNewToast = 'Nothing new in the shared folder';
export const kBroughtInToast = 'Brought in changes from the shared folder';
export const kRetryToast = 'Checking the shared folder again…';
export const kWorkingOfflineToast = 'Working offline. The shared folder will not be contacted until you switch back.';
export const kBackOnShareToast = 'Back on the shared folder. You can send and bring in changes again.';
export const conflictsAfterSendToast = (n: number) => `${counted(n, 'image')} changed in both places — choose which version to keep`;
export const broughtInNewToast = (n: number) => `Brought in changes, including ${counted(n, 'new image')}`;
export const autoBroughtInToast = (n: number) => `Brought in ${counted(n, 'new image')} from the shared folder`;

const modeOf = (shell: ShellApi): SyncModeName => shell.project?.syncMode ?? 'direct';

/** Every view of the open project reads again. */
export function reloadProject(shell: ShellApi): void {
  shell.resetClientCaches();
  shell.raise('data', 'canvas');
}

/** The dashboard's figures, review sets and export history, and the sync status, read again. */
const bumpTokens = (shell: ShellApi) => shell.raise('data', 'sync');

async function runThroughWindow(current: Current, transfer: TransferKind, start: () => Promise<string>) {
  const shell = current();
  shell.setSyncOverride({ kind: 'syncing', action: transfer === 'push' ? 'push' : 'refresh' });
  try {
    return await transferRunner.run(transfer, start, shell.setSyncTransfer);
  } catch (failure) {
    const message = errorMessage(failure);
    current().setSyncOverride({ kind: 'failed', message });
    current().showToast(message);
    return null;
  }
}

function failed(current: Current, final: Extract<SyncJobEvent, { type: 'failed' }>): SyncResult {
  const { message, correlationId } = final.error;
  const shell = current();
  shell.setSyncOverride({ kind: 'failed', message, ...(correlationId ? { correlationId } : {}) });
  shell.showToast(message);
  return 'failed';
}

/** "Send my changes". */
export async function sendChanges(current: Current): Promise<SyncResult> {
  const final = await runThroughWindow(current, 'push', syncPush);
  if (!final) return 'failed';
  const shell = current();
  switch (final.type) {
    case 'failed':
      return failed(current, final);
    case 'pushed': {
      if (!final.outcome.wasFastForward) reloadProject(shell);
      const ids = final.outcome.conflictedImageIds;
      if (ids.length > 0) {
        shell.setConflicts(ids);
        shell.setSyncOverride({ kind: 'blockedByConflicts', count: ids.length });
        shell.showToast(conflictsAfterSendToast(ids.length));
        return 'conflicts';
      }
      shell.setSyncOverride({ kind: 'upToDate' });
      shell.showToast(kSentToast);
      bumpTokens(shell);
      return 'ok';
    }
    default:
      // Stopped (or an ending a send never has): nothing was sent.
      shell.setSyncOverride(backByUnsent(shell.data.unsentCount));
      shell.showToast(kSendStoppedToast);
      return 'stopped';
  }
}

/** "Bring in changes". */
export async function bringInChanges(current: Current): Promise<SyncResult> {
  const final = await runThroughWindow(current, 'refresh', syncPullRefresh);
  if (!final) return 'failed';
  const shell = current();
  const back = () => shell.setSyncOverride(backByUnsent(shell.data.unsentCount));
  switch (final.type) {
    case 'failed':
      return failed(current, final);
    case 'refreshed': {
      const outcome = final.outcome;
      if (outcome.alreadyCurrent) {
        back();
        if (outcome.reviewSetsUpdated) {
          shell.showToast(kSplitBroughtInToast);
          bumpTokens(shell);
        } else {
          shell.showToast(kNothingNewToast);
        }
        return 'ok';
      }
      if (outcome.needsReload) reloadProject(shell);
      const ids = outcome.conflictedImageIds;
      if (ids.length > 0) {
        shell.setConflicts(ids);
        shell.setSyncOverride({ kind: 'blockedByConflicts', count: ids.length });
      } else {
        back();
      }
      shell.showToast(outcome.imagesFetched > 0 ? broughtInNewToast(outcome.imagesFetched) : kBroughtInToast);
      bumpTokens(shell);
      return ids.length > 0 ? 'conflicts' : 'ok';
    }
    default:
      back();
      shell.showToast(kBringInStoppedToast);
      return 'stopped';
  }
}

export function blockReasonOf(shell: ShellApi): string | null {
  return autoTransferBlockReason({
    remoteRoot: shell.project?.remoteRoot,
    mode: modeOf(shell),
    state: shell.data.syncDisplay,
    transferRunning: shell.state.syncTransfer != null,
    conflictCount: shell.state.conflictedImageIds.length,
  });
}

/** The dashboard's refresh: a bring-in, then a send only when the bring-in ended well. */
export async function refreshTransfers(current: Current): Promise<void> {
  if (blockReasonOf(current()) !== null) return;
  if ((await bringInChanges(current)) === 'ok') await sendChanges(current);
}

export function retryReachability(shell: ShellApi): void {
  shell.raise('reachability');
  shell.showToast(kRetryToast);
}

/** Switches between "offline" and "mirrored"; answers the failure's message, or null. */
export async function setOfflineMode(current: Current, offline: boolean): Promise<string | null> {
  try {
    const mode = await syncSetMode(offline ? 'offline' : 'mirrored');
    const shell = current();
    if (shell.project) shell.replaceProject({ ...shell.project, syncMode: mode === 'offline' ? 'offline' : 'mirrored' });
    shell.raise('data', 'sync', 'reachability');
    shell.showToast(offline ? kWorkingOfflineToast : kBackOnShareToast);
    return null;
  } catch (failure) {
    return errorMessage(failure);
  }
}

export async function workOffline(current: Current): Promise<void> {
  const failure = await setOfflineMode(current, true);
  if (failure) current().showToast(failure);
}

export function showFailureDetails(shell: ShellApi): void {
  const state = shell.data.syncDisplay;
  if (state.kind === 'failed' && state.correlationId) shell.showToast(`${state.message} (reference ${state.correlationId})`);
}

/** One automatic bring-in: no window, no state; only a bring-in that brought something is told. */
export async function autoBringIn(current: Current): Promise<void> {
  let final: SyncJobEvent;
  try {
    ({ final } = await runSyncJob(syncPullRefresh, () => {}));
  } catch {
    return;
  }
  if (final.type !== 'refreshed' || final.outcome.alreadyCurrent) return;
  const shell = current();
  const ids = final.outcome.conflictedImageIds;
  if (ids.length > 0) shell.setConflicts(ids);
  reloadProject(shell);
  shell.raise('sync');
  const n = final.outcome.imagesFetched;
  shell.showToast(n > 0 ? autoBroughtInToast(n) : kBroughtInToast);
}
