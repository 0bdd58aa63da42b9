// A large tiled TIFF in the real window: the canvas draws the display tiles of the pyramid level
// its zoom needs over the coarse whole-image tile, asks for finer tiles as it zooms in and for
// others as it pans, keeps the shapes above them, and shows one view per channel in "All channels".
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { By, until } from 'selenium-webdriver';

import { screenshot, startApp } from './support/app.mjs';
import { call, drag, Key, openFromRecents, pressKeys, testId, toImage, viewOf, waitForEditor } from './support/editor.mjs';

const kSide = 4096;
const kLevels = 5; // 4096, 2048, 1024, 512, 256
// Node.compareDocumentPosition's answers.
const kPreceding = 2;
const kFollowing = 4;

// RGB in 256 × 256 tiles: red across, green down, blue an 8-pixel checkerboard, so a tile of
// level 0 shows squares 8 pixels wide and one of level 2 squares 2 pixels wide.
const kMakeImage = `
import sys, numpy as np, tifffile
side = int(sys.argv[2])
y, x = np.mgrid[0:side, 0:side]
rgb = np.stack([(x // 16) % 256, (y // 16) % 256, ((x // 8 + y // 8) % 2) * 255], axis=-1).astype(np.uint8)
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

// The tile layer as the page has it: its level, its counters and the tiles on the page.
const kTileState = `
  const el = document.querySelector('[data-testid="editor-tiles"]');
  if (!el) return null;
  const tiles = [...el.querySelectorAll('img[data-tile]')].map((i) => ({
    key: i.dataset.tile, loaded: i.complete && i.naturalWidth > 0, w: i.naturalWidth, h: i.naturalHeight,
  }));
  return { hidden: el.hidden, level: el.dataset.level, shown: Number(el.dataset.shown), requested: Number(el.dataset.requested), tiles };
