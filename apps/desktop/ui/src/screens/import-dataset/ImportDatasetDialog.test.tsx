import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, FakeTransport } from '../../bridge/fake-transport';
import { setTransport } from '../../bridge/wire';
import { ShellContext, type ShellApi } from '../../shell/shell-context';
import { ImportDatasetDialog } from './ImportDatasetDialog';

let host: HTMLElement;
let fake: FakeTransport;
let shell: ShellApi;
let onClose: ReturnType<typeof vi.fn>;

const settle = async (ms = 0) => {
  await act(async () => {
    await new Promise((r) => setTimeout(r, ms));
  });
};
const dialog = () => document.querySelector<HTMLElement>('[data-testid="import-dataset-dialog"]')!;
const button = (label: string) => [...dialog().querySelectorAll('button')].find((b) => b.textContent === label)!;
const typeFolder = (text: string) =>
  act(() => {
    const input = dialog().querySelector<HTMLInputElement>('input')!;
    input.value = text;
    input.dispatchEvent(new InputEvent('input', { bubbles: true }));
  });

const show = () =>
  act(() =>
    render(
      <ShellContext.Provider value={shell}>
        <ImportDatasetDialog onClose={onClose} />
      </ShellContext.Provider>,
      host,
    ),
  );

beforeEach(() => {
  fake = new FakeTransport()
    .on('project_detect_import', () => ({
      candidates: [
        { format: 'yoloDetection', confidence: 0.9, imagesDir: 'images/val', labelsDir: 'labels/val', yamlPath: 'coco.yaml', reason: '', imageCount: 4, labelCount: 4, splits: [] },
      ],
    }))
    .install();
  onClose = vi.fn();
  shell = {
    project: { projectId: 'prj_1', format: 'yolo_detection' },
    data: { reviewSets: { value: { revision: 1, sets: [] } }, reloadStats: vi.fn(async () => {}), reloadReviewSets: vi.fn(async () => {}) },
    replaceProject: vi.fn(),
    raise: vi.fn(),
    showToast: vi.fn(),
  } as unknown as ShellApi;
  host = document.createElement('div');
  document.body.appendChild(host);
  show();
});

afterEach(() => {
  act(() => render(null, host));
  host.remove();
  setTransport(null);
});

