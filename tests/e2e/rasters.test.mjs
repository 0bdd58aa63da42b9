// A scientific raster in the real window: a generated 16-bit grey TIFF beside a JPEG, the
// project initialised through commands and opened from the recent projects. The TIFF's
// thumbnail loads in the filmstrip, and the editor shows it through a display tile.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { until } from 'selenium-webdriver';

import { screenshot, startApp } from './support/app.mjs';
import { call, openFromRecents, pickInFilmstrip, testId } from './support/editor.mjs';

// A 520 × 300 ramp of (7 y + 3 x) mod 65536 in strips, and a small photo.
const kMakeImages = `
import sys, numpy as np, tifffile
from PIL import Image
tif, jpg = sys.argv[1:3]
y, x = np.mgrid[0:300, 0:520]
tifffile.imwrite(tif, ((7 * y + 3 * x) % 65536).astype(np.uint16), photometric="minisblack", rowsperstrip=16)
Image.new("RGB", (64, 48), (90, 120, 150)).save(jpg, quality=90)
`;

function makeDataset(root) {
  const images = join(root, 'images', 'train');
  const labels = join(root, 'labels', 'train');
  mkdirSync(images, { recursive: true });
  mkdirSync(labels, { recursive: true });
  const made = spawnSync('/usr/bin/python3', ['-c', kMakeImages, join(images, 'ramp.tif'), join(images, 'photo.jpg')], { stdio: 'inherit' });
  assert.equal(made.status, 0, 'the pictures');
  for (const stem of ['ramp', 'photo']) writeFileSync(join(labels, `${stem}.txt`), '0 0.5 0.5 0.2 0.2\n');
  writeFileSync(join(root, 'data.yaml'), 'path: .\ntrain: images/train\nval: images/train\nnames:\n  0: cell\n');
}

describe('a 16-bit TIFF in the window', () => {
  let app;
  let driver;
  let work;
  let tiffId;

  // The loaded size of an image element, or null while it has none.
  const loadedSize = (css) =>
    driver.executeScript(
      `const i = document.querySelector(arguments[0]);
       return i && i.complete && i.naturalWidth > 0 ? { w: i.naturalWidth, h: i.naturalHeight, src: i.currentSrc || i.src } : null;`,
      css,
    );

  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'kestrova-e2e-rasters-'));
    const root = join(work, 'rasters');
    makeDataset(root);
    app = await startApp();
    driver = app.driver;
    await driver.wait(until.elementLocated(testId('open-flow')), 20000);
    await openFromRecents(driver, root);
    const all = await call(driver, 'images_list', { limit: 10 });
    tiffId = all.items.find((image) => image.relativePath.endsWith('ramp.tif'))?.id;
    assert.ok(tiffId, JSON.stringify(all.items.map((image) => image.relativePath)));
  });

  after(async () => {
    await app?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  it('loads its thumbnail in the filmstrip', async () => {
    const css = `[data-testid="filmstrip-cell"][data-image-id="${tiffId}"] img.thumbnail`;
    let size = null;
    await driver.wait(async () => (size = await loadedSize(css)) !== null, 30000, 'the TIFF thumbnail');
    // A raster's thumbnail is a display tile of a power-of-two level, at most 256 on a side.
    assert.ok(size.w > 0 && size.w <= 256 && Math.abs(size.w / size.h - 520 / 300) < 0.05, JSON.stringify(size));
  });

  it('shows it in the editor through a display tile', async () => {
    const view = await call(driver, 'images_get_view', { imageId: tiffId });
    assert.equal(view.source.kind, 'tiled');
    assert.deepEqual([view.width, view.height], [520, 300]);
    await pickInFilmstrip(driver, tiffId);
    let size = null;
    await driver.wait(async () => (size = await loadedSize('img.kvo-editor-image')) !== null, 30000, 'the display tile');
    assert.ok(size.w > 0 && size.h > 0, JSON.stringify(size));
    // The tile, not the file: the page cannot decode a 16-bit TIFF itself.
    assert.doesNotMatch(size.src, /ramp\.tif/);
    assert.equal((await driver.findElements(testId('editor-alert'))).length, 0);
    // A grey ramp: the tile's pixels differ from one corner to the other.
    const corners = await driver.executeScript(
      `const i = document.querySelector('img.kvo-editor-image');
       const c = document.createElement('canvas');
       c.width = i.naturalWidth; c.height = i.naturalHeight;
       const g = c.getContext('2d');
       g.drawImage(i, 0, 0);
       const at = (x, y) => [...g.getImageData(x, y, 1, 1).data];
       return [at(0, 0), at(c.width - 1, c.height - 1)];`,
    );
    assert.notDeepEqual(corners[0], corners[1], JSON.stringify(corners));
    await driver.sleep(300);
    await screenshot(driver, 'rasters-tiff-editor');
  });
});
