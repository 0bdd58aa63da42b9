// How the open project is worked on: in the shared folder, on a local copy, or offline.
import { syncDemoteToDirect, syncPullStart } from '../../bridge/commands/sync';
import { errorMessage } from '../../bridge/ipc';
import { openFolderAndWait } from '../../bridge/jobs';
import type { ShellApi } from '../../shell/shell-context';
import type { SyncModeName } from '../../state/sync-display';
import { kShareUnreachableReason, kConflictsFirstReason } from '../../state/sync-display';
import { closeNativeProject } from '../workspace/actions';
import { setOfflineMode } from './actions';
import { transferRunner } from './transfer';

type Current = () => ShellApi;

export const kModeOptions: { mode: SyncModeName; label: string; text: string }[] = [
  {
    mode: 'direct',
    label: 'Shared folder',
    text: 'Work straight in the shared folder. Every image is read over the network; the local copy is kept for when you switch back.',
  },
  { mode: 'mirrored', label: 'Local copy', text: 'Work on a copy on this computer at local speed, and choose when to send changes back.' },
  {
    mode: 'offline',
    label: 'Work offline',
    text: 'Keep working on the local copy and stop reaching for the shared folder entirely, until you switch back.',
  },
];

export const kLocalCopyToast = 'Now working on a local copy. Send changes back when you are ready.';
export const kDirectToast = 'Working directly in the shared folder. The local copy is kept; switch back to update it.';
export const kCopyFinishedToast = 'The local copy finished downloading';

export interface ModeInputs {
  mode: SyncModeName;
  busy: boolean;
  reachable: boolean | null;
  conflictCount: number;
  unsentCount: number;
}

/** Why choosing `option` may not work now; a reason never blocks the choice. */
export function modeReason(option: SyncModeName, inputs: ModeInputs): string | null {
  if (option === inputs.mode) return null;
  if (inputs.busy) return 'A transfer is already running.';
  if (option === 'offline') return inputs.mode === 'direct' ? 'Make a local copy first — there is nothing to work offline from.' : null;
  if (option === 'mirrored') return inputs.mode !== 'offline' && inputs.reachable === false ? kShareUnreachableReason : null;
  if (inputs.mode === 'offline') return 'Switch to Local copy first, so the shared folder can be checked.';
  if (inputs.conflictCount > 0) return kConflictsFirstReason;
  if (inputs.unsentCount === 1) return '1 change has not been sent yet. Send it first, so the shared folder has it.';
  if (inputs.unsentCount > 1) {
    return `${inputs.unsentCount.toLocaleString()} changes have not been sent yet. Send them first, so the shared folder has them.`;
  }
  return inputs.reachable === false ? kShareUnreachableReason : null;
}

/** Opens a folder as the project; a failure is told and leaves no project open. */
async function openAsProject(current: Current, path: string): Promise<boolean> {
  try {
    current().projectOpened(await openFolderAndWait(path));
    return true;
  } catch (failure) {
    current().showToast(errorMessage(failure));
    current().projectClosed();
    return false;
  }
}

/**
 * Downloads a shared folder through the transfer window. With `reopen` (the folder of the project
 * closed for it) the finished copy opens, and a failure or a stop opens that folder again;
 * without, a finished copy is only told. Answers the failure's message, or null.
 */
export async function downloadCopy(current: Current, remoteRoot: string, reopen: string | null): Promise<string | null> {
  let failure: string | null = null;
  try {
    const final = await transferRunner.run('pull', () => syncPullStart(remoteRoot), current().setSyncTransfer);
    if (final.type === 'completed') {
      if (!reopen) current().showToast(kCopyFinishedToast);
      else if (await openAsProject(current, final.localRoot)) current().showToast(kLocalCopyToast);
      return null;
    }
    if (final.type === 'failed') failure = final.error.message;
  } catch (error) {
    failure = errorMessage(error);
  }
  if (failure) current().showToast(failure);
  if (reopen) await openAsProject(current, reopen);
  return failure;
}

/** Carries out one switch; answers the message for the selector's error line, or null. */
export async function switchMode(current: Current, to: SyncModeName): Promise<string | null> {
  const shell = current();
  const project = shell.project;
  if (!project || to === project.syncMode) return null;
  if (to === 'offline' || (to === 'mirrored' && project.syncMode === 'offline')) return setOfflineMode(current, to === 'offline');
  if (to === 'mirrored') {
    try {
      await closeNativeProject(current, false);
    } catch (error) {
      return `${errorMessage(error)} — save your changes first, then make the local copy.`;
    }
    const root = project.datasetRoot;
    current().projectClosed();
    await downloadCopy(current, root, root);
    return null;
  }
  let remoteRoot: string;
  try {
    ({ remoteRoot } = await syncDemoteToDirect());
  } catch (error) {
    return errorMessage(error);
  }
  if (await openAsProject(current, remoteRoot)) current().showToast(kDirectToast);
  return null;
}
