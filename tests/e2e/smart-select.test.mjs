// Smart select in the real window, with a stand-in model whose masks are known discs: before a
// model is chosen the tool says where one is set up; the AI assist tab lists and chooses it, a
// click and a dragged box give its candidates, Tab cycles, Enter keeps one as a polygon, and a
// scientific raster is refused.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { cpSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, it } from 'node:test';
import { By, until } from 'selenium-webdriver';

import { screenshot, startApp } from './support/app.mjs';
import { call, click, drag, Key, openFromRecents, pickInFilmstrip, pressKeys, testId, toImage, toViewport, viewOf, waitForEditor, waitForList } from './support/editor.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const kDatasets = join(here, '..', '..', '..', 'shared', 'datasets');
const kModel = 'sam2.1-hiera-small';
// The stand-in's discs, in model pixels of its 1024 × 1024 input; its best is the second.
const kRadii = [80, 160, 240];

function installStandIn(dataDir) {
  const made = spawnSync('/usr/bin/python3', [join(here, 'support', 'smart_select_model.py'), join(dataDir, 'models')], { stdio: 'inherit' });
  assert.equal(made.status, 0, 'the stand-in model');
}

/** How far the ring strays, in image pixels, from the disc of `radius` around `centre`. */
function strayFromDisc(ring, centre, radius, width, height) {
  const a = (radius * width) / 1024;
  const b = (radius * height) / 1024;
  let worst = 0;
  for (const p of ring) {
    const dx = p.x - centre.x;
    const dy = p.y - centre.y;
    const r = Math.hypot(dx / a, dy / b);
    worst = Math.max(worst, Math.abs(r - 1) * Math.min(a, b));
  }
  return worst;
}

const text = (el) => el.getText();

