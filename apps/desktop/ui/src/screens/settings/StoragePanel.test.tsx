import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { deferred, FakeTransport, flush } from '../../bridge/fake-transport';
import { StoragePanel } from './StoragePanel';
import type { CleanupResult, StorageReport } from './storage-rules';

let host: HTMLElement;
let fake: FakeTransport;
let saved: number[];

const gib = 1073741824;
const firstReport: StorageReport = {
  items: [
    { id: 'assetCache', category: 'assetCache', label: 'Thumbnail and tile cache', detail: 'Regenerated.', bytes: 3000, risk: 'safe', reclaimable: true },
    {
      id: 'partialDownloads',
      category: 'partialDownloads',
      label: 'Interrupted downloads',
      detail: 'Leftovers.',
      bytes: 10,
      risk: 'safe',
      reclaimable: false,
      blockedReason: 'A download is running. Try again when it finishes.',
    },
    { id: 'logs', category: 'logs', label: 'Application logs', detail: 'Keeps the newest.', bytes: 66, risk: 'safe', reclaimable: true },
    { id: 'mirror:prj_1', category: 'mirror', label: 'Local copy: birds', detail: 'Not the share.', bytes: 5000, risk: 'confirm', reclaimable: true },
  ],
  reclaimableSafeBytes: 3066,
  totalBytes: 8076,
  volumes: [{ label: 'This computer', freeBytes: 40 * gib, totalBytes: 100 * gib }],
};

const settle = () =>
  act(async () => {
    for (let i = 0; i < 5; i++) await flush();
  });
const boxes = () => [...host.querySelectorAll<HTMLInputElement>('.settings-storage-item input[type="checkbox"]')];
const buttonOf = (text: string) =>
  [...host.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent?.trim() === text);
const textOf = (selector: string) => host.querySelector(selector)?.textContent ?? null;

async function mount(lowDiskWarningGb = 0) {
  await act(() => {
    render(<StoragePanel lowDiskWarningGb={lowDiskWarningGb} onSaveLowDiskWarningGb={(v) => saved.push(v)} />, host);
  });
  await settle();
}

beforeEach(() => {
  host = document.createElement('div');
  document.body.appendChild(host);
  saved = [];
  fake = new FakeTransport().install();
  fake.on('storage_summary', () => firstReport);
});

afterEach(() => {
  render(null, host);
  host.remove();
});

