// A YOLO detection export of a coco8 copy that also holds a polygon and a mask, in the real
// window: the summary says before "Export" how many annotations the format writes and which it
// leaves out, and the done view lists the export's warnings, each naming the annotation left out.
import assert from 'node:assert/strict';
import { cpSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';
import { By, until } from 'selenium-webdriver';

import { call, startEditorApp } from './support/editor.mjs';
import { exportDialog } from './support/export-dialog.mjs';

const kHere = dirname(fileURLToPath(import.meta.url));
const kCoco8 = join(kHere, '..', '..', '..', 'shared', 'datasets', 'coco8');
const testId = (id) => By.css(`[data-testid="${id}"]`);
const text = (el) => el.getAttribute('textContent');
const kSkipped = '1 polygon and 1 mask have no YOLO detection equivalent and are not exported';

describe('an export that leaves annotations out', () => {
  let session;
  let driver;
  let work;
  let root;
  let out;
  let polygonId;
  let maskId;

  let dialog;
  let press;
  let waitDialogText;
  let shot;

  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'kestrova-e2e-export-skipped-'));
    root = join(work, 'coco8');
    out = join(work, 'out');
    cpSync(kCoco8, root, { recursive: true });
    mkdirSync(out);
    session = await startEditorApp();
    driver = session.driver;
    ({ dialog, press, waitText: waitDialogText, shot } = exportDialog(driver));
    await call(driver, 'project_initialize', {
      request: { path: root, format: 'yolo_detection', imagesPath: 'images', labelsPath: 'labels', yamlPath: 'coco8.yaml' },
    });
    const [image] = await call(driver, 'images_list_ids');
    const polygon = await call(driver, 'annotations_apply_operation', {
      operation: {
        type: 'create',
        imageId: image,
        classId: 0,
        geometry: { type: 'polygon', rings: [[{ x: 288, y: 100 }, { x: 400, y: 120 }, { x: 330, y: 220 }]] },
      },
    });
    polygonId = polygon.annotation.id;
    const mask = await call(driver, 'annotations_apply_operation', {
      operation: { type: 'createMaskWithStroke', imageId: image, classId: 2, points: [[120, 120]], radius: 12 },
    });
    maskId = mask.annotation.id;
    await call(driver, 'workspace_commit');
    await call(driver, 'project_close', { discardEdits: false });
    await driver.navigate().refresh();
    const item = await driver.wait(until.elementLocated(testId('recents-item')), 20000);
    await (await item.findElement(By.css('.recents-main'))).click();
    await driver.wait(until.elementLocated(testId('dashboard-title')), 60000);
  });

  after(async () => {
    await session?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  it('says before the export what YOLO detection leaves out', async () => {
    await exportDialog(driver).open();
    await waitDialogText(/8 of 8 images match/, 'the first preflight');
    await waitDialogText(/30 of 32 annotations/, 'the count of what is written');
    assert.equal(await text(await driver.findElement(testId('export-annotations'))), '30 of 32 annotations');
    assert.equal(await text(await driver.findElement(testId('export-warnings'))), kSkipped);
    session.answer(out);
    await press('Choose…');
    await driver.wait(async () => (await (await dialog()).findElement(By.xpath(".//button[normalize-space(.)='Export']"))).isEnabled(), 20000, '"Export" enabled');
    await shot('export-skipped-summary');
  });

  it('lists the warnings of the finished export, each naming its annotation', async () => {
    await press('Export');
    await waitDialogText(/Export complete/, 'the done view');
    assert.match(await text(await dialog()), /Exported 8 of 8 images and 30 annotations\./);
    const listed = await Promise.all((await driver.findElements(By.css('[data-testid="done-warnings"] li'))).map(text));
    const want = [
      `annotation ${polygonId} (polygon) has no YOLO detection equivalent; skipped`,
      `annotation ${maskId} (mask) has no YOLO detection equivalent; skipped`,
    ];
    assert.equal(listed.length, 2, JSON.stringify(listed));
    // Each line: the image's path, a colon, the warning.
    for (const [i, line] of listed.entries()) assert.ok(line.endsWith(`: ${want[i]}`), `${line} ends with ${want[i]}`);
    assert.equal(await text(await driver.findElement(By.css('[data-testid="done-warnings"] p'))), '2 warnings');
    await shot('export-skipped-done');
    const [folder] = readdirSync(out);
    const manifest = JSON.parse(readFileSync(join(out, folder, 'export-manifest.json'), 'utf8'));
    assert.deepEqual(manifest.warnings.map((w) => w.message), want);
    assert.equal(manifest.annotationCount, 30);
    await press('Done');
  });
});
