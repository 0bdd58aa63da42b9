// The application's view state and the transitions the shell's operations make.
import type { PresenceRecord, ProjectSummary, UserIdentity, WorkflowStatus } from '../bridge/types';
import { nextTheme, type Theme } from './preferences';
import { kEmptyScope, scopeFrom, type Scope } from './scope';
import type { SyncDisplayState } from './sync-display';

export type View = 'dashboard' | 'annotate';
export type InspectorTab = 'annotations' | 'review' | 'activity' | 'project';
export type Counter = 'data' | 'sync' | 'canvas' | 'reachability';
export type DialogName =
  | 'settings'
  | 'about'
  | 'shortcuts'
  | 'export'
  | 'validation'
  | 'splitWork'
  | 'importDataset'
  | 'customSplit';
export type CloseConfirmation = { kind: 'uncommittedEdits' } | { kind: 'unsentCommits'; count: number };

export interface ToastAction {
  label: string;
  run: () => void;
}

export interface ViewState {
  project: ProjectSummary | null;
  view: View;
  appVersion: string | null;
  identity: UserIdentity | null;
  theme: Theme;
  toast: string | null;
  /** The toast's button, if it has one. */
  toastAction: ToastAction | null;
  scope: Scope;
  currentImageId: string | null;
  /** Where the current image was last seen in the loaded list. */
  lastSeenIndex: number;
  /** Images in the current scope, as the last loaded list window said; null before. */
  listTotal: number | null;
  /** Annotations of the current image, as the editor reports them. */
  currentAnnotationCount: number | null;
  /** Counts the editor's reports: a list that changed without changing its length still moves it. */
  annotationEdits: number;
  /** The image the next loaded list window should go to. */
  pendingJumpImageId: string | null;
  imageSelection: string[];
  annotationSelection: string[];
  /** Annotations to select once their image becomes current. */
  pendingAnnotations: { imageId: string; annotationIds: string[] } | null;
  counters: Record<Counter, number>;
  dialogs: Record<DialogName, boolean>;
  managedReviewSetId: string | null;
  closeConfirmation: CloseConfirmation | null;
  conflictedImageIds: string[];
  syncTransfer: unknown;
  datasetPanel: { open: boolean; pinned: boolean };
  showFilmstrip: boolean;
  showInspector: boolean;
  inspectorTab: InspectorTab;
  committing: boolean;
  refreshing: boolean;
  dismissedFasterPath: string | null;
  presence: PresenceRecord[];
  /** Set by the sync screens while a transfer runs or after it failed; else derived. */
  syncOverride: SyncDisplayState | null;
}

const kClosedDialogs: Record<DialogName, boolean> = {
  settings: false,
  about: false,
  shortcuts: false,
  export: false,
  validation: false,
  splitWork: false,
  importDataset: false,
  customSplit: false,
};

export function initialViewState(prefs: {
  theme: Theme;
  datasetPanelPinned: boolean;
  showFilmstrip: boolean;
  showInspector: boolean;
}): ViewState {
  return {
    project: null,
    view: 'dashboard',
    appVersion: null,
    identity: null,
    theme: prefs.theme,
    toast: null,
    toastAction: null,
    scope: kEmptyScope,
    currentImageId: null,
    lastSeenIndex: 0,
    listTotal: null,
    currentAnnotationCount: null,
    annotationEdits: 0,
    pendingJumpImageId: null,
    imageSelection: [],
    annotationSelection: [],
    pendingAnnotations: null,
    counters: { data: 0, sync: 0, canvas: 0, reachability: 0 },
    dialogs: kClosedDialogs,
    managedReviewSetId: null,
    closeConfirmation: null,
    conflictedImageIds: [],
    syncTransfer: null,
    datasetPanel: { open: prefs.datasetPanelPinned, pinned: prefs.datasetPanelPinned },
    showFilmstrip: prefs.showFilmstrip,
    showInspector: prefs.showInspector,
    inspectorTab: 'annotations',
    committing: false,
    refreshing: false,
    dismissedFasterPath: null,
    presence: [],
    syncOverride: null,
  };
}