describe('the storage panel', () => {
  it('ticks the reclaimable safe rows and shows a blocked row with its reason', async () => {
    await mount();
    expect(boxes().map((b) => [b.checked, b.disabled])).toEqual([
      [true, false],
      [false, true],
      [true, false],
    ]);
    expect(host.textContent).toContain('A download is running. Try again when it finishes.');
    expect(buttonOf('Clean up 3.0 KB')?.disabled).toBe(false);
    expect(textOf('.settings-storage-volume')).toBe('This computer: 40 GB free of 100 GB');
    expect(host.querySelector('.settings-storage-warning')).toBeNull();
  });

  it('runs a cleanup with progress from its own events only, then reloads with a fresh selection', async () => {
    await mount();
    await act(() => boxes()[2]!.click()); // untick the logs
    expect(buttonOf('Clean up 2.9 KB')).toBeTruthy();
    const answer = deferred<CleanupResult>();
    fake.on('storage_cleanup', () => answer.promise);
    await act(() => buttonOf('Clean up 2.9 KB')!.click());
    await settle();
    const call = fake.callsOf('storage_cleanup')[0]!;
    expect(call.args.itemIds).toEqual(['assetCache']);
    const jobId = call.args.jobId as string;
    expect(jobId).toMatch(/^storage-[0-9a-z]+-[0-9a-z]{1,8}$/);
    expect(boxes().every((b) => b.disabled)).toBe(true);

    fake.emit('storage-job', { jobId: 'storage-other', itemId: 'logs', index: 4, total: 9, status: 'running', freedBytes: 0 });
    await settle();
    expect(textOf('.settings-storage-progress')).toBeNull();
    fake.emit('storage-job', { jobId, itemId: 'assetCache', index: 0, total: 1, status: 'running', freedBytes: 0 });
    await settle();
    expect(textOf('.settings-storage-progress')).toBe('Thumbnail and tile cache (1 of 1)');

    fake.on('storage_summary', () => ({ ...firstReport, items: firstReport.items.slice(1) }));
    answer.resolve({
      freedBytes: 3000,
      items: [{ id: 'assetCache', status: 'cleaned', freedBytes: 3000 }],
    });
    await settle();
    expect(textOf('.settings-storage-progress')).toBeNull();
    expect(textOf('.settings-storage-result')).toBe('Freed 2.9 KB.');
    expect(fake.callsOf('storage_summary')).toHaveLength(2);
    // The logs are ticked again after the reload.
    expect(boxes().map((b) => b.checked)).toEqual([false, true]);
  });

  it('names a skipped item by its label after the reloaded summary dropped its row', async () => {
    await mount();
    fake.on('storage_cleanup', () => {
      // What the reload will answer: the held category measures nothing now, so it has no row.
      fake.on('storage_summary', () => ({ ...firstReport, items: firstReport.items.slice(3) }));
      return {
        freedBytes: 66,
        items: [
          { id: 'assetCache', status: 'skipped', freedBytes: 0, reason: 'A download is running. Try again when it finishes.' },
          { id: 'logs', status: 'cleaned', freedBytes: 66 },
        ],
      };
    });
    await act(() => buttonOf('Clean up 3.0 KB')!.click());
    await settle();
    expect(fake.callsOf('storage_summary')).toHaveLength(2);
    expect(host.querySelector('.settings-storage-item[data-item-id="assetCache"]')).toBeNull();
    expect([...host.querySelectorAll('.settings-storage-result p')].map((p) => p.textContent)).toEqual([
      'Freed 66 B.',
      'Skipped Thumbnail and tile cache: A download is running. Try again when it finishes.',
    ]);
  });

  it('confirms each larger download, and keeps it on "Keep it"', async () => {
    await mount();
    fake.on('storage_cleanup', () => ({
      freedBytes: 0,
      items: [{ id: 'mirror:prj_1', status: 'skipped', freedBytes: 0, reason: 'Close this project to remove its copy.' }],
    }));
    await act(() => buttonOf('Remove')!.click());
    expect(textOf('.settings-mirror-confirm .settings-storage-name')).toBe('Remove Local copy: birds?');
    await act(() => buttonOf('Keep it')!.click());
    expect(host.querySelector('.settings-mirror-confirm')).toBeNull();
    expect(fake.callsOf('storage_cleanup')).toHaveLength(0);
    await act(() => buttonOf('Remove')!.click());
    await act(() => buttonOf('Remove')!.click());
    await settle();
    expect(fake.callsOf('storage_cleanup')[0]!.args.itemIds).toEqual(['mirror:prj_1']);
    expect(textOf('.settings-storage-result')).toBe(
      'Nothing was freed.Skipped Local copy: birds: Close this project to remove its copy.',
    );
  });

  it('warns about a low disk and saves the limit', async () => {
    await mount(50);
    expect(textOf('.settings-storage-warning')).toBe(
      'Low disk space on this computer: 40 GB free. Cleaning up below can free up to 3.0 KB.',
    );
    expect(host.querySelector('.settings-storage-volume .kvo-tone-warning')).toBeTruthy();
    const field = host.querySelector<HTMLInputElement>('input[aria-label="Warn when free space is below (GB)"]')!;
    await act(() => {
      field.value = '12';
      field.dispatchEvent(new Event('input'));
    });
    await act(() => {
      field.value = '';
      field.dispatchEvent(new Event('input'));
    });
    expect(saved).toEqual([12, 0]);
  });

  it('keeps a failed summary or cleanup as its message', async () => {
    fake.on('storage_summary', () => {
      throw { code: 'storage.scan_failed', message: 'the scan stopped', correlationId: 'c' };
    });
    await mount();
    expect(textOf('.settings-mirror-error')).toBe('the scan stopped');
    expect(host.textContent).not.toContain('Calculating…');
  });
});
