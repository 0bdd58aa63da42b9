// The application component's state and the operations it offers the screens.
import { useCallback, useEffect, useReducer, useRef, useState } from 'preact/hooks';
import { appGetHealth, userIdentityGet } from '../bridge/commands/app';
import { prefetchDecodedImages } from '../bridge/decoded-images';
import { invalidateImageLists } from '../bridge/images';
import type { ProjectSummary } from '../bridge/types';
import { resetClientCaches } from '../state/client-caches';
import { afterWindowLoad, neighboursOf, stepBy, type LoadedWindow, type Navigation } from '../state/navigation';
import { readPreference, writePreference } from '../state/preferences';
import { defaultReviewSet, initialScopeSelection, kVanishedReviewSetToast } from '../state/scope';
import { readRememberedScope, rememberScope, type RememberedScope } from '../state/scope-memory';
import { initialViewState, viewReducer, type Counter, type ToastAction } from '../state/view-state';
import { useSmartSelectModel } from '../stores/smart-select';
import { mounts } from './mounts';
import type { ShellApi } from './shell-context';
import { applyTheme } from './theme';
import { kActionToastMs, kToastMs } from './Toast';
import { useSettingsSources } from './use-settings';
import { useSharedData } from './use-shared-data';
import { useValidation, type ValidationHooks } from './use-validation';

export const kEphemeralIdentityToast =
  'Your saved identity could not be read, so this session is using a temporary one. Your edits are safe, but you will appear as a new device to anyone sharing this dataset.';

function readInitialPreferences() {
  return {
    theme: readPreference('theme'),
    datasetPanelPinned: readPreference('datasetPanelPinned'),
    showFilmstrip: readPreference('showFilmstrip'),
    showInspector: readPreference('showInspector'),
  };
}

