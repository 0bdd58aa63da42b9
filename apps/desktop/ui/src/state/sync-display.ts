// What the shared-folder status control shows.

export type SyncDisplayState =
  | { kind: 'notMirrored' }
  | { kind: 'checking' }
  | { kind: 'offline' }
  | { kind: 'workingOffline'; unsent: number }
  | { kind: 'upToDate' }
  | { kind: 'hasLocalChanges'; unsent: number }
  | { kind: 'syncing'; action: 'push' | 'refresh' }
  | { kind: 'blockedByConflicts'; count: number }
  | { kind: 'failed'; message: string; correlationId?: string };

export interface SyncInputs {
  remoteRoot: string | null | undefined;
  syncMode: string;
  /** null while the reachability probe has not answered. */
  reachable: boolean | null;
  conflictCount: number;
  unsentCount: number;
}

/** The state when no transfer is running. */
export function deriveSyncDisplay(inputs: SyncInputs): SyncDisplayState {
  if (!inputs.remoteRoot) return { kind: 'notMirrored' };
  if (inputs.syncMode === 'offline') return { kind: 'workingOffline', unsent: inputs.unsentCount };
  if (inputs.reachable === null) return { kind: 'checking' };
  if (!inputs.reachable) return { kind: 'offline' };
  if (inputs.conflictCount > 0) return { kind: 'blockedByConflicts', count: inputs.conflictCount };
  if (inputs.unsentCount > 0) return { kind: 'hasLocalChanges', unsent: inputs.unsentCount };
  return { kind: 'upToDate' };
}
