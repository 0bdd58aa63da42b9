// Mount points of the screens that other parts of the interface build. Each is null until
// its screen exists; the shell then renders nothing in its place. A screen reads the open
// project, the counters and the shell's operations through useShell() (shell-context.ts).
import { createContext, type ComponentType } from 'preact';
import type { ProjectSummary } from '../bridge/types';
import type { ShellApi } from './shell-context';

/** What the shell gives the open flow while no project is open. */
export interface OpenFlowProps {
  appVersion: string | null;
  onProjectOpened: (summary: ProjectSummary) => void;
  onReset: () => void;
  onOpenSettings: () => void;
  onOpenAbout: () => void;
}

export interface DialogProps {
  onClose: () => void;
}

export interface SettingsDialogProps extends DialogProps {
  /** "noProject" over the open flow, "project" over the project shell. */
  form: 'noProject' | 'project';
}

/** The open-project actions behind the command bar's history and commit buttons. */
export interface ProjectActions {
  commitFromShell: () => Promise<void>;
  undoFromShell: () => Promise<void>;
  redoFromShell: () => Promise<void>;
  closeProject: () => Promise<void>;
}

/** The project shell's actions, for the screens inside it (the dashboard's commit and close). */
export const ProjectActionsContext = createContext<ProjectActions | null>(null);

export interface Mounts {
  openFlow: ComponentType<OpenFlowProps> | null;
  dashboard: ComponentType | null;
  /** Annotate view, left to right. */
  toolRail: ComponentType | null;
  editorTopStrip: ComponentType | null;
  /** The canvas area while an image is current. */
  editorCanvas: ComponentType | null;
  /** Over the canvas while an image is current: who else is on it. */
  editorPresenceBanner: ComponentType | null;
  filmstrip: ComponentType | null;
  inspectorAnnotations: ComponentType | null;
  inspectorReview: ComponentType | null;
  inspectorActivity: ComponentType | null;
  /** The dataset panel's class list. */
  classList: ComponentType | null;
  /** The shared-folder status control in the command bar. */
  syncStatusControl: ComponentType | null;
  fasterPathNotice: ComponentType | null;
  settingsDialog: ComponentType<SettingsDialogProps> | null;
  exportDialog: ComponentType<DialogProps> | null;
  shortcutsDialog: ComponentType<DialogProps> | null;
  validationDialog: ComponentType<DialogProps> | null;
  splitWorkDialog: ComponentType<DialogProps> | null;
  importDatasetDialog: ComponentType<DialogProps> | null;
  customSplitDialog: ComponentType<DialogProps> | null;
  /** Shown while a review set is being managed (ShellApi.state.managedReviewSetId). */
  splitManager: ComponentType<DialogProps> | null;
  /** Shown while ShellApi.state.closeConfirmation is set. */
  closeConfirmation: ComponentType<DialogProps> | null;
  /** Shown while ShellApi.state.syncTransfer is set. */
  syncTransferOverlay: ComponentType | null;
  /** Shown while ShellApi.state.conflictedImageIds is not empty. */
  conflictResolver: ComponentType | null;
  /** Rendered beside every view for as long as the window is open; shows nothing. */
  background: ComponentType | null;
  /** The dashboard refresh's transfers, before the shared data is read again. */
  refreshTransfers: ((current: () => ShellApi) => Promise<void>) | null;
  /** A hook run by the project shell: the open-project actions (commit, undo, redo, close). */
  useProjectActions: ((shell: ShellApi) => ProjectActions) | null;
  /** A hook run by the project shell: this device's presence and the list of the others. */
  usePresence: ((shell: ShellApi) => void) | null;
  /** A hook run by the project shell: the automatic bring-in of a local copy. */
  useAutoPull: ((shell: ShellApi) => void) | null;
  /** A hook run by the project shell: keyboard shortcuts. */
  useShortcuts: ((shell: ShellApi) => void) | null;
  /** A hook run by the project shell: the image list behind the filmstrip and the stepping keys. */
  useImageBrowser: ((shell: ShellApi) => void) | null;
}

export const mounts: Mounts = {
  openFlow: null,
  dashboard: null,
  toolRail: null,
  editorTopStrip: null,
  editorCanvas: null,
  editorPresenceBanner: null,
  filmstrip: null,
  inspectorAnnotations: null,
  inspectorReview: null,
  inspectorActivity: null,
  classList: null,
  syncStatusControl: null,
  fasterPathNotice: null,
  settingsDialog: null,
  exportDialog: null,
  shortcutsDialog: null,
  validationDialog: null,
  splitWorkDialog: null,
  importDatasetDialog: null,
  customSplitDialog: null,
  splitManager: null,
  closeConfirmation: null,
  syncTransferOverlay: null,
  conflictResolver: null,
  background: null,
  refreshTransfers: null,
  useProjectActions: null,
  usePresence: null,
  useAutoPull: null,
  useShortcuts: null,
  useImageBrowser: null,
};

/** Renders a mount point, or nothing while it is empty. */
export function Mount<P extends object>({ component: Component, props }: { component: ComponentType<P> | null; props: NoInfer<P> }) {
  return Component ? <Component {...props} /> : null;
}