describe('importing a further dataset', () => {
  it('detects the typed folder once it rests, imports with progress and hands back the summary', async () => {
    typeFolder('/data/ext');
    typeFolder('/data/extra ');
    expect(dialog().textContent).toContain('Checking the folder…');
    expect(button('Import into Project').disabled).toBe(true);
    await settle(350);
    expect(fake.callsOf('project_detect_import').map((c) => c.args)).toEqual([{ path: '/data/extra' }]);
    expect(dialog().textContent).toContain('Detected YOLO detection: 4 images, 4 label files.');

    const answer = deferred<unknown>();
    fake.on('project_import_into_open', () => answer.promise);
    act(() => button('Import into Project').click());
    await settle();
    const call = fake.callsOf('project_import_into_open')[0]!;
    expect(call.args.request).toEqual({
      path: '/data/extra',
      format: 'yolo_detection',
      imagesPath: 'images/val',
      labelsPath: 'labels/val',
      yamlPath: 'coco.yaml',
      targetWorkflowStatus: 'unreviewed',
      targetSplit: 'unassigned',
    });
    const jobId = call.args.jobId as string;
    act(() => {
      fake.emit('import-progress', { jobId: 'someone-else', phase: 'copy', done: 1, total: 9 });
      fake.emit('import-progress', { jobId, phase: 'copy', done: 2, total: 4 });
    });
    await settle();
    expect(dialog().querySelector('[data-testid="import-progress"]')?.textContent).toBe('Copying images: 2 of 4');
    answer.resolve({ imagesImported: 4, annotationsImported: 17, classesAdded: 1, summary: { projectId: 'prj_1' } });
    await settle();
    expect(onClose).toHaveBeenCalled();
    expect(shell.replaceProject).toHaveBeenCalledWith({ projectId: 'prj_1' });
    expect(shell.raise).toHaveBeenCalledWith('data', 'sync');
    expect(shell.showToast).toHaveBeenCalledWith('Imported 4 images and 17 annotations');
  });

  it('cancels a running import and keeps the dialog open with the failure', async () => {
    typeFolder('/data/extra');
    await settle(350);
    const answer = deferred<unknown>();
    fake.on('project_import_into_open', () => answer.promise).on('project_job_cancel', () => {
      throw { code: 'project.job_not_found', message: 'gone', correlationId: 'c' };
    });
    act(() => button('Import into Project').click());
    await settle();
    act(() => button('Cancel').click());
    await settle();
    expect(fake.callsOf('project_job_cancel')).toHaveLength(1);
    expect(dialog().textContent).toContain('Cancelling and removing what was copied…');
    expect(button('Cancel').disabled).toBe(true);
    answer.reject({ code: 'project.cancelled', message: 'the import was cancelled; nothing was added', correlationId: 'c' });
    await settle();
    expect(onClose).not.toHaveBeenCalled();
    expect(dialog().textContent).toContain('the import was cancelled; nothing was added');
  });

  it.each([
    ['yolo_segmentation', 'YOLO segmentation'],
    ['coco_polygon', 'COCO polygon segmentation'],
    ['yolo_pose', 'YOLO pose'],
    ['a_future_format', 'YOLO detection'],
  ])('opens a %s project on a format it accepts, refusing nothing before a folder is chosen', async (format, shown) => {
    act(() => render(null, host));
    (shell.project as { format: string }).format = format;
    show();
    const select = dialog().querySelector<HTMLSelectElement>('select')!;
    expect(select.selectedOptions[0]?.textContent).toBe(shown);
    expect(dialog().textContent).not.toContain('cannot be imported');
  });

  it.each([
    ['no message', '', 'Failed to open folder picker'],
    ['only white space', '  ', 'Failed to open folder picker'],
    ['its own message', 'folder picker closed unexpectedly', 'folder picker closed unexpectedly'],
  ])('a folder picker failing with %s says so', async (_, message, shown) => {
    fake.on('dialog_pick_folder', () => {
      throw { code: 'dialog.cancelled', message, correlationId: 'c' };
    });
    act(() => button('Browse…').click());
    await settle();
    expect(dialog().querySelector('[role="alert"]')?.textContent).toBe(shown);
  });

  it('a chosen folder fills the field; a closed picker changes nothing', async () => {
    const answers: (string | null)[] = ['/data/picked', null];
    fake.on('dialog_pick_folder', () => answers.shift() ?? null);
    act(() => button('Browse…').click());
    await settle();
    expect(dialog().querySelector<HTMLInputElement>('input')!.value).toBe('/data/picked');
    act(() => button('Browse…').click());
    await settle();
    expect(dialog().querySelector<HTMLInputElement>('input')!.value).toBe('/data/picked');
    expect(dialog().querySelector('[role="alert"]')).toBeNull();
  });

  it.each([
    ['no candidate', []],
    [
      'a candidate of another layout',
      [{ format: 'cocoDetection', confidence: 0.9, imagesDir: 'images', annotationsPath: '.', reason: '', imageCount: 8, labelCount: 0, splits: [] }],
    ],
  ])('says why a layout detection found is not offered, with %s', async (_, candidates) => {
    const refusal = 'YOLO layout not offered: data.yaml cannot be read: duplicate field `test` at line 11 column 1';
    fake.on('project_detect_import', () => ({ candidates, refusals: [refusal], refusedLayout: { imagesDir: 'images' } }));
    typeFolder('/data/twice');
    await settle(350);
    const shown = dialog().querySelector('[data-testid="import-refusals"]');
    expect(shown?.textContent).toBe(refusal);
    expect(dialog().textContent).toContain(
      candidates.length ? 'Found 8 images and no labels.' : 'Could not recognise a dataset in this folder.',
    );
    typeFolder('/data/other');
    expect(dialog().querySelector('[data-testid="import-refusals"]')).toBeNull();
  });

  it('shows no refusals when detection gave none', async () => {
    typeFolder('/data/extra');
    await settle(350);
    expect(dialog().querySelector('[data-testid="import-refusals"]')).toBeNull();
  });

  it('refuses a format of another geometry and says why', async () => {
    typeFolder('/data/poses');
    await settle(350);
    act(() => {
      const select = dialog().querySelector<HTMLSelectElement>('select')!;
      select.value = 'yolo_pose';
      select.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await settle();
    expect(dialog().textContent).toContain('This project is YOLO detection (boxes), so a YOLO pose dataset cannot be imported into it.');
    expect(button('Import into Project').disabled).toBe(true);
  });
});
