// How one change event reads in the activity panel.
import type { ChangeEvent, PresenceRecord, UserIdentity } from '../../bridge/types';

export const kActivityLimit = 25;
export const kActivityRefreshMs = 10000;

const kKindLabels: Record<string, string> = {
  'annotation.created': 'Created an annotation',
  'annotation.updated': 'Updated an annotation',
  'annotation.deleted': 'Deleted an annotation',
  'annotation.mask_painted': 'Painted a mask',
  'annotation.mask_moved': 'Moved a mask',
  'image.workflow_status_updated': 'Changed review status',
  'image.qc_tags_updated': 'Changed QC tags',
};

export const kindLabel = (kind: string) => kKindLabels[kind] ?? kind;

export function actorName(
  event: ChangeEvent,
  identity: Pick<UserIdentity, 'userId' | 'displayName'> | null,
  presence: readonly Pick<PresenceRecord, 'userId' | 'displayName'>[],
): string {
  const own = event.actorDisplayName?.trim();
  if (own) return own;
  if (identity && event.userId === identity.userId) {
    const mine = identity.displayName.trim();
    if (mine) return mine;
  }
  const present = presence.find((p) => p.userId === event.userId)?.displayName.trim();
  if (present) return present;
  return `Contributor (${event.userId.slice(-4)})`;
}

export function avatarLetters(name: string): string {
  return name
    .split(/\s+/)
    .filter(Boolean)
    .slice(0, 2)
    .map((word) => [...word][0] ?? '')
    .join('')
    .toUpperCase();
}

/** needsChanges reads "needs changes". */
const words = (status: string) => status.replace(/([a-z])([A-Z])/g, '$1 $2').toLowerCase();

export function changeLine(event: ChangeEvent): string | null {
  if (event.kind === 'image.workflow_status_updated') {
    const before = typeof event.before === 'string' ? words(event.before) : null;
    const after = typeof event.after === 'string' ? words(event.after) : null;
    if (before !== null && after !== null) return `${before} → ${after}`;
    return after;
  }
  if (event.kind === 'image.qc_tags_updated') {
    return Array.isArray(event.before) && Array.isArray(event.after)
      ? `${event.before.length} → ${event.after.length} tags`
      : null;
  }
  return event.annotationId ? `Annotation ${event.annotationId.slice(-6)}` : null;
}

export function machineLine(event: ChangeEvent): string {
  const device = `Device ${event.deviceId.slice(-4)}`;
  return event.systemInfo ? `${event.systemInfo} · ${device}` : device;
}
