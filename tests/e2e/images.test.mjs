// Thumbnails and image views of a copy of coco8 in the real window: the project is initialised
// through commands, and the URLs the image commands hand out load in the page at their sizes;
// the view's image, loaded with cross-origin "anonymous", can be read back from a canvas.
import assert from 'node:assert/strict';
import { cpSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { postMessage, startApp } from './support/app.mjs';

const kCoco8 = join(import.meta.dirname, '..', '..', '..', 'shared', 'datasets', 'coco8');
const kReadBack = readFileSync(join(import.meta.dirname, 'support', 'image-read-back.js'), 'utf8');

// The command's successful answer, or a failure naming what came back.
async function call(driver, cmd, args) {
  const reply = await postMessage(driver, { id: 1, cmd, args });
  const parsed = typeof reply === 'string' && reply.startsWith('{') ? JSON.parse(reply) : { error: reply };
  if (!('ok' in parsed)) throw new Error(`${cmd}: ${JSON.stringify(parsed.error)}`);
  return parsed.ok;
}

// The records of the project's current generation, as the workspace holds them.
function records(root) {
  const workspace = join(root, '.kestrova', 'workspace');
  const manifest = JSON.parse(readFileSync(join(workspace, 'manifest.json'), 'utf8'));
  return readFileSync(join(workspace, manifest.images.path), 'utf8')
    .split('\n')
    .filter((line) => line.trim())
    .map((line) => JSON.parse(line));
}

describe('image thumbnails and views', () => {
  let app;
  let driver;
  let work;
  let root;

  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'kestrova-e2e-coco8-'));
    root = join(work, 'coco8');
    cpSync(kCoco8, root, { recursive: true });
    app = await startApp();
    driver = app.driver;
    await call(driver, 'project_initialize', {
      request: { path: root, format: 'yolo_detection', imagesPath: 'images', labelsPath: 'labels', yamlPath: 'coco8.yaml' },
    });
  });

  after(async () => {
    await app?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  it('loads every thumbnail and view at its size and reads the view back', async () => {
    const images = records(root);
    assert.equal(images.length, 8);
    for (const image of images) {
      const thumbnail = await call(driver, 'images_get_thumbnail', { imageId: image.id });
      const view = await call(driver, 'images_get_view', { imageId: image.id });
      assert.equal(Math.max(thumbnail.asset.width, thumbnail.asset.height), 256);
      assert.equal(view.source.kind, 'direct');
      const seen = await driver.executeAsyncScript(
        `${kReadBack}\nreadBack(arguments[0], arguments[1]).then(arguments[2]);`,
        thumbnail.asset.url,
        view.source.asset.url,
      );
      assert.deepEqual(seen.thumbnail, [thumbnail.asset.width, thumbnail.asset.height], image.relativePath);
      assert.deepEqual(seen.view, [image.width, image.height], image.relativePath);
      assert.equal(seen.readBack, undefined, image.relativePath);
      assert.equal(seen.pixel.length, 4, image.relativePath);
    }
  });
});
