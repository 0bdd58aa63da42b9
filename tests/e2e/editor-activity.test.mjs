// The inspector's Activity tab in the real window on a copy of coco8: a box drawn and the image
// approved with E list both changes, newest first; the next image, untouched, lists none.
import assert from 'node:assert/strict';
import { cpSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { By, until } from 'selenium-webdriver';

import { screenshot } from './support/app.mjs';
import {
  call,
  drag,
  openInEditor,
  pickInFilmstrip,
  pressKeys,
  selectedInFilmstrip,
  startEditorApp,
  testId,
  toViewport,
  viewOf,
  waitForList,
} from './support/editor.mjs';

const kCoco8 = join(import.meta.dirname, '..', '..', '..', 'shared', 'datasets', 'coco8');
const text = (el) => el.getAttribute('textContent');

describe('the image activity tab', () => {
  let session;
  let driver;
  let work;
  let edited;

  // The panel's items as shown, read again each time: the panel re-renders on every load.
  const items = () =>
    driver.executeScript(
      `return [...document.querySelectorAll('[data-testid="activity-item"]')].map((li) => ({
         kind: li.querySelector('.act-kind')?.textContent ?? '',
         change: li.querySelector('.act-change')?.textContent ?? null,
       }));`,
    );
  const panelText = () =>
    driver.executeScript("const p = document.querySelector('[data-testid=\"image-activity\"]'); return p ? p.textContent : '';");
  const panelPath = () => driver.executeScript("const p = document.querySelector('[data-testid=\"image-activity\"] .act-path'); return p ? p.textContent : null;");

  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'kestrova-e2e-activity-'));
    cpSync(kCoco8, join(work, 'coco8'), { recursive: true });
    session = await startEditorApp();
    driver = session.driver;
    edited = await openInEditor(session, join(work, 'coco8'));
    await (await driver.findElement(testId('inspector-tab-activity'))).click();
  });

  after(async () => {
    await session?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  it('lists a drawn box and an approval with E, newest first', async () => {
    const record = await call(driver, 'images_get', { imageId: edited });
    await driver.wait(async () => /No recorded edits/.test(await panelText()), 20000, 'the untouched image first');
    assert.equal(await panelPath(), record.relativePath);

    const view = await viewOf(driver);
    const before = await call(driver, 'annotations_list', { imageId: edited });
    await pressKeys(driver, 'r');
    const from = toViewport(view, { x: record.width * 0.2, y: record.height * 0.2 });
    await drag(driver.actions(), [from, { x: from.x + 90, y: from.y + 60 }]).perform();
    const known = new Set(before.map((a) => a.id));
    const box = (await waitForList(driver, edited, (l) => l.length === before.length + 1, 'the new box')).find((a) => !known.has(a.id));
    // Select closes the class popover and keeps the box; E then approves instead of erasing.
    await (await driver.findElement(testId('tool-select'))).click();
    await pressKeys(driver, 'e');
    await driver.wait(async () => (await call(driver, 'images_get', { imageId: edited })).workflowStatus === 'approved', 20000, 'the approval');

    // The approval moves the waiting queue on: the next image is current, and nobody touched it.
    await driver.wait(async () => ((await selectedInFilmstrip(driver)()) ?? edited) !== edited, 20000, 'the next waiting image');
    const next = await selectedInFilmstrip(driver)();
    const nextPath = (await call(driver, 'images_get', { imageId: next })).relativePath;
    await driver.wait(async () => (await panelPath()) === nextPath && /No recorded edits/.test(await panelText()), 20000, 'the next image without edits');
    assert.equal((await items()).length, 0);
    await screenshot(driver, 'activity-untouched');

    // Back to the edited image, through the filmstrip of every image.
    if ((await driver.findElements(testId('dataset-panel'))).length === 0) await (await driver.findElement(testId('panel-dataset'))).click();
    await driver.wait(until.elementLocated(testId('dataset-panel')), 5000);
    const statusSelect = await driver.findElement(By.xpath("//label[span[normalize-space(.)='Workflow status']]/select"));
    await (await statusSelect.findElement(By.css('option[value=""]'))).click();
    await pickInFilmstrip(driver, edited);
    if ((await driver.findElements(testId('image-activity'))).length === 0 && (await driver.findElements(testId('activity-loading'))).length === 0) {
      await (await driver.findElement(testId('inspector-tab-activity'))).click();
    }
    let shown = [];
    await driver.wait(async () => {
      shown = await items();
      return (await panelPath()) === record.relativePath && shown.length >= 2;
    }, 20000, 'the edited image with its activity');
    assert.deepEqual(shown, [
      { kind: 'Changed review status', change: 'unreviewed → approved' },
      { kind: 'Created an annotation', change: `Annotation ${box.id.slice(-6)}` },
    ]);
    assert.doesNotMatch(await panelText(), /No recorded edits/);
    assert.match(await text(await driver.findElement(testId('image-activity'))), /Image activity/);
    await screenshot(driver, 'activity-tab');
  });
});
