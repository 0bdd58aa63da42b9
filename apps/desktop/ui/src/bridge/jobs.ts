// Operations that start a background job and wait for its outcome.
import { isJobEvent, kImportProgressEvent, kProjectJobEvent, kSyncJobEvent, listenEvent } from './events';
import { IpcError } from './ipc';
import { projectImportIntoOpen, projectOpenStart } from './commands/project';
import { workspaceCommitOnce } from './commands/workspace';
import type {
  CommitResult,
  ImportIntoOpenResult,
  ImportProgressEvent,
  ProjectJobEvent,
  ProjectSource,
  ProjectSummary,
  SyncJobEvent,
} from './types';

/** What a job's event handler decides: keep waiting, or end the wait. */
export type JobStep<R> = undefined | { done: R } | { fail: unknown };

/**
 * Subscribes before starting, buffers events until the job id is known, replays them, follows
 * only that job and unsubscribes at its final event or when the start fails.
 */
export async function startThenWait<E, R>(
  eventName: string,
  start: () => Promise<string>,
  onEvent: (event: E) => JobStep<R>,
): Promise<{ jobId: string; result: R }> {
  let jobId: string | null = null;
  const buffer: unknown[] = [];
  let settle: ((step: { done: R } | { fail: unknown }) => void) | null = null;
  let outcome: { done: R } | { fail: unknown } | null = null;

  const handle = (payload: unknown) => {
    if (outcome || !isJobEvent(payload) || payload.jobId !== jobId) return;
    const step = onEvent(payload as E);
    if (step) {
      outcome = step;
      settle?.(step);
    }
  };

  const unlisten = await listenEvent<unknown>(eventName, (payload) => {
    if (jobId === null) buffer.push(payload);
    else handle(payload);
  });
  try {
    jobId = await start();
    for (const payload of buffer.splice(0)) handle(payload);
    const final =
      outcome ?? (await new Promise<{ done: R } | { fail: unknown }>((resolve) => (settle = resolve)));
    if ('fail' in final) throw final.fail;
    return { jobId, result: final.done };
  } finally {
    unlisten();
  }
}

export const kNoLongerOpensMessage = 'that folder no longer opens as a project on its own';
export const kOpeningCancelledMessage = 'opening was cancelled';

/** Opens a folder that is known to be a project and answers its summary. */
export async function openFolderAndWait(path: string): Promise<ProjectSummary> {
  const { result } = await startThenWait<ProjectJobEvent, ProjectSummary>(
    kProjectJobEvent,
    () => projectOpenStart(path),
    (event) => {
      switch (event.type) {
        case 'openCompleted':
          return event.result.kind === 'alreadyOpen'
            ? { done: event.result.summary }
            : { fail: new Error(kNoLongerOpensMessage) };
        case 'failed':
          return { fail: new Error(event.error.message) };
        case 'cancelled':
          return { fail: new Error(kOpeningCancelledMessage) };
        default:
          return undefined;
      }
    },
  );
  return result;
}

const kSyncFinalTypes = new Set(['completed', 'cancelled', 'failed', 'pushed', 'refreshed']);

export async function runSyncJob(
  start: () => Promise<string>,
  onEvent: (event: SyncJobEvent) => void,
): Promise<{ jobId: string; final: SyncJobEvent }> {
  const { jobId, result } = await startThenWait<SyncJobEvent, SyncJobEvent>(kSyncJobEvent, start, (event) => {
    onEvent(event);
    return kSyncFinalTypes.has(event.type) ? { done: event } : undefined;
  });
  return { jobId, final: result };
}

/** The caller chooses the job id (a fresh random UUID). */
export async function importIntoOpenProject(
  request: ProjectSource,
  jobId: string,
  onProgress: (event: ImportProgressEvent) => void,
): Promise<ImportIntoOpenResult> {
  const unlisten = await listenEvent<unknown>(kImportProgressEvent, (payload) => {
    if (isJobEvent(payload) && payload.jobId === jobId) onProgress(payload as unknown as ImportProgressEvent);
  });
  try {
    return await projectImportIntoOpen(request, jobId);
  } finally {
    unlisten();
  }
}

export const kSyncInProgressCode = 'sync.in_progress';
export const kCommitRetryDeadlineMs = 600000;
export const kCommitRetryDelayMs = 1000;

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** Commits, retrying every second for up to ten minutes while a sync holds the project. */
export async function commitWorkspace(): Promise<CommitResult> {
  const deadline = Date.now() + kCommitRetryDeadlineMs;
  for (;;) {
    try {
      return await workspaceCommitOnce();
    } catch (failure) {
      if (!(failure instanceof IpcError && failure.code === kSyncInProgressCode) || Date.now() >= deadline) {
        throw failure;
      }
      await sleep(kCommitRetryDelayMs);
    }
  }
}
