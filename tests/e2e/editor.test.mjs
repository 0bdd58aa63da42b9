// The editor in the real window on a copy of coco8 opened through the open flow: shapes drawn
// with real pointer events, and what the native side holds read back through the page's bridge.
import assert from 'node:assert/strict';
import { cpSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { screenshot } from './support/app.mjs';
import {
  annotationsOf,
  call,
  click,
  drag,
  Key,
  openInEditor,
  pressKeys,
  startEditorApp,
  stillView,
  testId,
  toImage,
  toViewport,
  viewOf,
  waitForList,
} from './support/editor.mjs';

const kCoco8 = join(import.meta.dirname, '..', '..', '..', 'shared', 'datasets', 'coco8');
const near = (actual, expected, what) => assert.ok(Math.abs(actual - expected) <= 1, `${what}: ${actual} is not ${expected} ± 1`);

function ringArea(points) {
  let sum = 0;
  for (let i = 0; i < points.length; i++) {
    const a = points[i];
    const b = points[(i + 1) % points.length];
    sum += a.x * b.y - b.x * a.y;
  }
  return Math.abs(sum) / 2;
}

describe('the editor', () => {
  let session;
  let driver;
  let work;
  let imageId;
  let view;
  const added = async (before, what) => {
    const list = await waitForList(driver, imageId, (l) => l.length === before.length + 1, what);
    const known = new Set(before.map((a) => a.id));
    return list.find((a) => !known.has(a.id));
  };
  // The layout around the canvas may move; every gesture reads the view again.
  const fresh = async () => {
    view = { ...(await stillView(driver)), imageWidth: view.imageWidth, imageHeight: view.imageHeight };
  };
  // A spot in the image away from the shapes drawn before it, in image pixels.
  const spot = (fx, fy) => ({ x: fx * view.imageWidth, y: fy * view.imageHeight });

  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'kestrova-e2e-editor-'));
    cpSync(kCoco8, join(work, 'coco8'), { recursive: true });
    session = await startEditorApp();
    driver = session.driver;
    imageId = await openInEditor(session, join(work, 'coco8'));
    const record = await call(driver, 'images_get_view', { imageId });
    view = { ...(await viewOf(driver)), imageWidth: record.width, imageHeight: record.height };
    await screenshot(driver, 'editor-opened');
  });

  after(async () => {
    await session?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  it('stores an R drag of 120 × 80 screen pixels as one native box in image pixels', async () => {
    await fresh();
    const before = await annotationsOf(driver, imageId);
    await pressKeys(driver, 'r');
    const from = toViewport(view, spot(0.1, 0.1));
    const to = { x: from.x + 120, y: from.y + 80 };
    await drag(driver.actions(), [from, to]).perform();
    const box = await added(before, 'the new box');
    const a = toImage(view, from);
    const b = toImage(view, to);
    assert.equal(box.sourceFormat, 'native');
    assert.equal(box.geometry.type, 'box');
    near(box.geometry.x, a.x, 'x');
    near(box.geometry.y, a.y, 'y');
    near(box.geometry.width, b.x - a.x, 'width');
    near(box.geometry.height, b.y - a.y, 'height');
    await driver.findElement(testId('class-popover'));
    await screenshot(driver, 'editor-box-and-class-popover');
    // A press outside keeps the class; the popover sat beside the box, where later gestures go.
    await (await driver.findElement(testId('tool-hint'))).click();
    await driver.wait(async () => (await driver.findElements(testId('class-popover'))).length === 0, 10000, 'the popover closed');
  });

  it('sends nothing for a drag 1 pixel wide', async () => {
    await fresh();
    const before = await annotationsOf(driver, imageId);
    const from = toViewport(view, spot(0.5, 0.1));
    await drag(driver.actions(), [from, { x: from.x + 1, y: from.y + 60 }]).perform();
    await driver.sleep(400);
    assert.equal((await annotationsOf(driver, imageId)).length, before.length);
  });

  it('deletes a new box when Escape closes its class popover', async () => {
    await fresh();
    const before = await annotationsOf(driver, imageId);
    const from = toViewport(view, spot(0.6, 0.6));
    await drag(driver.actions(), [from, { x: from.x + 50, y: from.y + 40 }]).perform();
    await added(before, 'the box to take back');
    await driver.findElement(testId('class-popover'));
    await pressKeys(driver, Key.ESCAPE);
    await waitForList(driver, imageId, (l) => l.length === before.length, 'the box deleted');
  });

  it('draws an oriented box with angle 0 and turns it through its handle in Select', async () => {
    await fresh();
    const before = await annotationsOf(driver, imageId);
    await (await driver.findElement(testId('tool-obb'))).click();
    await fresh();
    const from = toViewport(view, spot(0.35, 0.35));
    await drag(driver.actions(), [from, { x: from.x + 100, y: from.y + 60 }]).perform();
    const obb = await added(before, 'the oriented box');
    assert.equal(obb.geometry.type, 'orientedBox');
    assert.equal(obb.geometry.angleDeg, 0);
    // The tool button closes the popover (keeping the class) and picks Select.
    await (await driver.findElement(testId('tool-select'))).click();
    await fresh();
    const g = obb.geometry;
    const top = toViewport(view, { x: g.cx, y: g.cy - g.height / 2 });
    const handle = { x: top.x, y: top.y - 24 };
    const centre = toViewport(view, { x: g.cx, y: g.cy });
    await drag(driver.actions(), [handle, { x: centre.x + 90, y: centre.y - 40 }]).perform();
    const [turned] = await waitForList(driver, imageId, (l) => l.some((a) => a.id === obb.id && a.geometry.angleDeg !== 0), 'the turned box').then((l) =>
      l.filter((a) => a.id === obb.id),
    );
    assert.notEqual(turned.geometry.angleDeg, 0);
    await screenshot(driver, 'editor-oriented-box');
  });

  it('closes a polygon of four clicks with a click near the first point', async () => {
    const before = await annotationsOf(driver, imageId);
    await pressKeys(driver, 'p');
    // The polygon tool's format note takes a line of the bar above the canvas.
    await fresh();
    const corners = [spot(0.7, 0.15), spot(0.9, 0.15), spot(0.9, 0.35), spot(0.72, 0.4)].map((p) => toViewport(view, p));
    const actions = driver.actions();
    for (const c of corners) click(actions, c);
    click(actions, { x: corners[0].x + 4, y: corners[0].y + 3 });
    await actions.perform();
    const polygon = await added(before, 'the polygon');
    assert.equal(polygon.geometry.type, 'polygon');
    assert.equal(polygon.geometry.rings.length, 1);
    const ring = polygon.geometry.rings[0];
    assert.equal(ring.length, 4);
    corners.forEach((c, i) => {
      const p = toImage(view, c);
      near(ring[i].x, p.x, `point ${i} x`);
      near(ring[i].y, p.y, `point ${i} y`);
    });
    await (await driver.findElement(testId('tool-select'))).click();
    await screenshot(driver, 'editor-polygon');
  });

  it('takes the polygon back with Ctrl+Z and brings it again with Ctrl+Shift+Z', async () => {
    const before = await annotationsOf(driver, imageId);
    const last = before.at(-1);
    const rows = async () => Number(await (await driver.findElement(testId('annotation-list'))).getAttribute('data-count'));
    assert.equal(last.geometry.type, 'polygon');
    await driver.actions().keyDown(Key.CONTROL).sendKeys('z').keyUp(Key.CONTROL).perform();
    await waitForList(driver, imageId, (l) => !l.some((a) => a.id === last.id), 'the polygon undone');
    await driver.wait(async () => (await rows()) === before.length - 1, 10000, 'the polygon gone from the editor');
    await driver.actions().keyDown(Key.CONTROL).keyDown(Key.SHIFT).sendKeys('z').keyUp(Key.SHIFT).keyUp(Key.CONTROL).perform();
    await waitForList(driver, imageId, (l) => l.some((a) => a.id === last.id), 'the polygon redone');
    await driver.wait(async () => (await rows()) === before.length, 10000, 'the polygon back in the editor');
  });

  let mask;
  it('makes one mask from two strokes 20 image pixels apart within 350 ms (radius 8)', async () => {
    const before = await annotationsOf(driver, imageId);
    await pressKeys(driver, 'b', '[', '[');
    await fresh();
    assert.equal(await (await driver.findElement(testId('brush-radius'))).getAttribute('value'), '8');
    const start = spot(0.15, 0.7);
    const first = [start, { x: start.x + 60, y: start.y }].map((p) => toViewport(view, p));
    const second = [
      { x: start.x + 80, y: start.y },
      { x: start.x + 80, y: start.y + 50 },
    ].map((p) => toViewport(view, p));
    const actions = driver.actions();
    drag(actions, first, { steps: 6, duration: 60 });
    drag(actions, second, { steps: 6, duration: 60 });
    await actions.perform();
    mask = await added(before, 'the mask');
    assert.equal(mask.geometry.type, 'mask');
    // One createMaskWithStroke: a second stroke would have painted it again.
    await driver.sleep(600);
    const [stored] = (await annotationsOf(driver, imageId)).filter((a) => a.id === mask.id);
    assert.equal(stored.revision, 0);
    assert.equal(stored.geometry.maskRef.revision, 0);
    const outline = await call(driver, 'masks_get_outline', { annotationId: mask.id });
    assert.ok(Array.isArray(outline) && outline.length >= 3, `outline ${JSON.stringify(outline)}`);
    mask.outline = outline;
    await screenshot(driver, 'editor-mask');
  });

  it('erases with E over that mask and the outline shrinks', async () => {
    await fresh();
    await pressKeys(driver, 'e');
    const start = spot(0.15, 0.7);
    const across = [
      { x: start.x + 30, y: start.y - 15 },
      { x: start.x + 30, y: start.y + 15 },
    ].map((p) => toViewport(view, p));
    await drag(driver.actions(), across).perform();
    const [erased] = await waitForList(driver, imageId, (l) => l.some((a) => a.id === mask.id && a.revision > 0), 'the erased mask').then((l) =>
      l.filter((a) => a.id === mask.id),
    );
    assert.equal(erased.geometry.maskRef.revision, 1);
    const outline = await call(driver, 'masks_get_outline', { annotationId: mask.id });
    assert.ok(ringArea(outline) < ringArea(mask.outline), 'the erased outline is smaller');
    await pressKeys(driver, 'e', 'v');
  });

  it('shows the Convert menu of a selected box with the format gate of yolo_detection', async () => {
    await fresh();
    const list = await annotationsOf(driver, imageId);
    const box = list.find((a) => a.geometry.type === 'box' && a.sourceFormat === 'native');
    const g = box.geometry;
    await click(driver.actions(), toViewport(view, { x: g.x + g.width / 2, y: g.y + g.height / 2 })).perform();
    await (await driver.findElement(testId('convert-menu-button'))).click();
    const menu = await driver.findElement(testId('convert-menu'));
    const entries = await menu.findElements(testId('convert-entry'));
    const toPolygon = entries[0];
    assert.equal(await toPolygon.getText(), 'To polygon');
    assert.equal(await toPolygon.getAttribute('disabled'), 'true');
    assert.equal(
      await toPolygon.getAttribute('title'),
      "Polygons can't be written to YOLO detection on export — convert them first, or export to another format.",
    );
    await screenshot(driver, 'editor-convert-menu');
    await pressKeys(driver, Key.ESCAPE);
  });

  it('looks right in both themes', async () => {
    for (const theme of ['light', 'dark']) {
      await driver.executeScript(`document.documentElement.dataset.theme = arguments[0];`, theme);
      await driver.sleep(400);
      await screenshot(driver, `editor-theme-${theme}`);
    }
    await driver.executeScript(`delete document.documentElement.dataset.theme;`);
  });
});
