import { describe, expect, it } from 'vitest';
import { formatSize } from '../../ui';
import {
  initialSelection,
  lowDiskWarning,
  lowVolumes,
  newStorageJobId,
  progressLine,
  resultLines,
  selectedBytes,
  type StorageItem,
  type StorageReport,
} from './storage-rules';

const item = (id: string, over: Partial<StorageItem> = {}): StorageItem => ({
  id,
  category: id,
  label: `Label ${id}`,
  detail: 'detail',
  bytes: 100,
  risk: 'safe',
  reclaimable: true,
  ...over,
});

const report = (items: StorageItem[], volumes: StorageReport['volumes'] = []): StorageReport => ({
  items,
  reclaimableSafeBytes: items.filter((i) => i.risk === 'safe' && i.reclaimable).reduce((s, i) => s + i.bytes, 0),
  totalBytes: items.reduce((s, i) => s + i.bytes, 0),
  volumes,
});

describe('formatSize', () => {
  it.each([
    [0, '0 B'],
    [512, '512 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [10239, '10.0 KB'],
    [10240, '10 KB'],
    [1048575, '1024 KB'],
    [1048576, '1.0 MB'],
    [5 * 1073741824, '5.0 GB'],
    [1099511627776, '1.0 TB'],
    [2048 * 1099511627776, '2048 TB'],
  ])('%d bytes show as %s', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });
});

describe('the selection', () => {
  it('holds the safe items that can be removed now, in report order', () => {
    const r = report([
      item('logs'),
      item('partialDownloads', { reclaimable: false, blockedReason: 'A download is running.' }),
      item('model:sam', { risk: 'confirm' }),
      item('assetCache', { bytes: 3000 }),
    ]);
    expect(initialSelection(r)).toEqual(['logs', 'assetCache']);
    expect(selectedBytes(r, initialSelection(r))).toBe(3100);
    expect(selectedBytes(r, ['model:sam'])).toBe(0);
    expect(selectedBytes(r, [])).toBe(0);
  });
});

describe('the low-disk warning', () => {
  const gib = 1073741824;
  const volumes = [
    { label: 'This computer', freeBytes: 40 * gib, totalBytes: 100 * gib },
    { label: 'Local copies folder', freeBytes: 60 * gib, totalBytes: 100 * gib },
  ];
  it('names only the volumes below the limit, and never with the limit at 0', () => {
    const r = report([item('logs')], volumes);
    expect(lowVolumes(r, 0)).toEqual([]);
    expect(lowVolumes(r, 40).map((v) => v.label)).toEqual([]);
    expect(lowVolumes(r, 50).map((v) => v.label)).toEqual(['This computer']);
    expect(lowDiskWarning(lowVolumes(r, 50), 0)).toBe('Low disk space on this computer: 40 GB free.');
    expect(lowDiskWarning(lowVolumes(r, 4096), 1536)).toBe(
      'Low disk space on this computer and local copies folder: 40 GB / 60 GB free. Cleaning up below can free up to 1.5 KB.',
    );
  });
});

describe('the job', () => {
  it('makes its id from the time and a random fraction', () => {
    expect(newStorageJobId(36 ** 3, 0.5)).toBe('storage-1000-i');
    expect(newStorageJobId()).toMatch(/^storage-[0-9a-z]+-[0-9a-z]{1,8}$/);
  });
  it('tells progress by label, or "Cleaning" for an id it does not know', () => {
    const labels = new Map([['logs', 'Application logs']]);
    const event = { jobId: 'j', itemId: 'logs', index: 0, total: 3, status: 'running' as const, freedBytes: 0 };
    expect(progressLine(event, labels)).toBe('Application logs (1 of 3)');
    expect(progressLine({ ...event, itemId: 'x', index: 2 }, labels)).toBe('Cleaning (3 of 3)');
  });
  it('writes one line for the bytes and one for each item left', () => {
    const r = report([item('logs'), item('mirror:prj_1', { label: 'Local copy: birds', risk: 'confirm' })]);
    expect(
      resultLines(
        {
          freedBytes: 0,
          items: [
            { id: 'logs', status: 'skipped', freedBytes: 0 },
            { id: 'mirror:prj_1', status: 'failed', freedBytes: 0, reason: 'outside Kestrova storage' },
            { id: 'gone', status: 'skipped', freedBytes: 0, reason: 'Unknown storage category.' },
            { id: 'assetCache', status: 'cleaned', freedBytes: 0 },
          ],
        },
        r,
      ),
    ).toEqual([
      'Nothing was freed.',
      'Skipped Label logs.',
      'Could not clean Local copy: birds: outside Kestrova storage',
      'Skipped gone: Unknown storage category.',
    ]);
    expect(resultLines({ freedBytes: 1536, items: [] }, r)).toEqual(['Freed 1.5 KB.']);
  });

  it('names an item that left the reloaded report by the label it had when the cleanup started', () => {
    const blocked = { freedBytes: 0, items: [{ id: 'partialDownloads', status: 'skipped' as const, freedBytes: 0, reason: 'Busy.' }] };
    const noted = new Map([['partialDownloads', 'Interrupted downloads']]);
    expect(resultLines(blocked, report([]), noted)).toEqual(['Nothing was freed.', 'Skipped Interrupted downloads: Busy.']);
    // The current report's label wins; without either, the id stands.
    const renamed = report([item('partialDownloads', { label: 'Now' })]);
    expect(resultLines(blocked, renamed, noted)[1]).toBe('Skipped Now: Busy.');
    expect(resultLines(blocked, report([]))[1]).toBe('Skipped partialDownloads: Busy.');
  });
});
