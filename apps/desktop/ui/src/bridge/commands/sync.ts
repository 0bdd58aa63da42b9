// Shared-folder sync, local copies, presence, leases and the change-activity list.
import { callCommand } from '../ipc';
import type {
  ChangeEvent,
  Lease,
  MirrorLink,
  MirrorStorageSummary,
  PresenceRecord,
  RemoteLiveness,
  RemotePreflight,
  SyncStatus,
} from '../types';

export const syncProbeRemote = (remoteRoot: string) =>
  callCommand<RemotePreflight>('sync_probe_remote', { remoteRoot });
export const syncProbeLiveness = (remoteRoot: string) =>
  callCommand<RemoteLiveness>('sync_probe_liveness', { remoteRoot });
export const syncPullStart = (remoteRoot: string) => callCommand<string>('sync_pull_start', { remoteRoot });
export const syncPullRefresh = () => callCommand<string>('sync_pull_refresh');
export const syncPush = () => callCommand<string>('sync_push');
export const syncStatus = () => callCommand<SyncStatus>('sync_status');
export const syncJobCancel = (jobId: string) => callCommand<void>('sync_job_cancel', { jobId });
export const syncSetMode = (mode: 'mirrored' | 'offline') => callCommand<string>('sync_set_mode', { mode });
export const syncDemoteToDirect = () => callCommand<{ remoteRoot: string }>('sync_demote_to_direct');
export const mirrorList = () => callCommand<MirrorLink[]>('mirror_list');
export const mirrorStorageSummary = () => callCommand<MirrorStorageSummary>('mirror_storage_summary');
export const mirrorDelete = (projectId: string) => callCommand<unknown>('mirror_delete', { projectId });
export const presenceHeartbeat = (activeImageId: string | null) =>
  callCommand<void>('presence_heartbeat', { activeImageId });
export const presenceList = () => callCommand<PresenceRecord[]>('presence_list');
export const presenceClear = () => callCommand<void>('presence_clear');
export const leaseCurrentHolder = (imageId: string) => callCommand<Lease | null>('lease_current_holder', { imageId });
/** Both arguments travel as an explicit null when absent. */
export const auditListEvents = (imageId?: string | null, limit?: number | null) =>
  callCommand<ChangeEvent[]>('audit_list_events', { imageId: imageId ?? null, limit: limit ?? null });
