import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, FakeTransport } from '../../bridge/fake-transport';
import type { ExportPreflight } from '../../bridge/types';
import { setTransport } from '../../bridge/wire';
import { ShellContext, type ShellApi } from '../../shell/shell-context';
import { ExportDialog } from './ExportDialog';
import { kManifest, kPreflight } from './testing';
import { restartRequestIds } from './use-export';

let host: HTMLElement;
let fake: FakeTransport;
let shell: ShellApi;
let onClose: ReturnType<typeof vi.fn>;

const advance = (ms: number) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
const dialog = () => document.querySelector<HTMLElement>('[data-testid="export-dialog"]')!;
const text = () => dialog().textContent ?? '';
const button = (label: string) => {
  const found = [...dialog().querySelectorAll('button')].find((b) => b.textContent === label || b.getAttribute('aria-label') === label);
  if (!found) throw new Error(`no button "${label}"`);
  return found;
};
const click = async (label: string) => {
  act(() => button(label).click());
  // The answers of the calls it makes arrive.
  await advance(0);
};
const field = (label: string): HTMLInputElement => {
  const byAria = dialog().querySelector<HTMLInputElement>(`input[aria-label="${label}"]`);
  if (byAria) return byAria;
  const wrap = [...dialog().querySelectorAll('label')].find((l) => l.querySelector('span')?.textContent === label);
  const input = wrap?.querySelector('input');
  if (!input) throw new Error(`no field "${label}"`);
  return input;
};
const type = (label: string, value: string) =>
  act(() => {
    const input = field(label);
    input.value = value;
    input.dispatchEvent(new InputEvent('input', { bubbles: true }));
  });
const tick = (label: string) => act(() => field(label).click());
const preflights = () => fake.callsOf('export_preflight').map((c) => c.args);
const exportEnabled = () => !button('Export').disabled;

function open(format = 'yolo_detection') {
  shell = {
    project: { projectId: 'prj_1', format, datasetRoot: '/data/coco8' },
    data: { stats: { value: { countsByQcTag: [{ tag: 'blurry', imageCount: 3 }, { tag: 'other:<b>fog</b>', imageCount: 1 }] } }, useStatsDemand: () => {} },
    raise: vi.fn(),
    showToast: vi.fn(),
  } as unknown as ShellApi;
  act(() =>
    render(
      <ShellContext.Provider value={shell}>
        <ExportDialog onClose={onClose} />
      </ShellContext.Provider>,
      host,
    ),
  );
}

/** The dialog with its first answer in and a folder chosen and checked. */
async function ready() {
  open();
  await advance(250);
  await click('Choose…');
  await advance(250);
}

beforeEach(() => {
  vi.useFakeTimers();
  restartRequestIds();
  fake = new FakeTransport()
    .on('export_preflight', () => kPreflight)
    .on('export_check_destination', () => ({ ok: true, willOverwrite: false }))
    .on('dialog_pick_folder', () => '/out')
    .on('dialog_pick_save_file', () => '/out/coco8.zip')
    .on('export_cancel', () => null)
    .install();
  onClose = vi.fn();
  host = document.createElement('div');
  document.body.appendChild(host);
});

afterEach(() => {
  act(() => render(null, host));
  host.remove();
  setTransport(null);
  vi.useRealTimers();
});

