// Review-set changes shared by the dialogs, the dashboard and the image list's selection bar.
import { reviewSetsRebalance, reviewSetsReload, reviewSetsSave } from '../../bridge/commands/review-sets';
import { errorCode, errorMessage } from '../../bridge/ipc';
import type { ReviewSets } from '../../bridge/types';
import type { ShellApi } from '../../shell/shell-context';
import { kEmptyReviewSets } from '../../stores/review-sets';
import { kEvenedOut, kStaleReloaded, kStaleRevisionCode, moveDone, setsAfterMove } from './model';

export const heldSets = (shell: ShellApi): ReviewSets => shell.data.reviewSets.value ?? kEmptyReviewSets;

/** After every successful change: the answer is held, the selection cleared, the window told. */
export function afterChange(shell: ShellApi, sets: ReviewSets, clearSelection = true): void {
  shell.data.adoptReviewSets(sets);
  if (clearSelection) shell.setImageSelection([]);
  shell.raise('data');
}

/**
 * The text a dialog shows for a failed change. A change refused because the file moved on
 * reloads the sets first, so the next attempt sends the new revision.
 */
export async function failureText(shell: ShellApi, failure: unknown, fallback: string): Promise<string> {
  if (errorCode(failure) !== kStaleRevisionCode) return errorMessage(failure) || fallback;
  try {
    shell.data.adoptReviewSets(await reviewSetsReload());
    return kStaleReloaded;
  } catch (reloadFailure) {
    return `${kStaleReloaded} (reloading it also failed: ${errorMessage(reloadFailure)})`;
  }
}

/** "Even out what is left": the unfinished images dealt again. */
export async function evenOut(shell: ShellApi): Promise<void> {
  try {
    const outcome = await reviewSetsRebalance(heldSets(shell).revision);
    afterChange(shell, outcome.sets, false);
    shell.showToast(kEvenedOut);
  } catch (failure) {
    shell.showToast(errorMessage(failure));
  }
}

/** Moves the images to a set, or out of every set (`targetId` null); failures are notices only. */
export async function moveImages(shell: ShellApi, imageIds: readonly string[], targetId: string | null): Promise<boolean> {
  const held = heldSets(shell);
  try {
    const answer = await reviewSetsSave(setsAfterMove(held.sets, imageIds, targetId), held.revision);
    afterChange(shell, answer);
    shell.showToast(moveDone(imageIds.length, targetId, answer));
    return true;
  } catch (failure) {
    shell.showToast(errorMessage(failure));
    return false;
  }
}
