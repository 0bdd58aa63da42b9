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
  if (!(await editorShown(driver, 5000))) {
    // Without the native image list the filmstrip picks nothing: the first image is made
    // current through the shell the page renders.
    const ids = await call(driver, 'images_list_ids', { filters: null });
    await makeCurrent(driver, ids[0]);
  }
  return waitForEditor(driver);
}

/** Makes the image current through the shell the page renders, as the filmstrip would. */
export async function makeCurrent(driver, imageId) {
  await driver.executeScript(
    `const seen = new Set();
     const walk = (v) => {
       if (!v || seen.has(v)) return null;
       seen.add(v);
       if (v.props && v.props.value && typeof v.props.value.setCurrentImage === 'function') return v.props.value;
       for (const c of v.__k || []) { const found = walk(c); if (found) return found; }
       return null;
     };
     walk(document.getElementById('root').__k).setCurrentImage(arguments[0]);`,
    imageId,
  );
}

async function editorShown(driver, ms) {
  try {
    await driver.wait(async () => (await driver.findElements(testId('editor'))).length > 0, ms);
    return true;
  } catch {
    return false;
  }
}

export async function waitForEditor(driver) {
  try {
    await driver.wait(async () => {
      const editor = await driver.findElements(testId('editor'));
      return editor.length > 0 && (await editor[0].getAttribute('data-status')) === 'ready';
    }, 30000, 'the editor showing an image');
  } catch (error) {
    await screenshot(driver, 'editor-not-ready');
    throw error;
  }
  const canvas = await driver.findElement(testId('editor-canvas'));
  await driver.wait(async () => (await canvas.getAttribute('data-view-scale')) !== null, 10000, 'the fitted view');
  return (await driver.findElement(testId('editor'))).getAttribute('data-image-id');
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
