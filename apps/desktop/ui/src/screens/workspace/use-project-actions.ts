// The open-project actions behind the command bar, the keys and the dashboard.
import { useEffect, useMemo, useRef } from 'preact/hooks';
import { projectGetStats } from '../../bridge/commands/review-sets';
import type { WorkflowStatus } from '../../bridge/types';
import type { ProjectActions } from '../../shell/mounts';
import type { ShellApi } from '../../shell/shell-context';
import { registerShortcutActions } from '../shortcuts/dispatcher';
import { closeProjectFromShell, makeCommitFromShell, stepHistory } from './actions';
import { changeReviewStatus } from './status-change';

const kReviewKeys: [string, WorkflowStatus][] = [
  ['review.unreviewed', 'unreviewed'],
  ['review.inReview', 'inReview'],
  ['review.approved', 'approved'],
  ['review.needsChanges', 'needsChanges'],
];

export function useProjectActions(shell: ShellApi): ProjectActions {
  const ref = useRef(shell);
  ref.current = shell;
  const actions = useMemo<ProjectActions>(() => {
    const current = () => ref.current;
    return {
      commitFromShell: makeCommitFromShell(current),
      undoFromShell: () => stepHistory(current, 'undo'),
      redoFromShell: () => stepHistory(current, 'redo'),
      closeProject: () => closeProjectFromShell(current),
    };
  }, []);

  useEffect(() => {
    const current = () => ref.current;
    const review = Object.fromEntries(
      kReviewKeys.map(([id, status]) => [
        id,
        () => {
          const imageId = current().state.currentImageId;
          // A refused or failed change has shown what it had to; the key press ends here.
          if (imageId) changeReviewStatus(current, imageId, status).catch(() => {});
        },
      ]),
    );
    return registerShortcutActions({
      'select.undo': () => void actions.undoFromShell(),
      'select.redo': () => void actions.redoFromShell(),
      'project.commit': () => void actions.commitFromShell(),
      ...review,
    });
  }, [actions]);

  // "Commit on image change": leaving an image with uncommitted edits commits them first.
  const imageId = shell.state.currentImageId;
  const autoCommit = shell.settings.project?.autoCommitOnImageChange === true;
  const previous = useRef(imageId);
  useEffect(() => {
    const left = previous.current;
    previous.current = imageId;
    if (!autoCommit || left === null || left === imageId) return;
    projectGetStats().then(
      (stats) => {
        if (stats.pendingCommit) void actions.commitFromShell();
      },
      () => void actions.commitFromShell(),
    );
  }, [imageId, autoCommit, actions]);

  return actions;
}
