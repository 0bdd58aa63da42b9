// The storage panel's rules: what it lists, what it ticks, and the lines it writes.
import { formatSize } from '../../ui';

export interface StorageItem {
  id: string;
  category: string;
  label: string;
  detail?: string;
  bytes: number;
  risk: 'safe' | 'confirm';
  reclaimable: boolean;
  blockedReason?: string;
}

export interface StorageVolume {
  label: string;
  freeBytes: number;
  totalBytes: number;
}

export interface StorageReport {
  items: StorageItem[];
  reclaimableSafeBytes: number;
  totalBytes: number;
  volumes: StorageVolume[];
}

export type CleanupStatus = 'running' | 'cleaned' | 'skipped' | 'failed';

export interface CleanupItemResult {
  id: string;
  status: CleanupStatus;
  freedBytes: number;
  reason?: string;
}

export interface CleanupResult {
  freedBytes: number;
  items: CleanupItemResult[];
}

export interface StorageJobEvent {
  jobId: string;
  itemId: string;
  index: number;
  total: number;
  status: CleanupStatus;
  freedBytes: number;
}

const kBytesPerGib = 1073741824;

export const safeItems = (report: StorageReport | null) => report?.items.filter((i) => i.risk === 'safe') ?? [];
export const confirmItems = (report: StorageReport | null) => report?.items.filter((i) => i.risk === 'confirm') ?? [];

/** After each load: exactly the safe items that can be removed now. */
export const initialSelection = (report: StorageReport) =>
  safeItems(report)
    .filter((i) => i.reclaimable)
    .map((i) => i.id);

export function selectedBytes(report: StorageReport | null, selection: string[]): number {
  return safeItems(report)
    .filter((i) => selection.includes(i.id))
    .reduce((sum, i) => sum + i.bytes, 0);
}

export function toggled(selection: string[], id: string): string[] {
  return selection.includes(id) ? selection.filter((s) => s !== id) : [...selection, id];
}

export function lowVolumes(report: StorageReport | null, lowDiskWarningGb: number): StorageVolume[] {
  if (!report || !(lowDiskWarningGb > 0)) return [];
  return report.volumes.filter((v) => v.freeBytes < lowDiskWarningGb * kBytesPerGib);
}

export function volumeLine(volume: StorageVolume): string {
  return `${volume.label}: ${formatSize(volume.freeBytes)} free of ${formatSize(volume.totalBytes)}`;
}

export function lowDiskWarning(low: StorageVolume[], reclaimableSafeBytes: number): string {
  const labels = low.map((v) => v.label.toLowerCase()).join(' and ');
  const free = low.map((v) => formatSize(v.freeBytes)).join(' / ');
  let text = `Low disk space on ${labels}: ${free} free.`;
  if (reclaimableSafeBytes > 0) text += ` Cleaning up below can free up to ${formatSize(reclaimableSafeBytes)}.`;
  return text;
}

/** "storage-", the time in base 36, "-", up to eight base-36 characters of a random fraction. */
export function newStorageJobId(now = Date.now(), random = Math.random()): string {
  return `storage-${now.toString(36)}-${random.toString(36).slice(2, 10)}`;
}

export function progressLine(event: StorageJobEvent, labels: Map<string, string>): string {
  return `${labels.get(event.itemId) ?? 'Cleaning'} (${event.index + 1} of ${event.total})`;
}

/**
 * `noted` holds the labels of the report the cleanup started from: a blocked item measures 0 and
 * leaves the reloaded report, and its line must still name it, not show its id.
 */
export function resultLines(
  result: CleanupResult,
  report: StorageReport | null,
  noted: Map<string, string> = new Map(),
): string[] {
  const lines = [result.freedBytes > 0 ? `Freed ${formatSize(result.freedBytes)}.` : 'Nothing was freed.'];
  for (const item of result.items) {
    if (item.status !== 'failed' && item.status !== 'skipped') continue;
    const label = report?.items.find((i) => i.id === item.id)?.label ?? noted.get(item.id) ?? item.id;
    const head = item.status === 'failed' ? 'Could not clean' : 'Skipped';
    lines.push(`${head} ${label}${item.reason ? `: ${item.reason}` : '.'}`);
  }
  return lines;
}
