// The browser's work on the open project: the list window follows the scope and the refresh
// counter, the selection is kept across loads, and stepping, jumps, select-all and bulk
// changes run here for the filmstrip, the bulk bar and the keys alike.
import { useEffect, useRef } from 'preact/hooks';
import { imagesBulkRestore, imagesBulkUpdate, imagesListIds, type BulkUpdateRequest } from '../../bridge/commands/images';
import { invalidateImageLists } from '../../bridge/images';
import { errorMessage } from '../../bridge/ipc';
import type { WorkflowStatus } from '../../bridge/types';
import type { ShellApi } from '../../shell/shell-context';
import { jumpToEnd, type LoadedWindow } from '../../state/navigation';
import { filtersFromScope } from '../../state/scope';
import { registerShortcutActions } from '../shortcuts/dispatcher';
import type { JumpTarget, ListWindow, WindowState } from './list-window';
import { bulkChangedText, restoredText } from '../../ui/bulk-text';
import { changeReviewStatus } from './review-status';
import { bulkOffer, followUp, listWindow, resetBrowserStore, useListWindow } from './store';

export const loadedWindowOf = (state: WindowState): LoadedWindow => ({
  ids: state.images.map((image) => image.id),
  start: state.start,
  total: state.total,
});

const filtersKey = (shell: ShellApi) => JSON.stringify(filtersFromScope(shell.state.scope) ?? null);

/** Jumps and selects where the jump lands; a failure shows in the list's error. */
export async function jumpTo(shell: ShellApi, target: JumpTarget, window: ListWindow = listWindow): Promise<void> {
  try {
    const found = await window.jump(target);
    if (found && !found.replaced) shell.setCurrentImage(found.imageId, found.index);
  } catch {
    // The list error says what failed.
  }
}

export function stepImage(shell: ShellApi, delta: 1 | -1, window: ListWindow = listWindow): void {
  const next = shell.stepImage(loadedWindowOf(window.state), delta);
  if (next.kind === 'jumpToPosition') void jumpTo(shell, { position: next.position }, window);
}

export function jumpToEdge(shell: ShellApi, edge: 'first' | 'last', window: ListWindow = listWindow): void {
  if (jumpToEnd(loadedWindowOf(window.state), edge).kind === 'none') return;
  void jumpTo(shell, { edge }, window);
}

/** Marks every image of the queue, unless the filters changed before the answer came. */
export async function selectAllMatching(
  shell: ShellApi,
  currentKey: () => string = () => JSON.stringify(listWindow.currentFilters ?? null),
): Promise<void> {
  const filters = filtersFromScope(shell.state.scope);
  const asked = JSON.stringify(filters ?? null);
  try {
    const ids = await imagesListIds(filters ?? null);
    if (currentKey() === asked) shell.setImageSelection(ids);
  } catch (error) {
    shell.showToast(errorMessage(error));
  }
}

/** One bulk change of the marked images; its outcome offers an undo. */
export async function bulkUpdate(shell: ShellApi, change: Omit<BulkUpdateRequest, 'imageIds'>): Promise<void> {
  try {
    const outcome = await imagesBulkUpdate({ imageIds: shell.state.imageSelection, ...change });
    shell.setImageSelection([]);
    const text = bulkChangedText(outcome);
    bulkOffer.set(text === null ? null : { text, before: outcome.before });
  } catch (error) {
    shell.showToast(errorMessage(error));
    return;
  }
  shell.raise('data');
}

export async function undoBulk(shell: ShellApi): Promise<void> {
  const offer = bulkOffer.value;
  if (!offer) return;
  try {
    const outcome = await imagesBulkRestore(offer.before);
    bulkOffer.set(null);
    shell.raise('data');
    shell.showToast(restoredText(outcome));
  } catch (error) {
    shell.showToast(errorMessage(error));
  }
}

/** Sets a status from a key or a button; a refusal or failure has been shown already. */
export function setStatusOfCurrent(shell: ShellApi, status: WorkflowStatus): void {
  const imageId = shell.state.currentImageId;
  if (!imageId) return;
  changeReviewStatus(shell, imageId, status).catch(() => {});
}

/** Runs in the project shell while a project is open. */
export function useImageBrowser(shell: ShellApi, window: ListWindow = listWindow): void {
  const shellRef = useRef(shell);
  shellRef.current = shell;
  const projectId = shell.project?.projectId ?? null;
  const key = filtersKey(shell);
  const dataCounter = shell.state.counters.data;
  const state = useListWindow(window);

  useEffect(() => {
    resetBrowserStore();
  }, [projectId]);
  // The shell goes with its project: the next one starts from an empty window.
  useEffect(() => () => void window.load(null, undefined), [window]);

  // Every load after the first one for these filters follows a change that can move images.
  const loadedFor = useRef<string | null>(null);
  useEffect(() => {
    const loadKey = `${projectId}\u0000${key}`;
    if (loadedFor.current === loadKey) invalidateImageLists();
    loadedFor.current = loadKey;
    void window.load(projectId, filtersFromScope(shellRef.current.state.scope));
  }, [projectId, key, dataCounter, window]);

  useEffect(() => {
    if (state.loaded === 0 || projectId === null) return;
    const current = shellRef.current;
    const loaded = loadedWindowOf(state);
    const next = current.imageWindowLoaded(loaded);
    if (state.landing && state.landing.loaded === state.loaded) {
      current.setCurrentImage(state.landing.imageId, state.landing.index);
      return;
    }
    if (next.kind === 'jumpToImage') {
      current.pendingJumpDone();
      const index = loaded.ids.indexOf(next.imageId);
      if (index >= 0) {
        current.setCurrentImage(next.imageId, index);
        return;
      }
      window.jump({ imageId: next.imageId }).then(
        (found) => {
          if (!found) current.setCurrentImage(next.imageId);
          else if (!found.replaced) current.setCurrentImage(found.imageId, found.index);
        },
        () => current.setCurrentImage(next.imageId),
      );
      return;
    }
    const wanted = followUp.imageId;
    followUp.imageId = null;
    if (wanted && !loaded.ids.includes(wanted)) {
      current.setCurrentImage(wanted);
      void jumpTo(current, { imageId: wanted }, window);
    }
    // Only a completed load moves the selection.
  }, [state.loaded]);

  useEffect(
    () =>
      registerShortcutActions({
        'nav.prevImage': () => stepImage(shellRef.current, -1, window),
        'nav.nextImage': () => stepImage(shellRef.current, 1, window),
        'nav.firstImage': () => jumpToEdge(shellRef.current, 'first', window),
        'nav.lastImage': () => jumpToEdge(shellRef.current, 'last', window),
        'review.unreviewed': () => setStatusOfCurrent(shellRef.current, 'unreviewed'),
        'review.inReview': () => setStatusOfCurrent(shellRef.current, 'inReview'),
        'review.approved': () => setStatusOfCurrent(shellRef.current, 'approved'),
        'review.needsChanges': () => setStatusOfCurrent(shellRef.current, 'needsChanges'),
      }),
    [window],
  );
}
