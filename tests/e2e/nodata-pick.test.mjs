// Background cleanup's nodata colour picked from the image in the real window: on coco8, the
// settings' "Pick from image…" closes the dialog, the editor waits with a crosshair, a click takes
// the colour of the pixel under it, saves it and says so; the settings then hold that colour and
// tell how much of the image it matches. Escape leaves the pick without a change.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { cpSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { By, Key, until } from 'selenium-webdriver';

import { screenshot, startApp } from './support/app.mjs';
import { call, openCoco8OnDashboard, stillView, testId, toImage, toViewport, waitForEditor } from './support/editor.mjs';
import { clickSoon, text, textOf } from './support/window.mjs';

const kCoco8 = join(import.meta.dirname, '..', '..', '..', 'shared', 'datasets', 'coco8');
const button = (label) => By.xpath(`//button[normalize-space(.)='${label}']`);

/** The pixel's colour as Pillow decodes the file, as [r, g, b]. */
function decodedPixel(file, x, y) {
  const script = 'import sys\nfrom PIL import Image\nprint(*Image.open(sys.argv[1]).convert("RGB").getpixel((int(sys.argv[2]), int(sys.argv[3]))))';
  return execFileSync('/usr/bin/python3', ['-c', script, file, String(x), String(y)], { encoding: 'utf8' }).trim().split(' ').map(Number);
}

const channels = (hex) => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));

describe('picking the nodata colour from the image', () => {
  let app;
  let driver;
  let work;
  let root;
  let imageId;

  const picking = async () => (await driver.findElement(testId('editor-canvas')).getAttribute('data-picking')) === 'true';
  const openSettings = async () => {
    await clickSoon(driver, testId('settings-button'));
    await driver.wait(until.elementLocated(By.css('.settings-window')), 20000);
  };
  const startPick = async () => {
    await openSettings();
    await clickSoon(driver, button('Pick from image…'));
    await driver.wait(async () => (await driver.findElements(By.css('.settings-window'))).length === 0, 10000, 'the dialog closed');
    await driver.wait(picking, 10000, 'the editor waiting for a pick');
  };
  const savedColour = async () => (await call(driver, 'project_settings_get')).nodataColor;

  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'kestrova-e2e-nodata-'));
    root = join(work, 'coco8');
    cpSync(kCoco8, root, { recursive: true });
    app = await startApp();
    driver = app.driver;
    await driver.wait(until.elementLocated(testId('open-flow')), 20000);
    await openCoco8OnDashboard(driver, root);
    await clickSoon(driver, testId('next-up-action'));
    imageId = await waitForEditor(driver);
  });

  after(async () => {
    await app?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  it('is not offered away from the editor', async () => {
    await clickSoon(driver, testId('view-dashboard'));
    await openSettings();
    await driver.wait(until.elementLocated(By.xpath("//label[normalize-space(.)='Null / nodata colour']")), 20000);
    assert.equal((await driver.findElements(button('Pick from image…'))).length, 0);
    await clickSoon(driver, By.css('[aria-label="Close settings"]'));
    await clickSoon(driver, testId('view-annotate'));
    assert.equal(await waitForEditor(driver), imageId);
  });

  it('takes the clicked pixel’s colour, saves it and says so', async () => {
    await startPick();
    assert.equal(await textOf(driver, 'editor-headsup'), 'Click the image to take its nodata colour · Esc cancels');
    const view = await stillView(driver);
    const target = toViewport(view, { x: 200.5, y: 150.5 });
    const hit = toImage(view, target);
    await driver.actions().move({ origin: 'viewport', x: target.x, y: target.y }).perform();
    await screenshot(driver, 'nodata-picking');
    await driver.actions().move({ origin: 'viewport', x: target.x, y: target.y }).press().release().perform();

    await driver.wait(async () => /^Nodata colour updated to #[0-9A-F]{6}$/.test((await textOf(driver, 'editor-notice')) ?? ''), 10000, 'the notice');
    const notice = await textOf(driver, 'editor-notice');
    await screenshot(driver, 'nodata-picked');
    const colour = notice.slice('Nodata colour updated to '.length);
    assert.equal(await savedColour(), colour);
    assert.equal(await picking(), false);
    const record = await call(driver, 'images_get', { imageId });
    const expected = decodedPixel(join(root, 'images', record.relativePath), Math.floor(hit.x), Math.floor(hit.y));
    const got = channels(colour);
    for (let c = 0; c < 3; c++) assert.ok(Math.abs(got[c] - expected[c]) <= 3, `${colour} against the file's ${expected}`);

    await openSettings();
    const field = await driver.findElement(By.id('settings-nodata-color'));
    assert.equal(await field.getAttribute('value'), colour);
    const coverage = await driver.wait(until.elementLocated(testId('nodata-coverage')), 10000);
    assert.match(await text(coverage), /^\d{1,3}\.\d% of the current image matches this rule\.( That is almost all of it — this is likely matching real imagery\.)?$/);
    await driver.executeScript("arguments[0].scrollIntoView({ block: 'center' });", coverage);
    await screenshot(driver, 'nodata-coverage');
    await clickSoon(driver, By.css('[aria-label="Close settings"]'));
  });

  it('Escape leaves the pick and changes nothing', async () => {
    const before = await savedColour();
    await startPick();
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await driver.wait(async () => !(await picking()), 10000, 'the pick ended');
    assert.notEqual(await textOf(driver, 'editor-headsup'), 'Click the image to take its nodata colour · Esc cancels');
    assert.equal(await savedColour(), before);
  });
});