export type Action =
  | { type: 'projectOpened'; summary: ProjectSummary }
  | { type: 'projectReplaced'; summary: ProjectSummary }
  | { type: 'projectClosed' }
  | { type: 'showView'; view: View }
  | { type: 'appVersion'; version: string }
  | { type: 'identity'; identity: UserIdentity }
  | { type: 'theme'; theme: Theme }
  | { type: 'cycleTheme' }
  | { type: 'toast'; text: string | null; action?: ToastAction }
  | { type: 'openStatus'; status: WorkflowStatus | '' }
  | { type: 'openScope'; scope: Partial<Scope>; show: boolean }
  | { type: 'chooseReviewSet'; reviewSetId: string }
  | { type: 'selectScope'; fields: Partial<Scope> }
  | { type: 'currentImage'; imageId: string | null; index?: number }
  | { type: 'pendingJumpDone' }
  | { type: 'listTotal'; total: number }
  | { type: 'annotationCount'; count: number | null }
  | { type: 'openImage'; imageId: string; annotationIds: string[] }
  | { type: 'imageSelection'; imageIds: string[] }
  | { type: 'annotationSelection'; annotationIds: string[] }
  | { type: 'raise'; counters: Counter[] }
  | { type: 'dialog'; name: DialogName; open: boolean }
  | { type: 'manageReviewSet'; reviewSetId: string | null }
  | { type: 'closeConfirmation'; value: CloseConfirmation | null }
  | { type: 'conflicts'; imageIds: string[] }
  | { type: 'syncTransfer'; transfer: unknown }
  | { type: 'datasetPanel'; open?: boolean | 'toggle'; pinned?: boolean }
  | { type: 'filmstrip'; shown: boolean | 'toggle' }
  | { type: 'inspector'; shown: boolean | 'toggle'; tab?: InspectorTab }
  | { type: 'committing'; value: boolean }
  | { type: 'refreshing'; value: boolean }
  | { type: 'dismissFasterPath'; path: string }
  | { type: 'presence'; records: PresenceRecord[] }
  | { type: 'syncOverride'; value: SyncDisplayState | null };

/** Clears what belongs to the previous image list. */
function withScope(state: ViewState, scope: Scope): ViewState {
  return { ...state, scope, currentImageId: null, imageSelection: [], lastSeenIndex: 0, listTotal: null };
}

function raise(counters: ViewState['counters'], names: Counter[]): ViewState['counters'] {
  const next = { ...counters };
  for (const name of names) next[name] += 1;
  return next;
}

