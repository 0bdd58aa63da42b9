// Data that several screens of the open project share; each reloads when its counter moves.
import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { imagesGet } from '../bridge/commands/images';
import { reviewSetsProgress } from '../bridge/commands/review-sets';
import { syncProbeLiveness, syncStatus } from '../bridge/commands/sync';
import { workspaceListConflicts } from '../bridge/commands/workspace';
import { errorMessage } from '../bridge/ipc';
import type { ProjectStats, ProjectSummary, ReviewSetProgress, ReviewSets } from '../bridge/types';
import { deriveSyncDisplay, reachableFromLiveness, type SyncDisplayState } from '../state/sync-display';
import type { ViewState } from '../state/view-state';
import type { Loadable } from '../stores/loadable';
import { useReviewSetStore } from '../stores/review-sets';
import type { SharedData } from './shell-context';
import { useProjectStatsLoader } from './stats-loader';

export const kStatusReadFailed = 'Could not read the review status: ';
export const kConflictCheckFailed = 'Could not check for conflicts: ';
export const kSyncStatusFailed = 'Could not read sync status: ';

const kNoStatus = { unsent: 0, lastPushAt: null };

const idle = <T,>(): Loadable<T> => ({ value: null, error: null, loading: false });
const kNoProgress: Loadable<ReviewSetProgress[]> = { value: [], error: null, loading: false };

/** A read tied to one project: answers that arrive after the project changed are dropped. */
function useProjectRead<T>(projectId: string | null, read: () => Promise<T>) {
  const [state, setState] = useState<Loadable<T>>(idle);
  const openId = useRef(projectId);
  openId.current = projectId;
  useEffect(() => setState(idle<T>()), [projectId]);
  const reload = useCallback(async () => {
    const id = openId.current;
    if (!id) return;
    setState((s) => ({ ...s, loading: true }));
    try {
      const value = await read();
      if (openId.current === id) setState({ value, error: null, loading: false });
    } catch (error) {
      if (openId.current === id) setState((s) => ({ ...s, error: errorMessage(error), loading: false }));
    }
    // The read functions are module constants.
  }, []);
  return [state, reload] as const;
}

