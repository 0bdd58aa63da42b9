// The state of the one transfer window: a download, a send or a bring-in.
import { syncJobCancel } from '../../bridge/commands/sync';
import { runSyncJob } from '../../bridge/jobs';
import type { SyncJobEvent } from '../../bridge/types';
import { sizeText, speedText } from '../open-flow/model';

export { folderName } from '../open-flow/model';

export type TransferKind = 'pull' | 'push' | 'refresh';
export type TransferPhase = 'planning' | 'copying' | 'merging' | 'publishing' | 'copyingMasks';

export type TransferState =
  | { kind: 'idle' }
  | {
      kind: 'running';
      transfer: TransferKind;
      jobId: string | null;
      phase: TransferPhase;
      filesDone: number;
      filesTotal: number;
      bytesCopied: number;
      currentPath?: string;
      startedAt: number;
    }
  | { kind: 'cancelling'; transfer: TransferKind; jobId: string | null }
  | { kind: 'cancelled'; transfer: TransferKind; filesDone: number; filesTotal: number };

export const kIdleTransfer: TransferState = { kind: 'idle' };

const kPhases = new Set<string>(['planning', 'copying', 'merging', 'publishing', 'copyingMasks']);

export function startedTransfer(transfer: TransferKind, now: number): TransferState {
  return { kind: 'running', transfer, jobId: null, phase: 'planning', filesDone: 0, filesTotal: 0, bytesCopied: 0, startedAt: now };
}

export function transferReducer(state: TransferState, event: SyncJobEvent): TransferState {
  if (state.kind === 'idle' || state.kind === 'cancelled') return state;
  switch (event.type) {
    case 'planned':
      if (state.kind === 'cancelling') return state;
      return { ...state, jobId: event.jobId, phase: 'copying', filesTotal: event.filesTotal };
    case 'progress': {
      if (state.kind === 'cancelling') return state;
      const phase = kPhases.has(event.phase) ? (event.phase as TransferPhase) : state.phase;
      const next = { ...state, jobId: event.jobId, phase, filesDone: event.filesDone, filesTotal: event.filesTotal, bytesCopied: event.bytesCopied };
      if (event.currentPath !== undefined) next.currentPath = event.currentPath;
      return next;
    }
    case 'cancelled':
      return { kind: 'cancelled', transfer: state.transfer, filesDone: event.filesDone, filesTotal: event.filesTotal };
    default:
      return kIdleTransfer;
  }
}

export function transferTitle(transfer: TransferKind, folder?: string): string {
  if (transfer === 'push') return 'Sending your changes';
  if (transfer === 'refresh') return 'Bringing in changes';
  return folder ? `Copying ${folder} to this computer` : 'Copying to this computer';
}

export function transferPhaseText(state: TransferState, locale?: string): string {
  switch (state.kind) {
    case 'idle':
      return '';
    case 'cancelling':
      return 'Stopping…';
    case 'cancelled': {
      if (state.transfer === 'push') return 'Stopped. Nothing was sent, and your work is still saved on this computer.';
      if (state.transfer === 'refresh') return 'Stopped. Nothing was brought in, and your local copy is unchanged.';
      const done = state.filesDone.toLocaleString(locale);
      const total = state.filesTotal.toLocaleString(locale);
      return `Stopped after ${done} of ${total} files. Nothing was lost — resuming continues from where it stopped rather than starting again.`;
    }
    case 'running':
      switch (state.phase) {
        case 'planning':
          return state.transfer === 'pull' ? 'Working out what needs to be copied…' : 'Checking the shared folder…';
        case 'copying':
          return state.transfer === 'refresh' ? 'Copying new images…' : 'Copying files…';
        case 'merging':
          return 'Comparing your work with the shared folder…';
        case 'publishing':
          return state.transfer === 'push' ? 'Publishing to the shared folder…' : 'Updating your local copy…';
        case 'copyingMasks':
          return 'Copying masks…';
      }
  }
}

export function stopLabel(transfer: TransferKind): string {
  return transfer === 'pull' ? 'Stop copying' : transfer === 'push' ? 'Stop sending' : 'Stop';
}

/** Why the stop button is disabled, or null while a stop may be asked for. */
export function stopBlockReason(state: TransferState): string | null {
  if (state.kind === 'cancelling') return 'Already stopping.';
  if (state.kind !== 'running') return null;
  if (state.jobId === null) return 'Still starting.';
  if (state.phase === 'publishing' || state.phase === 'copyingMasks') {
    return state.transfer === 'push'
      ? 'The shared folder is already being written — stopping now would leave it half updated.'
      : 'Your local copy is already being written — stopping now would leave it half updated.';
  }
  return null;
}

export function transferCountText(state: TransferState, now: number, locale?: string): string | null {
  if (state.kind !== 'running' || !(state.filesTotal > 0)) return null;
  let text = `${state.filesDone.toLocaleString(locale)} of ${state.filesTotal.toLocaleString(locale)} files`;
  if (state.bytesCopied > 0) text += ` · ${sizeText(state.bytesCopied, locale)}`;
  const speed = speedText(state.bytesCopied, now - state.startedAt, locale);
  if (speed) text += ` · ${speed}`;
  return text;
}

/**
 * Runs sync jobs through the one transfer window. It outlives the open project, so a download
 * started after closing the project keeps its window.
 */
export class TransferRunner {
  private state: TransferState = kIdleTransfer;
  private publish: (state: TransferState | null) => void = () => {};

  get current(): TransferState {
    return this.state;
  }

  get busy(): boolean {
    return this.state.kind === 'running' || this.state.kind === 'cancelling';
  }

  private set(state: TransferState) {
    this.state = state;
    this.publish(state.kind === 'idle' ? null : state);
  }

  /** Answers the final event; a failed start leaves the window closed and throws. */
  async run(
    transfer: TransferKind,
    start: () => Promise<string>,
    publish: (state: TransferState | null) => void,
    now: () => number = Date.now,
  ): Promise<SyncJobEvent> {
    this.publish = publish;
    this.set(startedTransfer(transfer, now()));
    try {
      const { final } = await runSyncJob(
        async () => {
          const jobId = await start();
          if (this.state.kind === 'running' && this.state.jobId === null) this.set({ ...this.state, jobId });
          return jobId;
        },
        (event) => this.set(transferReducer(this.state, event)),
      );
      return final;
    } catch (error) {
      this.set(kIdleTransfer);
      throw error;
    }
  }

  cancel(): void {
    if (this.state.kind !== 'running' || this.state.jobId === null) return;
    const { jobId } = this.state;
    this.set({ kind: 'cancelling', transfer: this.state.transfer, jobId });
    syncJobCancel(jobId).catch(() => {});
  }

  dismiss(): void {
    this.set(kIdleTransfer);
  }
}

export const transferRunner = new TransferRunner();
