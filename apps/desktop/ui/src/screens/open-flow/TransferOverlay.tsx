// The start screen's download, shown in the shared transfer window.
import { TransferWindow } from '../sync/TransferWindow';
import type { TransferState } from '../sync/transfer';
import type { PullPhase } from './model';
import '../sync/sync.css';

export interface TransferOverlayProps {
  folder: string;
  phase: PullPhase;
  jobId: string | undefined;
  /** When the transfer started (ms since the epoch), for its speed. */
  startedAt: number;
  onStop: () => void;
  onResume: () => void;
  onNotNow: () => void;
}

export function pullTransferState(
  phase: PullPhase,
  jobId: string | undefined,
  startedAt: number,
): Exclude<TransferState, { kind: 'idle' }> {
  const jobIdOrNull = jobId ?? null;
  switch (phase.kind) {
    case 'planning':
      return { kind: 'running', transfer: 'pull', jobId: jobIdOrNull, phase: 'planning', filesDone: 0, filesTotal: 0, bytesCopied: 0, startedAt } as const;
    case 'copying':
      return {
        kind: 'running',
        transfer: 'pull',
        jobId: jobIdOrNull,
        phase: 'copying',
        filesDone: phase.filesDone,
        filesTotal: phase.filesTotal,
        bytesCopied: phase.bytesCopied,
        ...(phase.currentPath !== undefined ? { currentPath: phase.currentPath } : {}),
        startedAt,
      } as const;
    case 'cancelling':
      return { kind: 'cancelling', transfer: 'pull', jobId: jobIdOrNull } as const;
    case 'cancelled':
      return { kind: 'cancelled', transfer: 'pull', filesDone: phase.filesDone, filesTotal: phase.filesTotal } as const;
  }
}

export function TransferOverlay({ folder, phase, jobId, startedAt, onStop, onResume, onNotNow }: TransferOverlayProps) {
  return (
    <TransferWindow
      state={pullTransferState(phase, jobId, startedAt)}
      folder={folder}
      onStop={onStop}
      onResume={onResume}
      onClose={onNotNow}
    />
  );
}