export function useShellApi(): ShellApi {
  const [state, dispatch] = useReducer(viewReducer, undefined, () => initialViewState(readInitialPreferences()));
  const projectId = state.project?.projectId ?? null;

  // Toasts: each new text restarts the timer.
  const toastTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const showToast = useCallback((text: string, action?: ToastAction) => {
    dispatch({ type: 'toast', text, action });
    clearTimeout(toastTimer.current);
    // A button needs time to be read and reached.
    toastTimer.current = setTimeout(() => dispatch({ type: 'toast', text: null }), action ? kActionToastMs : kToastMs);
  }, []);
  const dismissToast = useCallback(() => {
    clearTimeout(toastTimer.current);
    dispatch({ type: 'toast', text: null });
  }, []);
  useEffect(() => () => clearTimeout(toastTimer.current), []);

  // Start-up reads; their failures are ignored.
  useEffect(() => {
    appGetHealth().then(
      (health) => {
        dispatch({ type: 'appVersion', version: health.appVersion });
        if (health.identityIsEphemeral) showToast(kEphemeralIdentityToast);
      },
      () => {},
    );
    userIdentityGet().then(
      (identity) => dispatch({ type: 'identity', identity }),
      () => {},
    );
  }, [showToast]);

  // Theme and panel preferences follow the state.
  useEffect(() => {
    applyTheme(state.theme);
    writePreference('theme', state.theme);
  }, [state.theme]);
  useEffect(() => writePreference('datasetPanelPinned', state.datasetPanel.pinned), [state.datasetPanel.pinned]);
  useEffect(() => writePreference('showFilmstrip', state.showFilmstrip), [state.showFilmstrip]);
  useEffect(() => writePreference('showInspector', state.showInspector), [state.showInspector]);

  const settings = useSettingsSources(projectId);
  const smartSelect = useSmartSelectModel(settings.app);
  const setConflicts = useCallback((imageIds: string[]) => dispatch({ type: 'conflicts', imageIds }), []);
  const validationHooks = useRef<ValidationHooks>({ completed: () => {}, fixed: () => {} });
  const validation = useValidation(projectId, validationHooks);
  const data = { ...useSharedData(state, setConflicts, showToast), validation };

  // Scope memory: read once when a project opens, written on every later change of its scope.
  const remembered = useRef<{ projectId: string; scope: RememberedScope | null } | null>(null);
  if (projectId && remembered.current?.projectId !== projectId) {
    remembered.current = { projectId, scope: readRememberedScope(projectId) };
  }
  const lastScope = useRef<{ projectId: string | null; key: string }>({ projectId: null, key: '' });
  useEffect(() => {
    const key = `${state.scope.reviewSetId}\u0000${state.scope.split}`;
    const previous = lastScope.current;
    lastScope.current = { projectId, key };
    if (!projectId || previous.projectId !== projectId || previous.key === key) return;
    rememberScope(projectId, state.scope);
  }, [projectId, state.scope]);

  // The review set to start with, once for each project and default set.
  const sets = data.reviewSets.value?.sets ?? null;
  const userId = state.identity?.userId;
  const appliedDefault = useRef('');
  useEffect(() => {
    if (!projectId || !sets) return;
    const fallback = defaultReviewSet(sets, userId);
    const pair = `${projectId}\u0000${fallback?.id ?? ''}`;
    if (appliedDefault.current === pair) return;
    appliedDefault.current = pair;
    const selection = initialScopeSelection(sets, fallback, remembered.current?.scope ?? null);
    if (selection.reviewSetId !== undefined || selection.split !== undefined) {
      dispatch({ type: 'selectScope', fields: selection });
    }
  }, [projectId, sets, userId]);

  // A selected review set that vanished.
  const selectedSet = state.scope.reviewSetId;
  useEffect(() => {
    if (!selectedSet || !sets || data.reviewSets.error) return;
    if (sets.some((set) => set.id === selectedSet)) return;
    dispatch({ type: 'selectScope', fields: { reviewSetId: '' } });
    showToast(kVanishedReviewSetToast);
  }, [selectedSet, sets, data.reviewSets.error, showToast]);

  // Neighbours of the current image are decoded ahead.
  const [loadedIds, setLoadedIds] = useState<readonly string[]>([]);
  useEffect(() => {
    void prefetchDecodedImages(neighboursOf(loadedIds, state.currentImageId));
  }, [state.currentImageId, loadedIds]);

  const raise = useCallback((...counters: Counter[]) => dispatch({ type: 'raise', counters }), []);

  const onProjectOpened = useCallback((summary: ProjectSummary) => {
    resetClientCaches(summary.projectId);
    dispatch({ type: 'projectOpened', summary });
  }, []);

  const onProjectClosed = useCallback(() => {
    if (projectId) resetClientCaches(projectId);
    dispatch({ type: 'projectClosed' });
  }, [projectId]);

  const imageWindowLoaded = (window: LoadedWindow): Navigation => {
    setLoadedIds(window.ids);
    dispatch({ type: 'listTotal', total: window.total });
    const next = afterWindowLoad(window, state.currentImageId, state.pendingJumpImageId, state.lastSeenIndex);
    if (next.kind === 'select') {
      const index = next.imageId === null ? undefined : window.ids.indexOf(next.imageId);
      dispatch({ type: 'currentImage', imageId: next.imageId, index });
    }
    return next;
  };

  const stepImage = (window: LoadedWindow, delta: 1 | -1): Navigation => {
    const next = stepBy(window, state.currentImageId, delta);
    if (next.kind === 'select' && next.imageId !== null) {
      dispatch({ type: 'currentImage', imageId: next.imageId, index: window.ids.indexOf(next.imageId) });
    }
    return next;
  };

  // The shell of the last render, for the transfers of the refresh, which outlive a render.
  const self = useRef<ShellApi | null>(null);
  const refreshProject = async () => {
    dispatch({ type: 'refreshing', value: true });
    try {
      if (self.current && mounts.refreshTransfers) await mounts.refreshTransfers(() => self.current!);
      raise('data', 'sync');
      await Promise.all([data.reloadStats(true), data.reloadReviewSets(), data.reloadProgress()]);
    } finally {
      dispatch({ type: 'refreshing', value: false });
    }
  };

  const onValidationFinished = () => {
    if (!state.scope.findingRule) return;
    invalidateImageLists();
    raise('data');
  };
  validationHooks.current = {
    completed: () => {
      onValidationFinished();
      void data.reloadStats(true);
    },
    // A fix is an edit like any other: the lists, the canvas and the commit notice follow.
    fixed: () => raise('data', 'canvas'),
  };

  const api: ShellApi = {
    state,
    project: state.project,
    data,
    settings,
    smartSelect,
    loadedImageIds: loadedIds,
    showView: (view) => dispatch({ type: 'showView', view }),
    openStatus: (status) => dispatch({ type: 'openStatus', status }),
    openScope: (scope) => dispatch({ type: 'openScope', scope, show: true }),
    applyScope: (scope) => dispatch({ type: 'openScope', scope, show: false }),
    chooseReviewSet: (reviewSetId) => dispatch({ type: 'chooseReviewSet', reviewSetId }),
    openImage: (imageId, annotationId, relatedIds = []) =>
      dispatch({ type: 'openImage', imageId, annotationIds: annotationId ? [annotationId, ...relatedIds] : relatedIds }),
    showToast,
    dismissToast,
    raise,
    replaceProject: (summary) => dispatch({ type: 'projectReplaced', summary }),
    resetClientCaches: () => {
      if (!projectId) return;
      resetClientCaches(projectId);
      raise('data');
    },
    refreshProject,
    onValidationFinished,
    setAnnotationCount: (count) => dispatch({ type: 'annotationCount', count }),
    openDialog: (name) => dispatch({ type: 'dialog', name, open: true }),
    closeDialog: (name) => dispatch({ type: 'dialog', name, open: false }),
    manageReviewSet: (reviewSetId) => dispatch({ type: 'manageReviewSet', reviewSetId }),
    setCloseConfirmation: (value) => dispatch({ type: 'closeConfirmation', value }),
    setConflicts,
    setSyncTransfer: (transfer) => dispatch({ type: 'syncTransfer', transfer }),
    setSyncOverride: (value) => dispatch({ type: 'syncOverride', value }),
    setPresence: (records) => dispatch({ type: 'presence', records }),
    setCommitting: (value) => dispatch({ type: 'committing', value }),
    dismissFasterPath: (path) => dispatch({ type: 'dismissFasterPath', path }),
    setIdentity: (identity) => dispatch({ type: 'identity', identity }),
    setTheme: (theme) => dispatch({ type: 'theme', theme }),
    cycleTheme: () => dispatch({ type: 'cycleTheme' }),
    setCurrentImage: (imageId, index) => dispatch({ type: 'currentImage', imageId, index }),
    setImageSelection: (imageIds) => dispatch({ type: 'imageSelection', imageIds }),
    setAnnotationSelection: (annotationIds) => dispatch({ type: 'annotationSelection', annotationIds }),
    imageWindowLoaded,
    pendingJumpDone: () => dispatch({ type: 'pendingJumpDone' }),
    stepImage,
    toggleDatasetPanel: (open) => dispatch({ type: 'datasetPanel', open: open ?? 'toggle' }),
    setDatasetPanelPinned: (pinned) => dispatch({ type: 'datasetPanel', pinned }),
    setFilmstripShown: (shown) => dispatch({ type: 'filmstrip', shown }),
    setInspector: (shown, tab) => dispatch({ type: 'inspector', shown, tab }),
    projectOpened: onProjectOpened,
    projectClosed: onProjectClosed,
  };
  self.current = api;
  return api;
}
