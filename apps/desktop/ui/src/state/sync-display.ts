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

export type SyncModeName = 'direct' | 'mirrored' | 'offline';

export interface SyncBadge {
  label: string;
  tone: 'warning' | 'neutral' | 'muted' | 'accent';
  icon: 'cloudOff' | 'cloud' | 'sync';
}

export function syncBadge(state: SyncDisplayState, mode: SyncModeName): SyncBadge {
  if (state.kind === 'offline') return { label: 'Offline', tone: 'warning', icon: 'cloudOff' };
  switch (mode) {
    case 'direct':
      return { label: 'Shared folder', tone: 'neutral', icon: 'cloud' };
    case 'offline':
      return { label: 'Working offline', tone: 'muted', icon: 'cloudOff' };
    default:
      return { label: 'Local copy', tone: 'accent', icon: state.kind === 'syncing' ? 'sync' : 'cloud' };
  }
}

const count = (n: number, locale?: string) => n.toLocaleString(locale);

export function syncStatusText(state: SyncDisplayState, locale?: string): string {
  switch (state.kind) {
    case 'notMirrored':
      return 'Working directly in the dataset folder.';
    case 'checking':
      return 'Checking the shared folder…';
    case 'offline':
      return 'Offline — working on your local copy. Your changes are saved here and can be sent when the connection is back.';
    case 'workingOffline':
      if (state.unsent === 0) return 'Working offline on your local copy. Nothing is being sent or brought in.';
      if (state.unsent === 1) return 'Working offline. 1 saved change is waiting on this computer.';
      return `Working offline. ${count(state.unsent, locale)} saved changes are waiting on this computer.`;
    case 'upToDate':
      return 'Everything is shared.';
    case 'hasLocalChanges':
      return state.unsent === 1
        ? '1 saved change is only on this computer.'
        : `${count(state.unsent, locale)} saved changes are only on this computer.`;
    case 'syncing':
      return state.action === 'push' ? 'Sending your changes…' : 'Bringing in changes…';
    case 'blockedByConflicts':
      return state.count === 1
        ? '1 image needs you to choose which version to keep before sending.'
        : `${count(state.count, locale)} images need you to choose which version to keep before sending.`;
    case 'failed':
      return state.message;
  }
}

export const kShareUnreachableReason = 'The shared folder cannot be reached right now.';
export const kConflictsFirstReason = 'Choose which version to keep first.';

function refusedReason(state: SyncDisplayState, action: 'send' | 'bringIn'): string {
  switch (state.kind) {
    case 'offline':
      return kShareUnreachableReason;
    case 'workingOffline':
      return 'This project is set to work offline. Switch it to Local copy in Settings first.';
    case 'syncing':
      return 'A sync is already running.';
    case 'checking':
      return 'Still checking the shared folder.';
    case 'upToDate':
      return action === 'send' ? 'There is nothing new to send.' : 'Not available right now.';
    case 'blockedByConflicts':
      return action === 'send' ? kConflictsFirstReason : 'Not available right now.';
    default:
      return 'Not available right now.';
  }
}

/** Why "Send my changes" is refused, or null while it is allowed. */
export function sendBlockReason(state: SyncDisplayState): string | null {
  return state.kind === 'hasLocalChanges' || state.kind === 'failed' ? null : refusedReason(state, 'send');
}

/** Why "Bring in changes" is refused, or null while it is allowed. */
export function bringInBlockReason(state: SyncDisplayState): string | null {
  const allowed = ['upToDate', 'hasLocalChanges', 'failed', 'blockedByConflicts'].includes(state.kind);
  return allowed ? null : refusedReason(state, 'bringIn');
}

export type RecoveryAction = 'retry' | 'workOffline' | 'showDetails';

export function recoveryActions(state: SyncDisplayState, mode: SyncModeName): RecoveryAction[] {
  if (state.kind !== 'failed' && state.kind !== 'offline') return [];
  const actions: RecoveryAction[] = ['retry'];
  if (mode === 'mirrored') actions.push('workOffline');
  if (state.kind === 'failed' && state.correlationId) actions.push('showDetails');
  return actions;
}

export const kRecoveryLabels: Record<RecoveryAction, string> = {
  retry: 'Try again',
  workOffline: 'Work offline',
  showDetails: 'Show details',
};

/** The state a transfer that changed nothing goes back to. */
export function backByUnsent(unsent: number): SyncDisplayState {
  return unsent > 0 ? { kind: 'hasLocalChanges', unsent } : { kind: 'upToDate' };
}

export interface AutoTransferInputs {
  remoteRoot: string | null | undefined;
  mode: SyncModeName;
  state: SyncDisplayState;
  transferRunning: boolean;
  conflictCount: number;
}

/** Why the automatic bring-in and the dashboard refresh may not transfer now, or null. */
export function autoTransferBlockReason(inputs: AutoTransferInputs): string | null {
  if (!inputs.remoteRoot) return 'this project is not a local copy';
  if (inputs.mode === 'offline') return 'this project is set to work offline';
  if (inputs.state.kind === 'offline' || inputs.state.kind === 'checking') return 'the shared folder is not answering';
  if (inputs.transferRunning || inputs.state.kind === 'syncing') return 'a transfer is already running';
  if (inputs.conflictCount > 0) return 'conflicts are waiting to be resolved';
  return null;
}

/** Only a ready folder is the open local copy's shared folder; an emptied mount point is not. */
export const reachableFromLiveness = (state: string | undefined): boolean => state === 'ready';

export function waitingToSendText(unsent: number, locale?: string): string {
  if (unsent <= 0) return 'Nothing';
  return unsent === 1 ? '1 image' : `${count(unsent, locale)} images`;
}
