// Who else is on which image, from the presence records and the image's lease holder.
import { useMemo } from 'preact/hooks';
import type { Lease, PresenceRecord, UserIdentity } from '../../bridge/types';

export const kHeartbeatIntervalMs = 30000;
export const kPresenceListIntervalMs = 10000;
export const kPresenceMaxAgeMs = 90000;

export type OthersByImage = Map<string, PresenceRecord[]>;

/** A record whose heartbeat does not parse, or is too old, no longer counts. */
export function isLive(record: PresenceRecord, now: number): boolean {
  const at = Date.parse(record.lastHeartbeat);
  return !Number.isNaN(at) && now - at <= kPresenceMaxAgeMs;
}

/** What a failed list keeps of the previous one. */
export const keepLive = (records: PresenceRecord[], now: number) =>
  records.filter((record) => {
    const at = Date.parse(record.lastHeartbeat);
    return Number.isNaN(at) || now - at <= kPresenceMaxAgeMs;
  });

/** Other devices' entries by the image they are on, each group sorted by name; empty without an identity. */
export function othersByImage(
  records: readonly PresenceRecord[],
  identity: UserIdentity | null,
  now: number,
  locale?: string,
): OthersByImage {
  const map: OthersByImage = new Map();
  if (!identity) return map;
  const latest = new Map<string, PresenceRecord>();
  for (const record of records) {
    if (!record.activeImageId || record.deviceId === identity.deviceId || !isLive(record, now)) continue;
    const key = `${record.userId}\u0000${record.activeImageId}`;
    const kept = latest.get(key);
    if (!kept || record.lastHeartbeat > kept.lastHeartbeat) latest.set(key, record);
  }
  for (const record of latest.values()) {
    const group = map.get(record.activeImageId!) ?? [];
    group.push(record);
    map.set(record.activeImageId!, group);
  }
  for (const group of map.values()) group.sort((a, b) => a.displayName.localeCompare(b.displayName, locale));
  return map;
}

/** One display name per other user, sorted; the lease holder's name wins for its user. */
export function namesOnImage(
  group: readonly PresenceRecord[] | undefined,
  holder: Lease | null | undefined,
  identity: UserIdentity | null,
  locale?: string,
): string[] {
  if (!identity) return [];
  const names = new Map<string, string>();
  for (const entry of group ?? []) if (entry.deviceId !== identity.deviceId) names.set(entry.userId, entry.displayName);
  if (holder && holder.deviceId !== identity.deviceId) names.set(holder.userId, holder.displayName);
  return [...names.values()].sort((a, b) => a.localeCompare(b, locale));
}

/** "A", "A and B", "A, B and C". */
export function joinWithAnd(names: readonly string[]): string {
  if (names.length <= 1) return names[0] ?? '';
  return `${names.slice(0, -1).join(', ')} and ${names[names.length - 1]}`;
}

export function bannerText(names: readonly string[]): string | null {
  if (names.length === 0) return null;
  const verb = names.length === 1 ? ' is' : ' are';
  return `${joinWithAnd(names)}${verb} working on this image right now. Your changes may conflict.`;
}

export function arrivalText(names: readonly string[], cameToNewImage: boolean): string {
  const verb = names.length === 1 ? ' is' : ' are';
  const tail = cameToNewImage
    ? ' already working on this image — your changes may conflict.'
    : ' now working on this image too — your changes may conflict.';
  return `${names.join(', ')}${verb}${tail}`;
}

export interface ArrivalMemory {
  lastAnnounced: string | null;
  lastSeen: string | null;
}

/**
 * Decides the message on arriving at an image: null for none. Updates the memory, so coming
 * back through images nobody else works on brings no second message.
 */
export function arrivalMessage(memory: ArrivalMemory, imageOnScreen: string | null, names: readonly string[]): string | null {
  if (!imageOnScreen) {
    memory.lastAnnounced = null;
    memory.lastSeen = null;
    return null;
  }
  const changed = imageOnScreen !== memory.lastSeen;
  memory.lastSeen = imageOnScreen;
  if (names.length === 0 || imageOnScreen === memory.lastAnnounced) return null;
  memory.lastAnnounced = imageOnScreen;
  return arrivalText(names, changed);
}

/** The filmstrip's mark: the first viewer's initial (or "?") and "+n" for the rest. */
export function viewerMark(names: readonly string[]): { initial: string; more: string | null } | null {
  if (names.length === 0) return null;
  const first = [...names[0]!.trim()][0];
  return { initial: first ? first.toLocaleUpperCase() : '?', more: names.length > 1 ? `+${names.length - 1}` : null };
}

export const viewedBySuffix = (names: readonly string[]) =>
  names.length === 0 ? '' : `, being viewed by ${names.join(', ')}`;

/** The map of the shell's presence list, worked out again when the list or the identity changes. */
export function useOthersByImage(presence: readonly PresenceRecord[], identity: UserIdentity | null): Map<string, string[]> {
  return useMemo(() => {
    const names = new Map<string, string[]>();
    for (const [imageId, group] of othersByImage(presence, identity, Date.now())) {
      names.set(imageId, namesOnImage(group, null, identity));
    }
    return names;
  }, [presence, identity]);
}