export function viewReducer(state: ViewState, action: Action): ViewState {
  switch (action.type) {
    case 'projectOpened': {
      const sameProject = state.project?.projectId === action.summary.projectId;
      return {
        ...state,
        project: action.summary,
        view: 'dashboard',
        dialogs: { ...state.dialogs, settings: false },
        scope: sameProject ? state.scope : { ...state.scope, qc: '', findingRule: '' },
        imageSelection: [],
        currentImageId: sameProject ? state.currentImageId : null,
        counters: sameProject ? state.counters : raise(state.counters, ['data']),
        datasetPanel: { ...state.datasetPanel, open: state.datasetPanel.pinned },
      };
    }
    case 'projectReplaced':
      return { ...state, project: action.summary };
    case 'projectClosed':
      return {
        ...state,
        project: null,
        view: 'dashboard',
        scope: kEmptyScope,
        currentImageId: null,
        lastSeenIndex: 0,
        listTotal: null,
        currentAnnotationCount: null,
        pendingJumpImageId: null,
        imageSelection: [],
        annotationSelection: [],
        pendingAnnotations: null,
        counters: raise(state.counters, ['data']),
        dialogs: { ...kClosedDialogs, about: state.dialogs.about },
        managedReviewSetId: null,
        closeConfirmation: null,
        conflictedImageIds: [],
        syncTransfer: null,
        committing: false,
        refreshing: false,
        presence: [],
        syncOverride: null,
      };
    case 'showView':
      return { ...state, view: action.view };
    case 'appVersion':
      return { ...state, appVersion: action.version };
    case 'identity':
      return { ...state, identity: action.identity };
    case 'theme':
      return { ...state, theme: action.theme };
    case 'cycleTheme':
      return { ...state, theme: nextTheme(state.theme) };
    case 'toast':
      return { ...state, toast: action.text, toastAction: action.text === null ? null : (action.action ?? null) };
    case 'openStatus':
      return { ...withScope(state, { ...state.scope, status: action.status }), view: 'annotate' };
    case 'openScope': {
      const next = withScope(state, scopeFrom(action.scope));
      return action.show ? { ...next, view: 'annotate' } : next;
    }
    case 'chooseReviewSet':
      return withScope(state, { ...state.scope, reviewSetId: action.reviewSetId });
    case 'selectScope':
      return { ...state, scope: { ...state.scope, ...action.fields } };
    case 'currentImage': {
      const pending = state.pendingAnnotations;
      const applies = pending !== null && pending.imageId === action.imageId;
      return {
        ...state,
        currentImageId: action.imageId,
        currentAnnotationCount: action.imageId === state.currentImageId ? state.currentAnnotationCount : null,
        lastSeenIndex: action.index ?? state.lastSeenIndex,
        annotationSelection: applies
          ? pending.annotationIds
          : action.imageId === state.currentImageId
            ? state.annotationSelection
            : [],
        pendingAnnotations: applies ? null : pending,
      };
    }
    case 'pendingJumpDone':
      return { ...state, pendingJumpImageId: null };
    case 'listTotal':
      return { ...state, listTotal: action.total };
    case 'annotationCount':
      return { ...state, currentAnnotationCount: action.count, annotationEdits: state.annotationEdits + 1 };
    case 'openImage': {
      const base: ViewState = {
        ...state,
        view: 'annotate',
        dialogs: { ...state.dialogs, validation: false },
        showInspector: true,
        inspectorTab: 'review',
      };
      if (state.currentImageId === action.imageId) {
        return { ...base, annotationSelection: action.annotationIds, pendingAnnotations: null };
      }
      if (state.scope.status === '') {
        // Current at once; the image browser loads a window around it when it is not loaded.
        return {
          ...base,
          currentImageId: action.imageId,
          annotationSelection: action.annotationIds,
          pendingAnnotations: null,
          pendingJumpImageId: action.imageId,
        };
      }
      return {
        ...base,
        pendingAnnotations: { imageId: action.imageId, annotationIds: action.annotationIds },
        scope: { ...state.scope, status: '' },
        currentImageId: null,
        imageSelection: [],
        pendingJumpImageId: action.imageId,
      };
    }
    case 'imageSelection':
      return { ...state, imageSelection: action.imageIds };
    case 'annotationSelection':
      return { ...state, annotationSelection: action.annotationIds };
    case 'raise':
      return { ...state, counters: raise(state.counters, action.counters) };
    case 'dialog':
      return { ...state, dialogs: { ...state.dialogs, [action.name]: action.open } };
    case 'manageReviewSet':
      return { ...state, managedReviewSetId: action.reviewSetId };
    case 'closeConfirmation':
      return { ...state, closeConfirmation: action.value };
    case 'conflicts':
      return { ...state, conflictedImageIds: action.imageIds };
    case 'syncTransfer':
      return { ...state, syncTransfer: action.transfer };
    case 'datasetPanel':
      return {
        ...state,
        datasetPanel: {
          open: action.open === 'toggle' ? !state.datasetPanel.open : (action.open ?? state.datasetPanel.open),
          pinned: action.pinned ?? state.datasetPanel.pinned,
        },
      };
    case 'filmstrip':
      return { ...state, showFilmstrip: action.shown === 'toggle' ? !state.showFilmstrip : action.shown };
    case 'inspector':
      return {
        ...state,
        showInspector: action.shown === 'toggle' ? !state.showInspector : action.shown,
        inspectorTab: action.tab ?? state.inspectorTab,
      };
    case 'committing':
      return { ...state, committing: action.value };
    case 'refreshing':
      return { ...state, refreshing: action.value };
    case 'dismissFasterPath':
      return { ...state, dismissedFasterPath: action.path };
    case 'presence':
      return { ...state, presence: action.records };
    case 'syncOverride':
      return { ...state, syncOverride: action.value };
  }
}
