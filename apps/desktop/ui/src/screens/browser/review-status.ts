// Setting an image's review status: one operation for the review tab, the status keys and the
// editor's workspace actions.
import { imagesNextMatching, imagesSetWorkflowStatus } from '../../bridge/commands/images';
import { errorMessage } from '../../bridge/ipc';
import type { ImageRecord, WorkflowStatus } from '../../bridge/types';
import type { ShellApi } from '../../shell/shell-context';
import { filtersFromScope } from '../../state/scope';
import { kWorkflowStatusLabels } from '../../ui/workflow-status';
import { shortcutHint } from '../../ui/shortcuts';
import { asksForNextMatch, kStatusBusy, kStatusChangeFailed } from './model';
import { followUp, Shared } from './store';

/** Whether a status change runs; the status buttons are disabled meanwhile. */
export const statusChangeRunning = new Shared(false);

export function statusChangedToast(status: WorkflowStatus, mac?: boolean): string {
  return `Marked as ${kWorkflowStatusLabels[status]} · Press ${shortcutHint('mod+S', mac)} to commit`;
}

export type StatusShell = Pick<ShellApi, 'showToast' | 'raise' | 'setCurrentImage'> & {
  state: Pick<ShellApi['state'], 'currentImageId' | 'scope'>;
};

/**
 * Sets the status and, when that takes the selected image out of a status-filtered queue,
 * selects the queue's next image. Refuses while another change runs; a failure is shown and
 * passed on.
 */
export async function changeReviewStatus(shell: StatusShell, imageId: string, status: WorkflowStatus): Promise<ImageRecord> {
  if (statusChangeRunning.value) throw new Error(kStatusBusy);
  statusChangeRunning.set(true);
  try {
    let record: ImageRecord;
    try {
      record = await imagesSetWorkflowStatus(imageId, status);
    } catch (error) {
      shell.showToast(kStatusChangeFailed + errorMessage(error));
      throw error;
    }
    const { currentImageId, scope } = shell.state;
    if (imageId === currentImageId && asksForNextMatch(scope.status, status)) {
      try {
        const next = await imagesNextMatching(imageId, filtersFromScope(scope));
        shell.setCurrentImage(next);
        followUp.imageId = next;
      } catch {
        // The reload picks the selection.
      }
    }
    shell.raise('data');
    shell.showToast(statusChangedToast(status));
    return record;
  } finally {
    statusChangeRunning.set(false);
  }
}
