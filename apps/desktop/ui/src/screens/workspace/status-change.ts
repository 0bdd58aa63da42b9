// Setting an image's review status: one operation for the review keys and the image browser's
// status buttons. One runs at a time; a queue filtered on a status moves on to its next image.
import { imagesNextMatching, imagesSetWorkflowStatus } from '../../bridge/commands/images';
import { errorMessage } from '../../bridge/ipc';
import type { ImageRecord, WorkflowStatus } from '../../bridge/types';
import type { ShellApi } from '../../shell/shell-context';
import { useShell } from '../../shell/shell-context';
import { filtersFromScope } from '../../state/scope';
import { kWorkflowStatusLabels } from '../../ui/workflow-status';
import { shortcutHint } from '../shortcuts/reference';
import { useCallback, useRef } from 'preact/hooks';

export const kStatusChangeBusyMessage = 'A review status update is already in progress';
export const kStatusChangeFailedPrefix = 'Could not change review status: ';

export const markedToast = (status: WorkflowStatus, mac?: boolean) =>
  `Marked as ${kWorkflowStatusLabels[status]} · Press ${shortcutHint('mod+S', mac)} to commit`;

let running = false;

/** Whether a status change is running (the browser's buttons are disabled meanwhile). */
export const statusChangeRunning = () => running;

/**
 * Sets the status and answers the image record. `current` gives the shell as it is now, since
 * the selection may move while the call runs. Fails with the busy message while another runs.
 */
export async function changeReviewStatus(
  current: () => ShellApi,
  imageId: string,
  status: WorkflowStatus,
): Promise<ImageRecord> {
  if (running) throw new Error(kStatusChangeBusyMessage);
  running = true;
  try {
    let record: ImageRecord;
    try {
      record = await imagesSetWorkflowStatus(imageId, status);
    } catch (failure) {
      current().showToast(kStatusChangeFailedPrefix + errorMessage(failure));
      throw failure;
    }
    const shell = current();
    const filter = shell.state.scope.status;
    if (shell.state.currentImageId === imageId && filter !== '' && filter !== 'approved' && status !== filter) {
      try {
        const next = await imagesNextMatching(imageId, filtersFromScope(shell.state.scope));
        // Answers about an image that is no longer current change nothing.
        if (current().state.currentImageId === imageId) current().setCurrentImage(next ?? null);
      } catch {
        // The image stays selected.
      }
    }
    current().raise('data');
    current().showToast(markedToast(status));
    return record;
  } finally {
    running = false;
  }
}

/** The status change bound to the shell of the calling screen. */
export function useReviewStatusChange(): (imageId: string, status: WorkflowStatus) => Promise<ImageRecord> {
  const shell = useShell();
  const ref = useRef(shell);
  ref.current = shell;
  return useCallback((imageId, status) => changeReviewStatus(() => ref.current, imageId, status), []);
}
