// What every screen of an open project gets from the shell: the view state, the shared data
// and the operations that change them. Screens never reach into the shell's reducer.
import { createContext } from 'preact';
import { useContext } from 'preact/hooks';
import type {
  AppSettings,
  PresenceRecord,
  ProjectSettings,
  ProjectStats,
  ProjectSummary,
  ReviewSetProgress,
  ReviewSets,
  UserIdentity,
  WorkflowStatus,
} from '../bridge/types';
import type { LoadedWindow, Navigation } from '../state/navigation';
import type { Theme } from '../state/preferences';
import type { Scope } from '../state/scope';
import type { SyncDisplayState } from '../state/sync-display';
import type { ValidationState } from '../state/validation';
import type { CloseConfirmation, Counter, DialogName, InspectorTab, ToastAction, View, ViewState } from '../state/view-state';
import type { Loadable } from '../stores/loadable';
import type { SmartSelectModel } from '../stores/smart-select';

export interface SettingsSources {
  app: AppSettings | null;
  project: ProjectSettings | null;
  /** The message of the last failed save, for the settings dialog. */
  saveError: string | null;
  /** Answers whether the change was saved (a failure is also kept as `saveError`). */
  updateApp: (change: Partial<AppSettings>) => Promise<boolean>;
  updateProject: (change: ProjectSettings) => void;
  reloadApp: () => void;
}

export interface SharedData {
  reviewSets: Loadable<ReviewSets>;
  stats: Loadable<ProjectStats>;
  progress: Loadable<ReviewSetProgress[]>;
  /** Reads the statistics again; `force` also when nothing shows them. */
  reloadStats: (force?: boolean) => Promise<void>;
  reloadReviewSets: () => Promise<void>;
  /** The sets a review-set change answered replace the held ones. */
  adoptReviewSets: (sets: ReviewSets) => void;
  reloadProgress: () => Promise<void>;
  /** A screen that shows statistics calls this while it is mounted. */
  useStatsDemand: () => void;
  /** null while the shared folder's reachability is being probed. */
  reachable: boolean | null;
  unsentCount: number;
  /** When this computer last sent, from the sync status; null before or without. */
  lastPushAt: string | null;
  syncDisplay: SyncDisplayState;
  /** The current image's review status ("unreviewed" without one) and its read failure. */
  currentImage: { status: WorkflowStatus; error: string | null };
  /** The last scan's findings and the scan started from here. */
  validation: ValidationState;
}

export interface ShellApi {
  state: ViewState;
  project: ProjectSummary | null;
  data: SharedData;
  settings: SettingsSources;
  /** The segmentation model behind Smart select, shared by the editor and the settings dialog. */
  smartSelect: SmartSelectModel;
  /** The image list's loaded window, in list order, as the image browser last reported it. */
  loadedImageIds: readonly string[];
  showView: (view: View) => void;
  openStatus: (status: WorkflowStatus | '') => void;
  openScope: (scope: Partial<Scope>) => void;
  applyScope: (scope: Partial<Scope>) => void;
  chooseReviewSet: (reviewSetId: string) => void;
  openImage: (imageId: string, annotationId?: string | null, relatedIds?: string[]) => void;
  /** A toast with an action shows a button that runs it and closes the toast. */
  showToast: (text: string, action?: ToastAction) => void;
  dismissToast: () => void;
  raise: (...counters: Counter[]) => void;
  /** A project is open now (the open flow, or a reopen): caches reset, the dashboard shows. */
  projectOpened: (summary: ProjectSummary) => void;
  /** The native side closed the project: back to the open flow. */
  projectClosed: () => void;
  /** An import into the open project hands back the new summary. */
  replaceProject: (summary: ProjectSummary) => void;
  /** After a transfer that replaced the project's data. */
  resetClientCaches: () => void;
  refreshProject: () => Promise<void>;
  /** After a validation run: lists filtered by a finding rule are read again. */
  onValidationFinished: () => void;
  /** The editor reports how many annotations the current image has. */
  setAnnotationCount: (count: number | null) => void;
  openDialog: (name: DialogName) => void;
  closeDialog: (name: DialogName) => void;
  manageReviewSet: (reviewSetId: string | null) => void;
  setCloseConfirmation: (value: CloseConfirmation | null) => void;
  setConflicts: (imageIds: string[]) => void;
  setSyncTransfer: (transfer: unknown) => void;
  setSyncOverride: (value: SyncDisplayState | null) => void;
  setPresence: (records: PresenceRecord[]) => void;
  setCommitting: (value: boolean) => void;
  dismissFasterPath: (path: string) => void;
  /** The identity after a display-name change. */
  setIdentity: (identity: UserIdentity) => void;
  setTheme: (theme: Theme) => void;
  cycleTheme: () => void;
  setCurrentImage: (imageId: string | null, index?: number) => void;
  setImageSelection: (imageIds: string[]) => void;
  setAnnotationSelection: (annotationIds: string[]) => void;
  /** The image browser reports each loaded window; a jump is for it to carry out. */
  imageWindowLoaded: (window: LoadedWindow) => Navigation;
  pendingJumpDone: () => void;
  /** Steps by one in the loaded window; a jump to a position is for the browser to load. */
  stepImage: (window: LoadedWindow, delta: 1 | -1) => Navigation;
  /** Opens or closes the dataset panel; without an argument it flips. */
  toggleDatasetPanel: (open?: boolean) => void;
  setDatasetPanelPinned: (pinned: boolean) => void;
  setFilmstripShown: (shown: boolean | 'toggle') => void;
  setInspector: (shown: boolean | 'toggle', tab?: InspectorTab) => void;
}

export const ShellContext = createContext<ShellApi | null>(null);

export function useShell(): ShellApi {
  const shell = useContext(ShellContext);
  if (!shell) throw new Error('useShell outside the application component');
  return shell;
}
