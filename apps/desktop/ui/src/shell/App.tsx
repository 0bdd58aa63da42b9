import { AboutDialog } from './AboutDialog';
import { AnnotateView } from './AnnotateView';
import { CommandBar } from './CommandBar';
import { Mount, mounts, ProjectActionsContext, type ProjectActions } from './mounts';
import { ShellContext, type ShellApi } from './shell-context';
import { Toast } from './Toast';
import { useShellApi } from './use-shell';

const noActions = (): ProjectActions | null => null;

function ProjectDialogs({ shell }: { shell: ShellApi }) {
  const { state } = shell;
  const { dialogs } = state;
  const close = (name: keyof typeof dialogs) => () => shell.closeDialog(name);
  return (
    <>
      {dialogs.export ? <Mount component={mounts.exportDialog} props={{ onClose: close('export') }} /> : null}
      {dialogs.shortcuts ? <Mount component={mounts.shortcutsDialog} props={{ onClose: close('shortcuts') }} /> : null}
      {dialogs.validation ? <Mount component={mounts.validationDialog} props={{ onClose: close('validation') }} /> : null}
      {dialogs.settings ? (
        <Mount component={mounts.settingsDialog} props={{ form: 'project', onClose: close('settings') }} />
      ) : null}
      {dialogs.splitWork ? <Mount component={mounts.splitWorkDialog} props={{ onClose: close('splitWork') }} /> : null}
      {dialogs.importDataset ? (
        <Mount component={mounts.importDatasetDialog} props={{ onClose: close('importDataset') }} />
      ) : null}
      {dialogs.customSplit ? <Mount component={mounts.customSplitDialog} props={{ onClose: close('customSplit') }} /> : null}
      {state.managedReviewSetId ? (
        <Mount component={mounts.splitManager} props={{ onClose: () => shell.manageReviewSet(null) }} />
      ) : null}
      {state.closeConfirmation ? (
        <Mount component={mounts.closeConfirmation} props={{ onClose: () => shell.setCloseConfirmation(null) }} />
      ) : null}
      {state.conflictedImageIds.length > 0 ? <Mount component={mounts.conflictResolver} props={{}} /> : null}
    </>
  );
}

/** The project shell: command bar over the current view. Its hooks run only while a project is open. */
function ProjectShell({ shell }: { shell: ShellApi }) {
  const actions = (mounts.useProjectActions ?? noActions)(shell);
  if (mounts.usePresence) mounts.usePresence(shell);
  if (mounts.useAutoPull) mounts.useAutoPull(shell);
  if (mounts.useShortcuts) mounts.useShortcuts(shell);
  if (mounts.useImageBrowser) mounts.useImageBrowser(shell);
  const { state, project } = shell;
  if (!project) return null;
  return (
    <ProjectActionsContext.Provider value={actions}>
      <div class="app-shell app-view app-shell-entering" data-sync-mode={project.syncMode} data-testid="project-shell">
        <CommandBar shell={shell} actions={actions} />
        <div class="app-view-body" data-view={state.view}>
          {state.view === 'dashboard' ? (
            <Mount component={mounts.dashboard} props={{}} />
          ) : (
            <AnnotateView shell={shell} />
          )}
        </div>
        <Mount component={mounts.fasterPathNotice} props={{}} />
        <ProjectDialogs shell={shell} />
      </div>
    </ProjectActionsContext.Provider>
  );
}

export function App() {
  const shell = useShellApi();
  const { state } = shell;
  return (
    <ShellContext.Provider value={shell}>
      {state.project ? (
        <ProjectShell shell={shell} />
      ) : (
        <div class="app-view" data-testid="open-flow-view">
          <Mount
            component={mounts.openFlow}
            props={{
              appVersion: state.appVersion,
              onProjectOpened: shell.projectOpened,
              onReset: shell.settings.reloadApp,
              onOpenSettings: () => shell.openDialog('settings'),
              onOpenAbout: () => shell.openDialog('about'),
            }}
          />
          {state.dialogs.settings ? (
            <Mount component={mounts.settingsDialog} props={{ form: 'noProject', onClose: () => shell.closeDialog('settings') }} />
          ) : null}
        </div>
      )}
      {/* Above the project shell: a download started after closing the project keeps its window. */}
      {state.syncTransfer ? <Mount component={mounts.syncTransferOverlay} props={{}} /> : null}
      {state.dialogs.about ? <AboutDialog appVersion={state.appVersion} onClose={() => shell.closeDialog('about')} /> : null}
      <Toast text={state.toast} action={state.toastAction} onDismiss={shell.dismissToast} />
      <Mount component={mounts.background} props={{}} />
    </ShellContext.Provider>
  );
}
