// Helpers of the editor's end-to-end tests: opening a folder through the open flow, reaching the
// editor, pointer gestures in image pixels through the canvas's view transform, and the stored
// state read back through the page's bridge.
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { By, Key, Origin, until } from 'selenium-webdriver';

import { postMessage, screenshot, startApp } from './app.mjs';
import { startPortal } from './portal.mjs';

export const testId = (id) => By.css(`[data-testid="${id}"]`);

/** The command's successful answer, or a failure naming what came back. */
export async function call(driver, cmd, args = {}) {
  const reply = await postMessage(driver, { id: 1, cmd, args });
  const parsed = typeof reply === 'string' && reply.startsWith('{') ? JSON.parse(reply) : { error: reply };
  if (!('ok' in parsed)) throw new Error(`${cmd}: ${JSON.stringify(parsed.error ?? parsed)}`);
  return parsed.ok;
}

/** A window with the portal stand-in, ready to answer the folder picker. */
export async function startEditorApp() {
  process.env.GTK_USE_PORTAL = '1';
  const app = await startApp();
  const answersFile = join(app.home.home, 'answers.json');
  writeFileSync(answersFile, '[]');
  await app.driver.wait(until.elementLocated(testId('open-flow')), 20000);
  const portal = await startPortal(answersFile, join(app.home.home, 'requests.jsonl'));
  return {
    app,
    driver: app.driver,
    answer: (...paths) => writeFileSync(answersFile, JSON.stringify(paths)),
    async stop() {
      await app.stop();
      portal.kill('SIGTERM');
    },
  };
}

/** Opens the folder through the open flow's picker and review, then the annotate view's first image. */
export async function openInEditor(session, folder, { candidate } = {}) {
  const { driver } = session;
  session.answer(folder);
  await (await driver.findElement(testId('browse-folders'))).click();
  await driver.wait(async () => {
    const flow = await driver.findElements(testId('open-flow'));
    return flow.length > 0 && (await flow[0].getAttribute('data-step')) === 'needsSetup';
  }, 30000, 'the detected layout');
  if (candidate) {
    const choices = await driver.findElements(testId('candidate'));
    const texts = await Promise.all(choices.map((c) => c.getText()));
    const index = texts.findIndex((t) => candidate.test(t));
    if (index === -1) throw new Error(`no candidate matches ${candidate}: ${JSON.stringify(texts)}`);
    await choices[index].click();
  }
  await (await driver.findElement(testId('open-dataset'))).click();
  await driver.wait(until.elementLocated(testId('next-up-action')), 60000);
  await (await driver.findElement(testId('next-up-action'))).click();
  // The filmstrip makes the queue's first image current, and the editor follows it.
  const first = await driver.wait(selectedInFilmstrip(driver), 20000, 'the filmstrip choosing an image');
  const shown = await waitForEditor(driver);
  if (shown !== first) throw new Error(`the editor shows ${shown}, the filmstrip chose ${first}`);
  return shown;
}

/**
 * Makes the folder a project through the commands, then opens it as a user does from the recent
 * projects and the dashboard; answers once the filmstrip has made an image current.
 */
export async function openFromRecents(driver, root, { format = 'yolo_detection' } = {}) {
  await call(driver, 'project_initialize', {
    request: { path: root, format, imagesPath: 'images', labelsPath: 'labels', yamlPath: 'data.yaml' },
  });
  await call(driver, 'project_close', { discardEdits: false });
  await driver.navigate().refresh();
  const item = await driver.wait(until.elementLocated(testId('recents-item')), 20000);
  await (await item.findElement(By.css('.recents-main'))).click();
  await (await driver.wait(until.elementLocated(testId('next-up-action')), 60000)).click();
  return driver.wait(selectedInFilmstrip(driver), 20000, 'the filmstrip choosing an image');
}

/** Makes a copy of coco8 a project through the commands and opens it from the recent projects, on its dashboard. */
export async function openCoco8OnDashboard(driver, root) {
  await call(driver, 'project_initialize', {
    request: { path: root, format: 'yolo_detection', imagesPath: 'images', labelsPath: 'labels', yamlPath: 'coco8.yaml' },
  });
  await call(driver, 'project_close', { discardEdits: false });
  await driver.navigate().refresh();
  const item = await driver.wait(until.elementLocated(testId('recents-item')), 20000);
  await (await item.findElement(By.css('.recents-main'))).click();
  await driver.wait(until.elementLocated(testId('dashboard-title')), 60000);
}

