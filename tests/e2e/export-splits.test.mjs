// Exports whose data.yaml would hide images from trainers, in the real window: a copy of coco8
// with one more labelled image at the top of images/, and a copy without split folders. The
// summary says so before "Export"; the done view and the manifest keep the warning.
import assert from 'node:assert/strict';
import { cpSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, renameSync, rmdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';
import { By } from 'selenium-webdriver';

import { call, openCoco8OnDashboard, startEditorApp } from './support/editor.mjs';
import { exportDialog } from './support/export-dialog.mjs';

const kHere = dirname(fileURLToPath(import.meta.url));
const kCoco8 = join(kHere, '..', '..', '..', 'shared', 'datasets', 'coco8');
const testId = (id) => By.css(`[data-testid="${id}"]`);
const text = (el) => el.getAttribute('textContent');
const kNoSplit =
  '1 image has no split: it is written under images/ but data.yaml names no folder that holds it, so trainers will not see it; redistribute the splits to include it';
const kNoValidation =
  'No image is in the validation split: data.yaml names images/ for both train and val, so training is validated on the images it learns from; redistribute the splits to make one';

describe('exports whose data.yaml would hide images from trainers', () => {
  let session;
  let driver;
  let work;
  let out;

  let dialog;
  let press;
  let waitDialogText;
  let shot;
  let openDialog;
  // Exports to a folder of its own and answers the manifest written there.
  const exportInto = async (name) => {
    const parent = join(out, name);
    mkdirSync(parent);
    session.answer(parent);
    await press('Choose…');
    await driver.wait(async () => (await (await dialog()).findElement(By.xpath(".//button[normalize-space(.)='Export']"))).isEnabled(), 20000, '"Export" enabled');
    await press('Export');
    await waitDialogText(/Export complete/, 'the done view');
    const [folder] = readdirSync(parent);
    return JSON.parse(readFileSync(join(parent, folder, 'export-manifest.json'), 'utf8'));
  };

  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'kestrova-e2e-export-splits-'));
    out = join(work, 'out');
    mkdirSync(out);
    const loose = join(work, 'loose');
    cpSync(kCoco8, loose, { recursive: true });
    cpSync(join(loose, 'images/train/000000000009.jpg'), join(loose, 'images/extra.jpg'));
    cpSync(join(loose, 'labels/train/000000000009.txt'), join(loose, 'labels/extra.txt'));
    const flat = join(work, 'flat');
    cpSync(kCoco8, flat, { recursive: true });
    for (const kind of ['images', 'labels'])
      for (const split of ['train', 'val']) {
        const folder = join(flat, kind, split);
        for (const name of readdirSync(folder)) renameSync(join(folder, name), join(flat, kind, name));
        rmdirSync(folder);
      }
    const yaml = readFileSync(join(flat, 'coco8.yaml'), 'utf8');
    writeFileSync(join(flat, 'coco8.yaml'), yaml.slice(yaml.indexOf('names:')));
    session = await startEditorApp();
    driver = session.driver;
    ({ dialog, press, waitText: waitDialogText, shot, open: openDialog } = exportDialog(driver));
  });

  after(async () => {
    await session?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  it('tells before "Export" of an image no split folder holds, and keeps it in the manifest', async () => {
    await openCoco8OnDashboard(driver, join(work, 'loose'));
    await openDialog();
    await waitDialogText(/9 of 9 images match/, 'the first preflight');
    await waitDialogText(/1 image has no split/, 'the no-split warning');
    assert.equal(await text(await driver.findElement(testId('export-warnings'))), kNoSplit);
    await shot('export-splits-loose-summary');
    const manifest = await exportInto('loose');
    assert.deepEqual(manifest.warnings, [{ severity: 'warning', message: kNoSplit, file: 'data.yaml' }]);
    assert.equal(manifest.imageCount, 9);
    assert.equal(manifest.annotationCount, 38);
    const listed = await Promise.all((await driver.findElements(By.css('[data-testid="done-warnings"] li'))).map(text));
    assert.deepEqual(listed, [`data.yaml: ${kNoSplit}`]);
    assert.equal(await text(await driver.findElement(By.css('[data-testid="done-warnings"] p'))), '1 warning');
    await shot('export-splits-loose-done');
    await press('Done');
  });

  it('tells before "Export" that without splits validation runs on the training images', async () => {
    await call(driver, 'project_close', { discardEdits: false });
    await openCoco8OnDashboard(driver, join(work, 'flat'));
    await openDialog();
    await waitDialogText(/8 of 8 images match/, 'the first preflight');
    await waitDialogText(/No image is in the validation split/, 'the no-validation warning');
    assert.equal(await text(await driver.findElement(testId('export-warnings'))), kNoValidation);
    await shot('export-splits-flat-summary');
    const manifest = await exportInto('flat');
    assert.deepEqual(manifest.warnings.map((w) => w.message), [kNoValidation]);
    assert.equal(manifest.imageCount, 8);
    await press('Done');
  });
});
