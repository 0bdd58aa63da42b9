// Keypoints in the real window on a generated pose dataset (kpt_shape [3, 3], three JPEGs): the
// first click creates the whole skeleton, the next places point 1, a tap on point 0 occludes it.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { screenshot } from './support/app.mjs';
import { click, drag, openInEditor, pressKeys, startEditorApp, toImage, toViewport, viewOf, waitForList } from './support/editor.mjs';

const kMakeImages = `
import sys
from PIL import Image, ImageDraw
for i, path in enumerate(sys.argv[1:]):
    img = Image.new('RGB', (480, 360), (90 + 40 * i, 120, 150))
    ImageDraw.Draw(img).ellipse((160, 80, 320, 280), fill=(200, 180, 120))
    img.save(path, quality=90)
`;

function makePoseDataset(root) {
  mkdirSync(join(root, 'images'), { recursive: true });
  mkdirSync(join(root, 'labels'), { recursive: true });
  const names = ['a', 'b', 'c'];
  const made = spawnSync('/usr/bin/python3', ['-c', kMakeImages, ...names.map((n) => join(root, 'images', `${n}.jpg`))], { stdio: 'inherit' });
  assert.equal(made.status, 0, 'the pictures');
  // The shown image (first by path) starts empty; the others carry pose rows that tell the layout.
  const pose = '0 0.5 0.5 0.3 0.4 0.5 0.4 2 0.45 0.55 2 0.55 0.55 1\n';
  for (const n of names) writeFileSync(join(root, 'labels', `${n}.txt`), n === 'a' ? '' : pose);
  writeFileSync(join(root, 'data.yaml'), 'path: .\ntrain: images\nval: images\nkpt_shape: [3, 3]\nnames:\n  0: person\n');
}

describe('keypoints in the editor', () => {
  let session;
  let driver;
  let work;
  let imageId;
  let view;

  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'kestrova-e2e-pose-'));
    makePoseDataset(join(work, 'pose'));
    session = await startEditorApp();
    driver = session.driver;
    imageId = await openInEditor(session, join(work, 'pose'), { candidate: /pose/i });
    view = await viewOf(driver);
  });

  after(async () => {
    await session?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  it('creates the skeleton, places the next point and toggles point 0 with a tap', async () => {
    await pressKeys(driver, 'k');
    const first = toViewport(view, { x: 200, y: 150 });
    await click(driver.actions(), first).perform();
    let [skeleton] = await waitForList(driver, imageId, (l) => l.length === 1, 'the skeleton');
    const points = skeleton.geometry.points;
    assert.equal(skeleton.geometry.type, 'keypoints');
    assert.equal(points.length, 3);
    assert.equal(points[0].visibility, 'visible');
    const p = toImage(view, first);
    assert.ok(Math.abs(points[0].x - p.x) <= 1 && Math.abs(points[0].y - p.y) <= 1, JSON.stringify(points[0]));
    assert.deepEqual(points.slice(1).map((k) => k.visibility), ['notLabeled', 'notLabeled']);

    await click(driver.actions(), toViewport(view, { x: 280, y: 220 })).perform();
    [skeleton] = await waitForList(driver, imageId, (l) => l[0]?.geometry.points[1].visibility === 'visible', 'point 1 placed');
    assert.equal(skeleton.geometry.points[2].visibility, 'notLabeled');

    // Pressed on point 0, wandering, released within 4 pixels of the press.
    await drag(driver.actions(), [first, { x: first.x + 12, y: first.y + 9 }, { x: first.x + 2, y: first.y + 2 }]).perform();
    [skeleton] = await waitForList(driver, imageId, (l) => l[0]?.geometry.points[0].visibility === 'occluded', 'point 0 occluded');
    assert.ok(Math.abs(skeleton.geometry.points[0].x - p.x) <= 1, 'point 0 stays where it was');
    await screenshot(driver, 'editor-keypoints');
  });
});