describe('preflight scheduling', () => {
  it('asks 250 ms after a change with increasing numeric request ids, once for changes in quick succession', async () => {
    open();
    expect(text()).toContain('Checking project…');
    await advance(249);
    expect(preflights()).toHaveLength(0);
    await advance(1);
    expect(preflights().map((a) => a.requestId)).toEqual([1]);
    expect(text()).toContain('8 of 8 images match');
    expect(text()).toContain('30 annotations');
    await click('Approved only');
    await advance(100);
    await click('Reviewed');
    await advance(249);
    expect(preflights()).toHaveLength(1);
    await advance(1);
    expect(preflights()).toHaveLength(2);
    expect(preflights()[1]).toEqual({ format: 'yolo_detection', filter: { statuses: ['approved', 'needsChanges', 'skipped'] }, requestId: 2 });
  });

  it('drops the answer of an older cycle and ignores a superseded check', async () => {
    const first = deferred<ExportPreflight>();
    fake.on('export_preflight', () => first.promise);
    open();
    await advance(250);
    fake.on('export_preflight', () => ({ ...kPreflight, matchedImageCount: 2 }));
    await click('Approved only');
    await advance(250);
    expect(text()).toContain('2 of 8 images match');
    first.resolve({ ...kPreflight, matchedImageCount: 5 });
    await advance(0);
    expect(text()).toContain('2 of 8 images match');

    fake.on('export_preflight', () => {
      throw { code: 'export.preflight_superseded', message: 'a newer export check replaced this one', correlationId: 'c' };
    });
    await click('All');
    await advance(250);
    expect(text()).toContain('2 of 8 images match');
    expect(text()).not.toContain('a newer export check');
    expect(dialog().querySelector('[data-testid="export-problems"]')).toBeNull();

    fake.on('export_preflight', () => {
      throw { code: 'export.no_project_open', message: 'no project is open', correlationId: 'c' };
    });
    await click('Reviewed');
    await advance(250);
    expect(dialog().querySelector('[data-testid="export-problems"]')?.textContent).toContain('1 error found in project data.');
  });

  it('sends nothing while the ratios are off and waits for them to total 100', async () => {
    open();
    await advance(250);
    await click('Redistribute');
    await advance(250);
    expect(preflights()).toHaveLength(2);
    await type('Test', '11');
    await advance(1000);
    expect(preflights()).toHaveLength(2);
    expect(text()).toContain('Ratios must sum to 100 (currently 101).');
    expect(text()).toContain('Waiting for ratios to total 100');
    expect(dialog().querySelector('[data-testid="ratio-sum"]')?.textContent).toBe('Σ 101');
    await type('Test', '10');
    await advance(250);
    expect(preflights()).toHaveLength(3);
    expect(preflights()[2]!.splitPlan).toMatchObject({ train: 70, validation: 20, test: 10 });
  });

  it('commits the grouping pattern 600 ms after the last keystroke and keeps "Export" disabled meanwhile', async () => {
    await ready();
    await click('Redistribute');
    await tick('Keep tiles of one source image together');
    await advance(250);
    expect(exportEnabled()).toBe(true);
    const before = preflights().length;
    await type('Grouping pattern (regular expression)', '^(.*)_t');
    await advance(300);
    await type('Grouping pattern (regular expression)', '^(.*)_t\\d+$');
    expect(exportEnabled()).toBe(false);
    // Effects run when each step of the clock ends: the commit at 600 ms, the call 250 ms later.
    await advance(599);
    expect(exportEnabled()).toBe(false);
    await advance(1);
    await advance(249);
    expect(preflights()).toHaveLength(before);
    expect(exportEnabled()).toBe(false);
    await advance(1);
    expect(preflights()).toHaveLength(before + 1);
    expect(preflights().at(-1)!.splitPlan).toMatchObject({ groupPattern: '^(.*)_t\\d+$' });
    expect(exportEnabled()).toBe(true);
  });

  it.each(['007', '1e3'])('refuses the seed "%s" with Redistribute and ignores it with Keep existing', async (seed) => {
    open();
    await advance(250);
    await click('Redistribute');
    await type('Seed', seed);
    await advance(1000);
    expect(preflights()).toHaveLength(1);
    expect(text()).toContain('Seed must be a non-negative integer.');
    await click('Keep existing');
    await advance(250);
    expect(preflights()).toHaveLength(2);
    expect(text()).not.toContain('Seed must be');
  });

  it('sends an empty status list and shows the answer’s refusal', async () => {
    fake.on('export_preflight', (args) =>
      (args.filter as { statuses: string[] }).statuses.length === 0
        ? { ...kPreflight, canExport: false, matchedImageCount: 0, blockingErrors: ['No images match the selected review statuses.'] }
        : kPreflight,
    );
    await ready();
    await click('Custom');
    for (const label of ['Unreviewed', 'In review', 'Approved', 'Needs changes', 'Skipped', 'Conflict']) await tick(label);
    await advance(250);
    expect(preflights().at(-1)!.filter).toEqual({ statuses: [] });
    expect(dialog().querySelector('[data-testid="export-problems"]')?.textContent).toBe('No images match the selected review statuses.');
    expect(exportEnabled()).toBe(false);
  });

  it('shows the tag toggles as text and leaves out the chosen one', async () => {
    open();
    await advance(250);
    expect(text()).toContain('Blurry (3)');
    expect(text()).toContain('<b>fog</b> (1)');
    await click('Blurry (3)');
    await advance(250);
    expect(preflights().at(-1)!.filter).toMatchObject({ excludeQcTags: ['blurry'] });
  });
});