describe('Smart select on coco8-seg', () => {
  let app;
  let driver;
  let work;
  let data;
  let imageId;

  const readJson = (name) => {
    const file = join(data, name);
    return existsSync(file) ? JSON.parse(readFileSync(file, 'utf8')) : null;
  };
  const button = (label, within = driver) => within.findElement(By.xpath(`.//button[normalize-space(.)=${JSON.stringify(label)}]`));
  const modelRow = (id) => driver.findElement(By.css(`[data-testid="ai-model"][data-model-id="${id}"]`));
  const shapeButton = () => driver.findElements(testId('smart-cycle')).then((found) => (found.length ? found[0].getText() : null));
  const waitForShape = (label) => driver.wait(async () => (await shapeButton().catch(() => null)) === label, 30000, `"${label}"`);

  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'kestrova-e2e-smart-'));
    const root = join(work, 'coco8-seg');
    cpSync(join(kDatasets, 'coco8-seg'), root, { recursive: true });
    renameSync(join(root, 'coco8-seg.yaml'), join(root, 'data.yaml'));
    app = await startApp();
    driver = app.driver;
    data = join(app.home.env.XDG_DATA_HOME, 'org.kestrova.Kestrova');
    installStandIn(data);
    await driver.wait(until.elementLocated(testId('open-flow')), 20000);
    await openFromRecents(driver, root, { format: 'yolo_segmentation' });
    imageId = await waitForEditor(driver);
  });

  after(async () => {
    await app?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  it('says that Smart select needs a model, from its button and from S, and opens Settings at AI assist', async () => {
    await waitForEditor(driver);
    const tool = await driver.findElement(testId('tool-smart'));
    assert.equal(await tool.getAttribute('aria-disabled'), 'true');
    const toastSays = async () => {
      const toast = await driver.wait(until.elementLocated(testId('toast')), 5000);
      assert.equal(await toast.getText(), 'Smart Select needs a segmentation model first.Open Settings → AI assist');
    };
    const openFromToast = async () => {
      await (await driver.findElement(testId('toast-action'))).click();
      const tab = await driver.wait(until.elementLocated(By.xpath("//button[@role='tab' and normalize-space(.)='AI assist']")), 10000);
      assert.equal(await tab.getAttribute('aria-selected'), 'true');
      await driver.wait(async () => (await driver.findElements(testId('ai-model'))).length === 5, 10000, 'the models listed');
      assert.equal((await driver.findElements(testId('toast'))).length, 0, 'the toast went with its action');
      await (await button('Done')).click();
      await driver.wait(async () => (await driver.findElements(By.css('.settings-window'))).length === 0, 5000, 'the settings closed');
    };
    await tool.click();
    await toastSays();
    assert.equal(await (await driver.findElement(testId('tool-select'))).getAttribute('aria-pressed'), 'true');
    for (const theme of ['light', 'dark']) {
      await driver.executeScript('document.documentElement.dataset.theme = arguments[0];', theme);
      await driver.sleep(300);
      await screenshot(driver, `smart-select-needs-model-${theme}`);
    }
    await driver.executeScript('delete document.documentElement.dataset.theme;');
    await openFromToast();
    await pressKeys(driver, 's');
    await toastSays();
    await openFromToast();
  });

  it('lists the models, shows terms without downloading, and chooses the installed one', async () => {
    await (await driver.findElement(testId('settings-button'))).click();
    await (await driver.wait(until.elementLocated(By.xpath("//button[@role='tab' and normalize-space(.)='AI assist']")), 10000)).click();
    await driver.wait(async () => (await driver.findElements(testId('ai-model'))).length === 5, 10000, 'five models');
    const rows = await driver.findElements(testId('ai-model'));
    const ids = await Promise.all(rows.map((r) => r.getAttribute('data-model-id')));
    assert.equal(ids[0], kModel);
    const small = await modelRow(kModel);
    assert.ok(await button('Use this model', small));
    assert.ok(await button('Remove', small));
    // Only the models whose published checksums are known can be fetched.
    const downloadable = ['efficientsam-s', 'sam3-tracker-fp16'];
    for (const id of ids.slice(1)) {
      const offered = (await (await modelRow(id)).findElements(By.xpath(".//button[normalize-space(.)='Download']"))).length > 0;
      assert.equal(offered, downloadable.includes(id), id);
    }

    const sam = 'sam3-tracker-fp16';
    await (await button('Read the SAM License (Meta)', await modelRow(sam))).click();
    const terms = await driver.wait(until.elementLocated(testId('ai-terms-text')), 10000);
    assert.match(await text(terms), /^SAM License/);
    await screenshot(driver, 'smart-select-terms');
    await (await button('Close')).click();
    await driver.wait(async () => (await driver.findElements(testId('ai-terms'))).length === 0, 5000, 'the terms closed');
    assert.deepEqual(readJson('app-settings.json')?.acceptedModelLicenses ?? [], []);

    await (await button('Use this model', await modelRow(kModel))).click();
    await driver.wait(async () => (await (await modelRow(kModel)).getText()).includes('In use'), 20000, '"In use"');
    await driver.wait(async () => (await call(driver, 'segmenter_status')).activeModelId === kModel, 20000, 'the model active');
    const status = await call(driver, 'segmenter_status');
    assert.equal(status.ready, true);
    await screenshot(driver, 'smart-select-ai-assist');
    await (await button('Done')).click();
  });

  it('outlines a clicked object, cycles with Tab and keeps the shown shape with Enter', async () => {
    await waitForEditor(driver);
    await pressKeys(driver, 's');
    const canvas = await driver.findElement(testId('editor-canvas'));
    await driver.wait(async () => (await canvas.getAttribute('data-tool')) === 'smart', 10000, 'the smart tool');
    const { width, height } = await call(driver, 'images_get_view', { imageId });
    const view = await viewOf(driver);
    const target = toViewport(view, { x: width / 2, y: height / 2 });
    const clicked = toImage(view, target);
    await click(driver.actions(), target).perform();
    await waitForShape('Shape 2/3');
    await driver.sleep(200);
    await screenshot(driver, 'smart-select-candidates');
    await pressKeys(driver, Key.TAB);
    await waitForShape('Shape 3/3');
    await pressKeys(driver, Key.ENTER);
    const list = await waitForList(driver, imageId, (l) => l.some((a) => a.geometry.type === 'polygon' && a.sourceFormat === 'native'), 'the kept polygon');
    const kept = list.filter((a) => a.geometry.type === 'polygon' && a.sourceFormat === 'native');
    assert.equal(kept.length, 1);
    assert.equal(kept[0].geometry.rings.length, 1);
    const stray = strayFromDisc(kept[0].geometry.rings[0], clicked, kRadii[2], width, height);
    assert.ok(stray < 6, `the ring strays ${stray} px from the third disc`);
    assert.equal((await driver.findElements(testId('class-popover'))).length, 0);
    await driver.sleep(200);
    await screenshot(driver, 'smart-select-kept');
  });

  it('keeps the best shape of a dragged box around its centre', async () => {
    const { width, height } = await call(driver, 'images_get_view', { imageId });
    const view = await viewOf(driver);
    const from = toViewport(view, { x: width / 2 - 80, y: height / 2 - 60 });
    const to = toViewport(view, { x: width / 2 + 60, y: height / 2 + 40 });
    const a = toImage(view, from);
    const b = toImage(view, to);
    await drag(driver.actions(), [from, to]).perform();
    await waitForShape('Shape 2/3');
    await driver.sleep(200);
    await screenshot(driver, 'smart-select-box');
    const before = (await call(driver, 'annotations_list', { imageId })).length;
    await pressKeys(driver, Key.ENTER);
    const list = await waitForList(driver, imageId, (l) => l.length === before + 1, 'the second kept polygon');
    const ring = list.at(-1).geometry.rings[0];
    const stray = strayFromDisc(ring, { x: (a.x + b.x) / 2, y: (a.y + b.y) / 2 }, kRadii[1], width, height);
    assert.ok(stray < 6, `the ring strays ${stray} px from the second disc around the box's centre`);
  });

  it('reads a neighbouring image ahead and clears a prompt with Escape', async () => {
    const folder = join(data, 'embeddings', kModel);
    await driver.wait(() => existsSync(folder) && readdirSync(folder).filter((f) => f.endsWith('.bin')).length >= 2, 60000, 'a neighbour in the embedding cache');
    const view = await viewOf(driver);
    const { width, height } = await call(driver, 'images_get_view', { imageId });
    await click(driver.actions(), toViewport(view, { x: width / 3, y: height / 3 })).perform();
    await waitForShape('Shape 2/3');
    await pressKeys(driver, Key.ESCAPE);
    await driver.wait(async () => (await shapeButton()) === null, 5000, 'the prompt cleared');
    assert.equal((await driver.findElements(testId('smart-keep'))).length, 0);
  });
});