export function useSharedData(
  state: ViewState,
  setConflicts: (ids: string[]) => void,
  showToast: (text: string) => void = () => {},
): Omit<SharedData, 'validation'> {
  const project: ProjectSummary | null = state.project;
  const projectId = project?.projectId ?? null;
  const { data: dataCounter, sync: syncCounter, reachability: reachabilityCounter } = state.counters;

  const { snapshot: reviewSets, store: reviewSetStore } = useReviewSetStore(projectId, dataCounter, showToast);
  const reloadReviewSets = useCallback(() => reviewSetStore.reload(), [reviewSetStore]);
  const adoptReviewSets = useCallback((sets: ReviewSets) => reviewSetStore.adopt(sets), [reviewSetStore]);
  const [progressRead, reloadProgressRead] = useProjectRead<ReviewSetProgress[]>(projectId, reviewSetsProgress);
  // Without sets the progress list is empty and never asked for.
  const hasSets = (reviewSets.value?.sets.length ?? 0) > 0;
  const progress = hasSets ? progressRead : kNoProgress;
  const reloadProgress = useCallback(async () => {
    if (hasSets) await reloadProgressRead();
  }, [hasSets, reloadProgressRead]);

  const [statsDemand, setStatsDemand] = useState(0);
  const useStatsDemand = useCallback(() => {
    // Called as a hook by the screens that show statistics.
    useEffect(() => {
      setStatsDemand((n) => n + 1);
      return () => setStatsDemand((n) => n - 1);
    }, []);
  }, []);
  const reviewTabShown = state.view === 'annotate' && state.showInspector && state.inspectorTab === 'review';
  const demanded =
    statsDemand > 0 || state.view === 'dashboard' || state.imageSelection.length > 0 || reviewTabShown;
  const statsLoader = useProjectStatsLoader(projectId, dataCounter, demanded);
  const { value: statsValue, error: statsError, loading: statsLoading } = statsLoader.snapshot;
  const stats = useMemo<Loadable<ProjectStats>>(
    () => ({ value: statsValue, error: statsError, loading: statsLoading }),
    [statsValue, statsError, statsLoading],
  );
  const reloadStats = useCallback(
    async (force?: boolean) => {
      // A forced read never joins an outstanding one; without force, only while shown.
      if (force || demanded) await statsLoader.refresh(force);
    },
    [demanded, statsLoader.refresh],
  );

  const onDashboard = state.view === 'dashboard' && projectId !== null;
  useEffect(() => {
    if (onDashboard) void reloadProgress();
  }, [projectId, dataCounter, onDashboard, reloadProgress]);

  // Shared-folder reachability, unsent work and conflicts of a local copy.
  const remoteRoot = project?.remoteRoot ?? null;
  const syncMode = project?.syncMode ?? 'direct';
  const [reachable, setReachable] = useState<boolean | null>(null);
  const [status, setStatus] = useState<{ unsent: number; lastPushAt: string | null }>(kNoStatus);
  const openId = useRef(projectId);
  openId.current = projectId;
  // Each check and read voids the answers of the earlier ones.
  const probeSeq = useRef(0);
  useEffect(() => {
    const seq = ++probeSeq.current;
    setReachable(null);
    if (!remoteRoot || !projectId || syncMode === 'offline') return;
    syncProbeLiveness(remoteRoot).then(
      (answer) => seq === probeSeq.current && setReachable(reachableFromLiveness(answer.state)),
      () => seq === probeSeq.current && setReachable(false),
    );
  }, [projectId, remoteRoot, syncMode, reachabilityCounter]);
  const statusSeq = useRef(0);
  const statusOf = useRef(projectId);
  useEffect(() => {
    const seq = ++statusSeq.current;
    if (statusOf.current !== projectId || !remoteRoot || !projectId) {
      statusOf.current = projectId;
      setStatus(kNoStatus);
      if (!remoteRoot || !projectId) return;
    }
    syncStatus().then(
      (answer) => seq === statusSeq.current && setStatus({ unsent: answer.unsentImageCount, lastPushAt: answer.lastPushAt ?? null }),
      (error: unknown) => seq === statusSeq.current && showToast(kSyncStatusFailed + errorMessage(error)),
    );
  }, [project, remoteRoot, syncCounter]);
  const unsentCount = status.unsent;
  useEffect(() => {
    if (!remoteRoot || !projectId) return;
    const id = projectId;
    workspaceListConflicts().then(
      (ids) => openId.current === id && ids.length > 0 && setConflicts(ids),
      (error: unknown) => openId.current === id && showToast(kConflictCheckFailed + errorMessage(error)),
    );
  }, [projectId, remoteRoot, setConflicts, showToast]);

  // The current image's review status.
  const [currentImage, setCurrentImage] = useState<SharedData['currentImage']>({ status: 'unreviewed', error: null });
  const imageId = state.currentImageId;
  const askedFor = useRef(imageId);
  askedFor.current = imageId;
  useEffect(() => {
    if (!imageId) {
      setCurrentImage({ status: 'unreviewed', error: null });
      return;
    }
    imagesGet(imageId).then(
      (record) => askedFor.current === imageId && setCurrentImage({ status: record.workflowStatus, error: null }),
      (error: unknown) =>
        askedFor.current === imageId &&
        setCurrentImage((s) => ({ ...s, error: kStatusReadFailed + errorMessage(error) })),
    );
  }, [imageId, dataCounter]);

  // A state a send or bring-in set holds until an input of the derivation changes; "syncing"
  // holds until the transfer ends.
  const conflictCount = state.conflictedImageIds.length;
  const inputsKey = `${remoteRoot}\u0000${syncMode}\u0000${reachable}\u0000${unsentCount}\u0000${conflictCount}`;
  const overrideSeen = useRef<{ value: SyncDisplayState | null; key: string; stale: boolean }>({ value: null, key: '', stale: false });
  const seen = overrideSeen.current;
  if (seen.value !== state.syncOverride) overrideSeen.current = { value: state.syncOverride, key: inputsKey, stale: false };
  // Once an input moved the set state is gone for good, even if the inputs come back.
  else if (seen.key !== inputsKey) seen.stale = true;
  const override =
    state.syncOverride && (state.syncOverride.kind === 'syncing' || !overrideSeen.current.stale) ? state.syncOverride : null;
  const syncDisplay =
    override ??
    deriveSyncDisplay({
      remoteRoot,
      syncMode,
      reachable,
      conflictCount,
      unsentCount,
    });

  return {
    reviewSets,
    stats,
    progress,
    reloadStats,
    reloadReviewSets,
    adoptReviewSets,
    reloadProgress,
    useStatsDemand,
    reachable,
    unsentCount,
    lastPushAt: status.lastPushAt,
    syncDisplay,
    currentImage,
  };
}