describe('the pose box', () => {
  const suggesting = (args: Record<string, unknown>) => ({
    ...kPreflight,
    canExport: !!args.poseBox,
    blockingErrors: args.poseBox ? [] : ['3 points have no stored or recoverable object box'],
    poseSuggestedBox: { minWidthPx: 12.5, minHeightPx: 20 },
    poseSuggestionSource: 'sourceLabels' as const,
  });

  it('writes the first suggestion into the empty fields and checks again with it', async () => {
    fake.on('export_preflight', suggesting);
    open('yolo_pose');
    await advance(250);
    expect(field('Minimum box width (px)').value).toBe('12.5');
    expect(field('Minimum box height (px)').value).toBe('20');
    expect(text()).not.toContain('no stored or recoverable object box');
    await advance(250);
    expect(preflights()).toHaveLength(2);
    expect(preflights()[1]!.poseBox).toEqual({ minWidthPx: 12.5, minHeightPx: 20 });
    expect(text()).toContain('Pre-filled with the median box size in the dataset’s original label files.');
    expect(text()).toContain('0 kept · 0 generated');
  });

  it('leaves the fields alone once the user typed in one', async () => {
    fake.on('export_preflight', suggesting);
    open('yolo_pose');
    await type('Minimum box width (px)', '8');
    await advance(250);
    expect(field('Minimum box width (px)').value).toBe('8');
    expect(field('Minimum box height (px)').value).toBe('');
    expect(text()).toContain('Enter both dimensions as positive numbers.');
    await type('Minimum box height (px)', '9');
    await advance(250);
    expect(preflights().at(-1)!.poseBox).toEqual({ minWidthPx: 8, minHeightPx: 9 });
    expect(field('Minimum box width (px)').value).toBe('8');
    expect(text()).not.toContain('Pre-filled');
  });
});

describe('the summary', () => {
  it('lists configuration problems, counts data errors and names the destination', async () => {
    fake.on('export_preflight', () => ({
      ...kPreflight,
      canExport: false,
      blockingErrors: ['Train would be empty with these ratios.', 'a.jpg: <b>bad</b> polygon', 'b.jpg: unknown class'],
    }));
    await ready();
    const problems = dialog().querySelector('[data-testid="export-problems"]')!;
    expect([...problems.querySelectorAll('p')].map((p) => p.textContent)).toEqual([
      'Train would be empty with these ratios.',
      '2 errors found in project data. Please run "Check data quality" in the dashboard to review and fix them.',
    ]);
    expect(dialog().querySelector('[data-testid="summary-destination"]')?.textContent).toBe('coco8-yolo');
    expect(field('New folder name').value).toBe('coco8-yolo');
  });

  it('warns of an archive that will be overwritten, proposing the suggested name', async () => {
    fake.on('export_check_destination', () => ({ ok: true, willOverwrite: true }));
    open();
    await advance(250);
    await click('Zip archive');
    expect(text()).toContain('No file chosen');
    await click('Choose…');
    expect(fake.callsOf('dialog_pick_save_file')[0]!.args).toEqual({ defaultName: 'coco8-yolo.zip' });
    await advance(250);
    expect(fake.callsOf('export_check_destination').at(-1)!.args).toEqual({ destination: { kind: 'zip', archivePath: '/out/coco8.zip' } });
    expect(dialog().querySelector('[data-testid="export-warnings"]')?.textContent).toBe('This file already exists and will be overwritten.');
    expect(text()).toContain('1 warning');
    expect(exportEnabled()).toBe(true);
  });

  it('counts what the format writes and tells what it leaves out, without blocking "Export"', async () => {
    const skipped = '2 polygons and 1 mask have no YOLO detection equivalent and are not exported';
    fake.on('export_preflight', () => ({ ...kPreflight, matchedAnnotationCount: 33, exportedAnnotationCount: 30, warnings: [skipped] }));
    await ready();
    expect(dialog().querySelector('[data-testid="export-annotations"]')?.textContent).toBe('30 of 33 annotations');
    expect(dialog().querySelector('[data-testid="export-warnings"]')?.textContent).toBe(skipped);
    expect(text()).toContain('1 warning');
    expect(exportEnabled()).toBe(true);
    fake.on('export_preflight', () => kPreflight);
    const coco = [...dialog().querySelectorAll<HTMLInputElement>('input[type="radio"]')].find((r) => r.parentElement?.textContent === 'COCO detection')!;
    act(() => coco.click());
    await advance(250);
    expect(dialog().querySelector('[data-testid="export-annotations"]')?.textContent).toBe('30 annotations');
    expect(dialog().querySelector('[data-testid="export-warnings"]')).toBeNull();
  });

  it('shows a refused folder check and keeps "Export" disabled; a failing check reads the same', async () => {
    fake.on('export_check_destination', () => ({
      ok: false,
      code: 'export.output_exists',
      message: 'output directory already exists: /out/coco8-yolo',
      willOverwrite: false,
    }));
    await ready();
    expect(dialog().querySelector('[data-testid="export-problems"]')?.textContent).toBe('output directory already exists: /out/coco8-yolo');
    expect(exportEnabled()).toBe(false);
    fake.on('export_check_destination', () => {
      throw { code: 'export.io', message: 'the share is gone', correlationId: 'c' };
    });
    await type('New folder name', 'other');
    await advance(250);
    expect(dialog().querySelector('[data-testid="export-problems"]')?.textContent).toBe('the share is gone');
    expect(exportEnabled()).toBe(false);
  });
});