/** The id of the filmstrip's current cell, or null. */
export function selectedInFilmstrip(driver) {
  return () =>
    driver.executeScript(
      "const c = document.querySelector('[data-testid=\"filmstrip-cell\"][aria-current=\"true\"]'); return c ? c.dataset.imageId : null;",
    );
}

/** Clicks the image's cell in the filmstrip and waits for the editor to show it. */
export async function pickInFilmstrip(driver, imageId) {
  const cell = await driver.wait(until.elementLocated(By.css(`[data-testid="filmstrip-cell"][data-image-id="${imageId}"]`)), 20000, `the cell of ${imageId}`);
  await cell.click();
  await driver.wait(async () => (await selectedInFilmstrip(driver)()) === imageId, 20000, `the filmstrip on ${imageId}`);
  const editorImage = () => driver.findElement(testId('editor')).then((e) => e.getAttribute('data-image-id'), () => null);
  await driver.wait(async () => (await editorImage().catch(() => null)) === imageId, 20000, `the editor on ${imageId}`);
  return waitForEditor(driver);
}

export async function waitForEditor(driver) {
  try {
    await driver.wait(async () => {
      const editor = await driver.findElements(testId('editor'));
      // A re-rendered editor leaves a stale element behind: look again.
      return editor.length > 0 && (await editor[0].getAttribute('data-status').catch(() => null)) === 'ready';
    }, 30000, 'the editor showing an image');
  } catch (error) {
    await screenshot(driver, 'editor-not-ready');
    throw error;
  }
  const canvas = await driver.findElement(testId('editor-canvas'));
  await driver.wait(async () => (await canvas.getAttribute('data-view-scale')) !== null, 10000, 'the fitted view');
  await stillView(driver);
  return (await driver.findElement(testId('editor'))).getAttribute('data-image-id');
}

/**
 * The view once it holds still. The panels and bars around the canvas settle after an image
 * shows or a tool changes, and each change of the canvas's size fits the view again: gestures
 * wait for a view that holds still.
 */
export async function stillView(driver) {
  let last = '';
  let view;
  await driver.wait(async () => {
    view = await viewOf(driver);
    const now = JSON.stringify(view);
    const still = now === last;
    last = now;
    if (!still) await driver.sleep(250);
    return still;
  }, 10000, 'a view that holds still');
  return view;
}

/** The canvas's rectangle in the viewport and its view transform. */
export async function viewOf(driver) {
  const canvas = await driver.findElement(testId('editor-canvas'));
  const rect = await canvas.getRect();
  const number = async (name) => Number(await canvas.getAttribute(name));
  return { rect, scale: await number('data-view-scale'), x: await number('data-view-x'), y: await number('data-view-y') };
}

/** Viewport pixels of an image point; the page rounds nothing. */
export function toViewport(view, p) {
  return { x: Math.round(view.rect.x + p.x * view.scale + view.x), y: Math.round(view.rect.y + p.y * view.scale + view.y) };
}

/** The image point of viewport pixels, as the page computes it. */
export function toImage(view, v) {
  return { x: (v.x - view.rect.x - view.x) / view.scale, y: (v.y - view.rect.y - view.y) / view.scale };
}

export const at = (v) => ({ origin: Origin.VIEWPORT, x: v.x, y: v.y });

/** A press, moves through the points in `steps` each, and a release. */
export function drag(actions, points, { steps = 6, duration = 60 } = {}) {
  actions.move({ ...at(points[0]), duration: 0 }).press();
  for (let i = 1; i < points.length; i++) {
    const a = points[i - 1];
    const b = points[i];
    for (let k = 1; k <= steps; k++) {
      actions.move({ ...at({ x: Math.round(a.x + ((b.x - a.x) * k) / steps), y: Math.round(a.y + ((b.y - a.y) * k) / steps) }), duration: Math.round(duration / steps) });
    }
  }
  return actions.release();
}

export const click = (actions, v) => actions.move({ ...at(v), duration: 0 }).press().release();

export async function pressKeys(driver, ...keys) {
  await driver.actions().sendKeys(...keys).perform();
}

export async function annotationsOf(driver, imageId) {
  return call(driver, 'annotations_list', { imageId });
}

/** Waits until the stored list satisfies the test, and answers it. */
export async function waitForList(driver, imageId, test, what) {
  let list = [];
  await driver.wait(async () => {
    list = await annotationsOf(driver, imageId);
    return test(list);
  }, 10000, what);
  return list;
}

export { Key };