`;

// The level-`level` tiles that meet the canvas at this view.
function tilesInView(view, level) {
  const side = 256 * 2 ** level;
  const left = Math.max(0, -view.x / view.scale);
  const top = Math.max(0, -view.y / view.scale);
  const right = Math.min(kSide, (view.rect.width - view.x) / view.scale);
  const bottom = Math.min(kSide, (view.rect.height - view.y) / view.scale);
  const keys = [];
  for (let y = Math.floor(top / side); y < Math.ceil(bottom / side); y++) {
    for (let x = Math.floor(left / side); x < Math.ceil(right / side); x++) keys.push(`${level}/${x}/${y}`);
  }
  return keys;
}

// The level a view scale needs: the coarsest with a level pixel for every screen pixel.
const levelFor = (scale) => Math.min(kLevels - 1, Math.max(0, Math.floor(-Math.log2(scale) + 1e-9)));

describe('a tiled 4096 × 4096 TIFF in the editor', () => {
  let app;
  let driver;
  let work;

  const tileState = () => driver.executeScript(kTileState);

  /** Waits until every tile of the view's level that meets the canvas is loaded on the page. */
  async function waitForViewTiles(what) {
    let state = null;
    let want = [];
    try {
      await driver.wait(async () => {
        const view = await viewOf(driver);
        state = await tileState();
        want = tilesInView(view, levelFor(view.scale));
        if (!state || state.level !== String(levelFor(view.scale))) return false;
        const loaded = new Set(state.tiles.filter((t) => t.loaded).map((t) => t.key));
        return want.every((key) => loaded.has(key));
      }, 60000, what);
    } catch (error) {
      await screenshot(driver, 'editor-tiles-waiting');
      throw new Error(`${error.message}: want ${JSON.stringify(want)}, page ${JSON.stringify(state)}`);
    }
    return { state, want };
  }

  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'kestrova-e2e-tiles-'));
    const root = join(work, 'slides');
    makeDataset(root);
    app = await startApp();
    driver = app.driver;
    await driver.wait(until.elementLocated(testId('open-flow')), 20000);
    await openFromRecents(driver, root);
    await waitForEditor(driver);
  });

  after(async () => {
    await app?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  it('is a tiled source of five levels', async () => {
    const id = await (await driver.findElement(testId('editor'))).getAttribute('data-image-id');
    const view = await call(driver, 'images_get_view', { imageId: id });
    assert.equal(view.source.kind, 'tiled');
    assert.deepEqual([view.source.raster.width, view.source.raster.levelCount], [kSide, kLevels]);
  });

  it('draws the fitted view from the tiles of the level its scale needs, under the shapes', async () => {
    const view = await viewOf(driver);
    const level = levelFor(view.scale);
    assert.ok(level > 0 && level < kLevels - 1, `fitted at scale ${view.scale}`);
    const { state } = await waitForViewTiles('the fitted view tiles');
    assert.equal(state.hidden, false);
    // Only tiles of that level or coarser ones are on the page.
    assert.ok(state.tiles.every((t) => Number(t.key.split('/')[0]) >= level), JSON.stringify(state.tiles));
    const order = await driver.executeScript(
      `const tiles = document.querySelector('[data-testid="editor-tiles"]');
       return [document.querySelector('img.kvo-editor-image'), document.querySelector('.kvo-editor-layer')]
         .map((el) => tiles.compareDocumentPosition(el));`,
    );
    assert.deepEqual(order, [kPreceding, kFollowing]);
    await driver.sleep(200);
    await screenshot(driver, 'editor-tiles-fitted');
  });

  it('asks for finer tiles as it zooms in and shows level 0 at full resolution', async () => {
    const before = await tileState();
    // The zoom key, about the canvas's centre (WebKit's driver follows a wheel action with one
    // scrolling back, so a wheel gesture nets nothing here).
    for (let i = 0; i < 30 && (await viewOf(driver)).scale < 1; i++) await pressKeys(driver, '=');
    const view = await viewOf(driver);
    assert.ok(view.scale >= 1, `zoomed to ${view.scale}`);
    const { state, want } = await waitForViewTiles('the level-0 tiles');
    assert.ok(state.requested > before.requested, JSON.stringify({ before: before.requested, after: state.requested }));
    assert.ok(want.length > 0);
    // Full-size tiles whose checkerboard squares are eight pixels wide: level 0's own pixels.
    const blue = await driver.executeScript(
      `const i = document.querySelector('img[data-tile="' + arguments[0] + '"]');
       const c = document.createElement('canvas');
       c.width = i.naturalWidth; c.height = i.naturalHeight;
       const g = c.getContext('2d');
       g.drawImage(i, 0, 0);
       return [0, 2, 7, 8].map((x) => g.getImageData(x, 0, 1, 1).data[2]);`,
      want[0],
    );
    assert.ok(blue[0] === blue[1] && blue[0] === blue[2] && blue[0] !== blue[3], JSON.stringify(blue));
    const sizes = state.tiles.filter((t) => want.includes(t.key)).map((t) => [t.w, t.h]);
    assert.ok(sizes.every(([w, h]) => w === 256 && h === 256), JSON.stringify(sizes));
    await driver.sleep(200);
    await screenshot(driver, 'editor-tiles-level0');
  });

  it('asks for the tiles a pan uncovers, and a box drawn over them lands in image pixels', async () => {
    const before = await tileState();
    await pressKeys(driver, 'h');
    const view = await viewOf(driver);
    const centre = { x: Math.round(view.rect.x + view.rect.width / 2), y: Math.round(view.rect.y + view.rect.height / 2) };
    await drag(driver.actions(), [centre, { x: centre.x - 500, y: centre.y - 300 }], { steps: 10, duration: 200 }).perform();
    const { state } = await waitForViewTiles('the tiles after a pan');
    assert.ok(state.requested > before.requested, JSON.stringify({ before: before.requested, after: state.requested }));

    await pressKeys(driver, 'r');
    const moved = await viewOf(driver);
    const from = { x: centre.x - 60, y: centre.y - 40 };
    await drag(driver.actions(), [from, { x: from.x + 120, y: from.y + 80 }]).perform();
    const id = await (await driver.findElement(testId('editor'))).getAttribute('data-image-id');
    const want = toImage(moved, from);
    let box = null;
    await driver.wait(async () => {
      const list = await call(driver, 'annotations_list', { imageId: id });
      box = list.find((a) => a.sourceFormat === 'native')?.geometry ?? null;
      return box !== null;
    }, 10000, 'the drawn box');
    for (const [got, expected] of [[box.x, want.x], [box.y, want.y], [box.width, 120 / moved.scale], [box.height, 80 / moved.scale]]) {
      assert.ok(Math.abs(got - expected) <= 1, JSON.stringify({ box, want, scale: moved.scale }));
    }
    await driver.sleep(200);
    await screenshot(driver, 'editor-tiles-box');
    await pressKeys(driver, 'v');
  });

  it('drops the finer tiles when zoomed back out and takes the coarser ones from its cache', async () => {
    const before = await tileState();
    await pressKeys(driver, '0');
    const view = await viewOf(driver);
    const level = levelFor(view.scale);
    const { state } = await waitForViewTiles('the fitted tiles again');
    assert.ok(state.tiles.every((t) => Number(t.key.split('/')[0]) >= level), JSON.stringify(state.tiles.map((t) => t.key)));
    assert.equal(state.requested, before.requested, 'nothing asked for again');
  });

  it('shows one view per channel in "All channels", then tiles the chosen band again', async () => {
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
    assert.equal((await tileState()).hidden, true, 'no tiles under the grid');
    await screenshot(driver, 'editor-tiles-channel-grid');

    // All channels → Single: the band's own tiles.
    await driver.actions().keyDown(Key.SHIFT).sendKeys('c').keyUp(Key.SHIFT).perform();
    await driver.wait(async () => (await driver.findElements(testId('channel-grid'))).length === 0, 10000, 'the grid closing');
    const { state } = await waitForViewTiles('the single band tiles');
    assert.equal(state.hidden, false);
  });
});