describe('the job', () => {
  const emit = async (payload: unknown) => {
    act(() => fake.emit('export-job', payload));
    await advance(0);
  };

  it('ends in the done view when "completed" comes before export_start answers', async () => {
    const started = deferred<string>();
    fake.on('export_start', () => started.promise);
    await ready();
    await click('Export');
    expect(fake.callsOf('export_start')[0]!.args.config).toEqual({
      format: 'yolo_detection',
      destination: { kind: 'folder', parentDir: '/out', folderName: 'coco8-yolo' },
      filter: { statuses: ['unreviewed', 'inReview', 'approved', 'needsChanges', 'skipped', 'conflict'] },
    });
    expect(text()).toContain('Active export in progress');
    await emit({ type: 'progress', jobId: 'job-1', phase: 'writing', processed: 2, total: 8 });
    await emit({ type: 'completed', jobId: 'job-1', manifest: kManifest });
    started.resolve('job-1');
    await advance(0);
    expect(text()).toContain('Export complete');
    expect(text()).toContain('Exported 8 of 8 images and 30 annotations.');
    expect(text()).toContain('1 of 2 classes');
    expect(dialog().querySelector('[data-testid="done-archives"]')).toBeNull();
    await click('Done');
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(shell.raise).toHaveBeenCalledWith('data');
    expect(fake.callsOf('export_cancel')).toHaveLength(0);
  });

  it('follows only its own job, shows progress and comes back to the form after "cancelled"', async () => {
    fake.on('export_start', () => 'job-1');
    await ready();
    await click('Redistribute');
    await type('Seed', '4711');
    await advance(250);
    await click('Export');
    await advance(0);
    expect(text()).toContain('Starting…');
    await emit({ type: 'progress', jobId: 'job-1', phase: 'writing', processed: 3, total: 8 });
    expect(text()).toContain('Copying images');
    expect(text()).toContain('3 of 8 images · 5 remaining');
    expect(text()).toContain('38%');
    await emit({ type: 'completed', jobId: 'job-2', manifest: kManifest });
    await emit({ type: 'progress', jobId: 'job-2', phase: 'archiving', processed: 8, total: 8 });
    expect(text()).toContain('Copying images');
    await click('Cancel export');
    expect(fake.callsOf('export_cancel').map((c) => c.args)).toEqual([{ jobId: 'job-1' }]);
    await emit({ type: 'cancelled', jobId: 'job-1' });
    expect(dialog().getAttribute('data-step')).toBe('form');
    expect(field('Seed').value).toBe('4711');
    expect(button('Redistribute').getAttribute('aria-pressed')).toBe('true');
  });

  it.each([
    ['a failed export_start', 'export.output_exists', true],
    ['a "failed" event', 'export.disk_full', false],
  ])('shows %s as the error view, and "Back to form" keeps the settings', async (_, code, atStart) => {
    fake.on('export_start', () => {
      if (atStart) throw { code, message: 'the destination is taken', correlationId: 'c' };
      return 'job-1';
    });
    await ready();
    await type('New folder name', 'mine');
    await advance(250);
    await click('Export');
    await advance(0);
    if (!atStart) await emit({ type: 'failed', jobId: 'job-1', error: { code, message: 'the destination is taken', correlationId: 'c' } });
    expect(dialog().getAttribute('data-step')).toBe('error');
    expect(text()).toContain('Export failed');
    expect(text()).toContain('the destination is taken');
    await click('Back to form');
    expect(field('New folder name').value).toBe('mine');
  });

  it('lists the parts of an archive split into three, and the plan', async () => {
    fake.on('export_start', () => 'job-1');
    open();
    await advance(250);
    await click('Zip archive');
    await click('Choose…');
    await advance(250);
    await click('Export');
    await advance(0);
    const manifest = {
      ...kManifest,
      splitPlan: { train: 70, validation: 20, test: 10, seed: 7, groupBySourceFolder: false, duplicateSafe: false, counts: { train: 6, validation: 1, test: 1 }, warnings: ['Test is small'] },
      archives: ['/out/coco8.zip', '/out/coco8.part2.zip', '/out/coco8.part3.zip'],
    };
    await emit({ type: 'completed', jobId: 'job-1', manifest });
    const parts = dialog().querySelector('[data-testid="done-archives"]')!;
    expect(parts.querySelector('p')?.textContent).toBe('Split into 3 standalone ZIP archives:');
    expect([...parts.querySelectorAll('li')].map((li) => li.textContent)).toEqual(['coco8.zip', 'coco8.part2.zip', 'coco8.part3.zip']);
    expect(dialog().querySelector('[data-testid="done-splits"]')?.textContent).toBe('Train 6 · Val 1 · Test 1');
    expect(dialog().querySelector('[data-testid="done-seed"]')?.textContent).toBe('Seed 7');
    expect(text()).toContain('Test is small');
  });

  const warning = (i: number) => ({
    severity: 'warning',
    message: `annotation ann_${i} (polygon) has no YOLO detection equivalent; skipped`,
    file: i === 1 ? '' : `train/${i}.jpg`,
  });
  it.each([
    ['two', 2, ['annotation ann_1 (polygon) has no YOLO detection equivalent; skipped', 'train/2.jpg: annotation ann_2 (polygon) has no YOLO detection equivalent; skipped'], null],
    ['the first twenty of 21', 21, null, '…and 1 more in export-manifest.json.'],
  ])('lists the export’s warnings in the done view: %s', async (_, count, shown, more) => {
    fake.on('export_start', () => 'job-1');
    await ready();
    await click('Export');
    await advance(0);
    const warnings = Array.from({ length: count }, (_, i) => warning(i + 1));
    await emit({ type: 'completed', jobId: 'job-1', manifest: { ...kManifest, warnings } });
    const listed = [...dialog().querySelectorAll('[data-testid="done-warnings"] li')].map((li) => li.textContent);
    if (shown) expect(listed).toEqual(shown);
    expect(listed).toHaveLength(Math.min(count, 20));
    expect(listed.at(-1)).toContain(`ann_${Math.min(count, 20)} (polygon)`);
    expect(dialog().querySelector('[data-testid="done-warnings"] p')?.textContent).toBe(`${count} warnings`);
    if (more) expect(text()).toContain(more);
    else expect(text()).not.toContain('export-manifest.json');
  });

  it('sends export_cancel once when closed while running, also before the job id is known', async () => {
    const started = deferred<string>();
    fake.on('export_start', () => started.promise);
    await ready();
    await click('Export');
    await click('Close');
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(shell.raise).toHaveBeenCalledWith('data');
    act(() => render(null, host));
    started.resolve('job-1');
    await advance(0);
    expect(fake.callsOf('export_cancel').map((c) => c.args)).toEqual([{ jobId: 'job-1' }]);
  });

  it('closes a running export from Escape with one cancel', async () => {
    fake.on('export_start', () => 'job-1');
    await ready();
    await click('Export');
    await advance(0);
    await act(() => void window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })));
    expect(fake.callsOf('export_cancel').map((c) => c.args)).toEqual([{ jobId: 'job-1' }]);
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});

describe('opening', () => {
  it('starts on "YOLO detection" for a project of another format, focus on the close button', async () => {
    open('yoloDetection');
    const chosen = [...dialog().querySelectorAll<HTMLInputElement>('input[type="radio"]')].find((r) => r.checked);
    expect(chosen?.parentElement?.textContent).toBe('YOLO detection');
    expect(document.activeElement?.getAttribute('aria-label')).toBe('Close');
    expect(text()).toContain('Not chosen yet');
    expect(button('Export').disabled).toBe(true);
  });
});
