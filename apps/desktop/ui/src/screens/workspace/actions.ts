// The open-project actions as plain steps over the shell, shared by the command bar, the keys,
// the dashboard and the closing dialog.
import { projectClose } from '../../bridge/commands/project';
import { presenceClear, presenceHeartbeat, syncPush } from '../../bridge/commands/sync';
import { workspaceRedo, workspaceUndo } from '../../bridge/commands/workspace';
import { errorCode, errorMessage } from '../../bridge/ipc';
import { commitWorkspace, openFolderAndWait } from '../../bridge/jobs';
import type { CommitResult } from '../../bridge/types';
import type { ShellApi } from '../../shell/shell-context';
import { activeImageOf } from '../collaboration/use-presence';
import { reloadEditorImage } from '../editor';
import { kSendStoppedToast, reloadProject } from '../sync/actions';
import { transferRunner } from '../sync/transfer';
import { resetClientCaches } from '../../state/client-caches';
import { counted } from '../../ui/plural';

export const kCommittingToast = 'Committing workspace changes…';
export const kCommittedToast = 'Workspace committed';
export const committedWithConflictsToast = (n: number) => `Committed with ${counted(n, 'conflict')}`;
export const kUndoElsewhereToast = 'Undo applied to a different image';
export const kRedoElsewhereToast = 'Redo applied to a different image';
// The native refusals of an empty history, in the words of the other toasts.
const kEmptyHistoryToasts: Record<string, string> = {
  'workspace.nothing_to_undo': 'Nothing to undo',
  'workspace.nothing_to_redo': 'Nothing to redo',
};
export const kSendConflictsMessage = 'Some images changed in both places — resolve those before closing.';
export const kFasterPathBlockedToast = 'Commit or discard your edits first, then open from the faster path.';
/** The busy state of a commit lasts at least this long, so a quick one is still seen. */
export const kMinimumCommitBusyMs = 450;

type Current = () => ShellApi;

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** The editor lists its image again; without the editor on screen the canvas counter moves. */
export function reloadEditorFor(shell: ShellApi, imageId?: string): void {
  if (!reloadEditorImage(imageId)) shell.raise('canvas');
}

/** The commit with retry, answered no sooner than the minimum busy time. */
export async function commitWithBusyFloor(): Promise<CommitResult> {
  const [commit] = await Promise.allSettled([commitWorkspace(), sleep(kMinimumCommitBusyMs)]);
  if (commit.status === 'rejected') throw commit.reason;
  return commit.value;
}

/** Conflicts open the resolver; every commit reloads the views. */
export function reportCommit(shell: ShellApi, result: CommitResult): void {
  const ids = result.conflictedImageIds;
  if (ids.length > 0) {
    shell.setConflicts(ids);
    shell.showToast(committedWithConflictsToast(ids.length));
  } else {
    shell.showToast(kCommittedToast);
  }
  shell.raise('data', 'sync');
}

/** One commit at a time from the button, the key, the dashboard and image changes. */
export function makeCommitFromShell(current: Current) {
  let running = false;
  return async (): Promise<void> => {
    if (running) return;
    running = true;
    current().setCommitting(true);
    current().showToast(kCommittingToast);
    try {
      reportCommit(current(), await commitWithBusyFloor());
    } catch (failure) {
      current().showToast(errorMessage(failure));
    } finally {
      running = false;
      current().setCommitting(false);
    }
  };
}

export async function stepHistory(current: Current, direction: 'undo' | 'redo'): Promise<void> {
  try {
    const answer = await (direction === 'undo' ? workspaceUndo() : workspaceRedo());
    const shell = current();
    if (answer.imageId === shell.state.currentImageId) reloadEditorFor(shell, answer.imageId);
    else shell.showToast(direction === 'undo' ? kUndoElsewhereToast : kRedoElsewhereToast);
    shell.raise('data');
  } catch (failure) {
    current().showToast(kEmptyHistoryToasts[errorCode(failure) ?? ''] ?? errorMessage(failure));
  }
}

/**
 * Closes the native project. This device's presence goes first, while the project is still open
 * to remove it from; a refused close announces it again.
 */
export async function closeNativeProject(current: Current, discardEdits: boolean): Promise<void> {
  await presenceClear().catch(() => {});
  try {
    await projectClose(discardEdits);
  } catch (failure) {
    void presenceHeartbeat(activeImageOf(current())).catch(() => {});
    throw failure;
  }
}

/**
 * Closes when nothing would be lost; else asks with the "uncommittedEdits" question, unless the
 * user turned that question off, when the edits are dropped.
 */
export async function closeKeepingEdits(current: Current): Promise<void> {
  try {
    await closeNativeProject(current, false);
  } catch {
    if (current().settings.app?.confirmCloseWithUncommittedEdits !== false) {
      current().setCloseConfirmation({ kind: 'uncommittedEdits' });
      return;
    }
    try {
      await closeNativeProject(current, true);
    } catch {
      // The view closes regardless.
    }
  }
  current().projectClosed();
}

export async function closeDiscardingEdits(current: Current): Promise<void> {
  await closeNativeProject(current, true);
  current().projectClosed();
}

/** The view's close action: a local copy with unsent work asks first. */
export async function closeProjectFromShell(current: Current): Promise<void> {
  const shell = current();
  if (shell.project?.remoteRoot && shell.data.unsentCount > 0) {
    shell.setCloseConfirmation({ kind: 'unsentCommits', count: shell.data.unsentCount });
    return;
  }
  await closeKeepingEdits(current);
}

/**
 * Sends this computer's commits through the transfer window; done only when the send reported
 * no conflicted images. Conflicted images go to the resolver.
 */
export async function sendBeforeClosing(current: Current): Promise<void> {
  const final = await transferRunner.run('push', syncPush, current().setSyncTransfer);
  if (final.type === 'failed') throw new Error(final.error.message);
  if (final.type === 'cancelled') throw new Error(kSendStoppedToast);
  if (final.type === 'pushed') {
    const ids = final.outcome.conflictedImageIds;
    if (ids.length === 0) return;
    if (!final.outcome.wasFastForward) reloadProject(current());
    current().setConflicts(ids);
  }
  throw new Error(kSendConflictsMessage);
}

/** Reopens the project at another path, keeping the current image. */
export async function reopenAt(current: Current, path: string): Promise<void> {
  try {
    const summary = await openFolderAndWait(path);
    resetClientCaches(summary.projectId);
    current().replaceProject(summary);
    current().raise('data', 'sync', 'canvas');
  } catch (failure) {
    current().showToast(errorMessage(failure));
    current().projectClosed();
  }
}

export async function openFromFasterPath(current: Current, path: string): Promise<void> {
  try {
    await closeNativeProject(current, false);
  } catch {
    current().showToast(kFasterPathBlockedToast);
    return;
  }
  await reopenAt(current, path);
}