// A 16-bit grey TIFF beside a small JPEG.
const kMakeRasters = `
import sys, numpy as np, tifffile
from PIL import Image
tif, jpg = sys.argv[1:3]
y, x = np.mgrid[0:120, 0:160]
tifffile.imwrite(tif, ((7 * y + 3 * x) % 65536).astype(np.uint16), photometric="minisblack")
Image.new("RGB", (64, 48), (90, 120, 150)).save(jpg, quality=90)
`;

describe('Smart select on a scientific raster', () => {
  let app;
  let driver;
  let work;

  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'kestrova-e2e-smart-tiff-'));
    const root = join(work, 'rasters');
    mkdirSync(join(root, 'images', 'train'), { recursive: true });
    mkdirSync(join(root, 'labels', 'train'), { recursive: true });
    const made = spawnSync('/usr/bin/python3', ['-c', kMakeRasters, join(root, 'images', 'train', 'ramp.tif'), join(root, 'images', 'train', 'photo.jpg')], { stdio: 'inherit' });
    assert.equal(made.status, 0, 'the pictures');
    writeFileSync(join(root, 'data.yaml'), 'path: .\ntrain: images/train\nval: images/train\nnames:\n  0: cell\n');
    app = await startApp();
    driver = app.driver;
    installStandIn(join(app.home.env.XDG_DATA_HOME, 'org.kestrova.Kestrova'));
    await driver.wait(until.elementLocated(testId('open-flow')), 20000);
    await call(driver, 'app_settings_set', { settings: { smartSelectModelId: kModel } });
    await openFromRecents(driver, root);
  });

  after(async () => {
    await app?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  it('says why the tool is unavailable for a TIFF', async () => {
    const all = await call(driver, 'images_list', { limit: 10 });
    const tiff = all.items.find((image) => image.relativePath.endsWith('ramp.tif')).id;
    await pickInFilmstrip(driver, tiff);
    await driver.wait(async () => (await call(driver, 'segmenter_status')).ready, 20000, 'the model active');
    await driver.wait(async () => (await driver.findElement(testId('tool-smart'))).isEnabled(), 20000, 'the smart tool enabled');
    await pressKeys(driver, 's');
    const status = await driver.wait(until.elementLocated(testId('smart-status')), 10000);
    assert.match(await status.getText(), /^Smart Select is unavailable for this image: /);
  });
});
