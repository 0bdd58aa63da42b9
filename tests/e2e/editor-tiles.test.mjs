// A large tiled TIFF in the real window: the canvas shows the one display tile of the coarsest
// level over the whole image, a box drawn on it lands in the image's own pixels, and "All
// channels" shows one view per channel.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { By, until } from 'selenium-webdriver';

import { screenshot, startApp } from './support/app.mjs';
import { call, drag, Key, openFromRecents, pressKeys, testId, toImage, viewOf, waitForEditor } from './support/editor.mjs';

const kSide = 2048;
const kLevels = 4; // 2048, 1024, 512, 256

// RGB in 256 × 256 tiles: red across, green down, blue a checkerboard.
const kMakeImage = `
import sys, numpy as np, tifffile
side = int(sys.argv[2])
y, x = np.mgrid[0:side, 0:side]
rgb = np.stack([(x // 8) % 256, (y // 8) % 256, ((x // 64 + y // 64) % 2) * 255], axis=-1).astype(np.uint8)
tifffile.imwrite(sys.argv[1], rgb, photometric="rgb", tile=(256, 256))
`;

function makeDataset(root) {
  const images = join(root, 'images', 'train');
  const labels = join(root, 'labels', 'train');
  mkdirSync(images, { recursive: true });
  mkdirSync(labels, { recursive: true });
  const made = spawnSync('/usr/bin/python3', ['-c', kMakeImage, join(images, 'slide.tif'), String(kSide)], { stdio: 'inherit' });
  assert.equal(made.status, 0, 'the tiled TIFF');
  writeFileSync(join(labels, 'slide.txt'), '0 0.5 0.5 0.1 0.1\n');
  writeFileSync(join(root, 'data.yaml'), 'path: .\ntrain: images/train\nval: images/train\nnames:\n  0: cell\n');
}

// The picture the canvas shows, as the page has it.
const kPicture = `
  const i = document.querySelector('img.kvo-editor-image');
  return i ? { src: i.currentSrc || i.src, loaded: i.complete && i.naturalWidth > 0, w: i.naturalWidth, h: i.naturalHeight } : null;
`;

describe('a tiled 2048 × 2048 TIFF in the editor', () => {
  let app;
  let driver;
  let work;
  let imageId;

  const picture = () => driver.executeScript(kPicture);

  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'kestrova-e2e-tiles-'));
    const root = join(work, 'slides');
    makeDataset(root);
    app = await startApp();
    driver = app.driver;
    await driver.wait(until.elementLocated(testId('open-flow')), 20000);
    await openFromRecents(driver, root);
    await waitForEditor(driver);
    imageId = await (await driver.findElement(testId('editor'))).getAttribute('data-image-id');
  });

  after(async () => {
    await app?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  it('is a tiled source of four levels', async () => {
    const view = await call(driver, 'images_get_view', { imageId });
    assert.equal(view.source.kind, 'tiled');
    assert.deepEqual([view.source.raster.width, view.source.raster.levelCount], [kSide, kLevels]);
  });

  it('shows the coarsest level\'s one tile over the whole image, and zooming asks for no other', async () => {
    await driver.wait(async () => (await picture())?.loaded, 30000, 'the coarsest tile');
    const shown = await picture();
    assert.deepEqual([shown.w, shown.h], [256, 256], JSON.stringify(shown));
    const fitted = await viewOf(driver);
    // Drawn over the whole image area: the picture spans the image's width on screen.
    const span = await driver.executeScript(`return document.querySelector('img.kvo-editor-image').getBoundingClientRect().width;`);
    assert.ok(Math.abs(span - kSide * fitted.scale) <= 2, JSON.stringify({ span, scale: fitted.scale }));
    await screenshot(driver, 'editor-tiles-fitted');

    for (let i = 0; i < 12 && (await viewOf(driver)).scale < 1; i++) await pressKeys(driver, '=');
    assert.ok((await viewOf(driver)).scale > fitted.scale);
    await driver.sleep(300);
    assert.equal((await picture()).src, shown.src, 'the same tile');
    await pressKeys(driver, '0');
  });

  it('places a box drawn over the tile in the image\'s own pixels', async () => {
    await pressKeys(driver, 'r');
    const view = await viewOf(driver);
    const centre = { x: Math.round(view.rect.x + view.rect.width / 2), y: Math.round(view.rect.y + view.rect.height / 2) };
    const from = { x: centre.x - 60, y: centre.y - 40 };
    await drag(driver.actions(), [from, { x: from.x + 120, y: from.y + 80 }]).perform();
    const want = toImage(view, from);
    let box = null;
    await driver.wait(async () => {
      const list = await call(driver, 'annotations_list', { imageId });
      box = list.find((a) => a.sourceFormat === 'native')?.geometry ?? null;
      return box !== null;
    }, 10000, 'the drawn box');
    const tolerance = 1 / view.scale + 1;
    for (const [got, expected] of [[box.x, want.x], [box.y, want.y], [box.width, 120 / view.scale], [box.height, 80 / view.scale]]) {
      assert.ok(Math.abs(got - expected) <= tolerance, JSON.stringify({ box, want, scale: view.scale }));
    }
    await pressKeys(driver, 'v');
  });

  it('shows one view per channel in "All channels", then the composite again', async () => {
    const composite = (await picture()).src;
    // Composite → All channels.
    await driver.actions().keyDown(Key.SHIFT).sendKeys('c').keyUp(Key.SHIFT).perform();
    const grid = await driver.wait(until.elementLocated(testId('channel-grid')), 10000);
    await driver.wait(
      async () =>
        driver.executeScript(
          `const imgs = [...document.querySelectorAll('[data-testid="channel-grid-cell"] img')];
           return imgs.length === 3 && imgs.every((i) => i.complete && i.naturalWidth > 0);`,
        ),
      30000,
      'a loaded view of each channel',
    );
    const captions = await Promise.all((await grid.findElements(By.css('figcaption'))).map((f) => f.getText()));
    assert.equal(captions.length, 3, JSON.stringify(captions));
    const sources = await driver.executeScript(
      `return [...document.querySelectorAll('[data-testid="channel-grid-cell"] img')].map((i) => i.src);`,
    );
    assert.equal(new Set([...sources, composite]).size, 4, 'a tile of its own for each channel');
    await screenshot(driver, 'editor-tiles-channel-grid');

    // All channels → Single: the grid closes and the band's tile is shown.
    await driver.actions().keyDown(Key.SHIFT).sendKeys('c').keyUp(Key.SHIFT).perform();
    await driver.wait(async () => (await driver.findElements(testId('channel-grid'))).length === 0, 10000, 'the grid closing');
    await driver.wait(async () => (await picture())?.loaded, 30000, 'the band\'s tile');
  });
});
