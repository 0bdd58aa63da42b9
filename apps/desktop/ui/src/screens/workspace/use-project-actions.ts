// The open-project actions behind the command bar, the keys and the dashboard.
import { useEffect, useMemo, useRef } from 'preact/hooks';
import { projectGetStats } from '../../bridge/commands/review-sets';
import type { ProjectActions } from '../../shell/mounts';
import type { ShellApi } from '../../shell/shell-context';
import { registerShortcutActions } from '../shortcuts/dispatcher';
import { closeProjectFromShell, makeCommitFromShell, stepHistory } from './actions';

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

  // The review keys are the image browser's; the history and commit keys are these.
  useEffect(
    () =>
      registerShortcutActions({
        'select.undo': () => void actions.undoFromShell(),
        'select.redo': () => void actions.redoFromShell(),
        'project.commit': () => void actions.commitFromShell(),
      }),
    [actions],
  );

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
