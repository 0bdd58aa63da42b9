// The annotate view around the canvas on a copy of coco8, at the window's default 1280 px: the
// open job's progress in words, the dataset panel's class list, the canvas fitting its area
// again as panels come and go, the class popover beside a new polygon, and tool hints, the
// project's counts and the inspector's tabs shown whole.
import assert from 'node:assert/strict';
import { cpSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { By, until } from 'selenium-webdriver';

import { screenshot } from './support/app.mjs';
import { annotationsOf, call, click, drag, Key, openInEditor, pressKeys, startEditorApp, stillView, testId, toViewport, waitForList } from './support/editor.mjs';

const kCoco8 = join(import.meta.dirname, '..', '..', '..', 'shared', 'datasets', 'coco8');

// Every text the open flow's progress line shows, recorded as it changes.
const kRecordProgress = `
  window.__progressSeen = [];
  new MutationObserver(() => {
    const line = document.querySelector('[data-testid="import-progress"]');
    const text = line && line.textContent;
    if (text && window.__progressSeen.at(-1) !== text) window.__progressSeen.push(text);
  }).observe(document.body, { subtree: true, childList: true, characterData: true });`;

describe('the annotate view around the canvas', () => {
  let session;
  let driver;
  let work;
  let imageId;
  let image;

  const panelOpen = async () => (await driver.findElements(testId('dataset-panel'))).length > 0;
  const togglePanel = async (open) => {
    await (await driver.findElement(testId('panel-dataset'))).click();
    await driver.wait(async () => (await panelOpen()) === open, 10000, `the dataset panel ${open ? 'open' : 'closed'}`);
  };
  const settledView = () => stillView(driver);
  // The fitted view of the image in the canvas's current size, as the page computes it.
  const fitted = (view) => {
    const margin = 16;
    const scale = Math.min((view.rect.width - 2 * margin) / image.width, (view.rect.height - 2 * margin) / image.height);
    return { scale, x: (view.rect.width - image.width * scale) / 2, y: (view.rect.height - image.height * scale) / 2 };
  };
  const assertFits = (view, what) => {
    const want = fitted(view);
    assert.ok(Math.abs(view.scale - want.scale) < 1e-6, `${what}: scale ${view.scale}, fitted ${want.scale}`);
    assert.ok(Math.abs(view.x - want.x) < 0.5 && Math.abs(view.y - want.y) < 0.5, `${what}: offset ${view.x},${view.y}, fitted ${want.x},${want.y}`);
  };

  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'kestrova-e2e-panels-'));
    cpSync(kCoco8, join(work, 'coco8'), { recursive: true });
    session = await startEditorApp();
    driver = session.driver;
    await driver.executeScript(kRecordProgress);
    imageId = await openInEditor(session, join(work, 'coco8'));
    image = await call(driver, 'images_get_view', { imageId });
    assert.equal((await driver.manage().window().getRect()).width, 1280);
  });

  after(async () => {
    await session?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  it('told the opening in words, never by a phase id', async () => {
    const seen = await driver.executeScript('return window.__progressSeen;');
    assert.ok(seen.length > 0, 'the progress line showed');
    for (const line of seen) assert.match(line, /^(Scanning|Finding images|Importing annotations|Creating the workspace): \d+/, line);
  });

  it("shows the project's counts whole in the command bar and each inspector tab on one line", async () => {
    // The tab counts the image's annotations once the editor has them; the bar settles its density.
    await driver.wait(async () => /^Annotations \d+$/.test(await (await driver.findElement(testId('inspector-tab-annotations'))).getText()), 20000, 'the annotation count');
    await driver.sleep(500);
    const shown = await driver.executeScript(`
      const counts = document.querySelector('.app-identity-counts');
      const tabs = [...document.querySelectorAll('[role="tablist"][aria-label="Inspector tabs"] [role="tab"]')];
      const strip = tabs[0].parentElement;
      return {
        counts: counts.textContent,
        countsCut: counts.scrollWidth > counts.clientWidth,
        tabs: tabs.map((t) => [t.textContent, Math.round(t.getBoundingClientRect().height)]),
        tabsScroll: strip.scrollWidth > strip.clientWidth,
      };`);
    assert.equal(shown.counts, '8 images · 80 classes');
    assert.equal(shown.countsCut, false, 'the counts are cut short');
    assert.deepEqual(shown.tabs.map(([text]) => text), ['Annotations 8', 'Review', 'Activity', 'Project']);
    assert.equal(new Set(shown.tabs.map(([, height]) => height)).size, 1, `a tab wraps onto a second line: ${JSON.stringify(shown.tabs)}`);
    assert.equal(shown.tabsScroll, false, 'the tabs do not fit the inspector');
    await screenshot(driver, 'annotate-counts-and-tabs-1280');
  });

  it('lists every class in list order with its colour and annotation count; a choice is the class of new shapes', async () => {
    const stats = await call(driver, 'project_get_stats');
    await togglePanel(true);
    const rows = () =>
      driver.executeScript(`return [...document.querySelectorAll('[data-testid="class-list"] button')].map((b) => ({
        name: b.querySelector('.kvo-class-row-name').textContent,
        count: b.querySelector('.kvo-class-row-count')?.firstChild?.textContent ?? null,
        colour: getComputedStyle(b.querySelector('.kvo-swatch')).backgroundColor,
        pressed: b.getAttribute('aria-pressed'),
      }));`);
    await driver.wait(async () => (await rows()).length === 80 && (await rows()).every((r) => r.count !== null), 20000, 'the 80 classes with counts');
    const listed = await rows();
    const counts = new Map(stats.countsByClass.map((r) => [r.className, r.annotationCount]));
    assert.deepEqual(listed.slice(0, 3).map((r) => r.name), ['person', 'bicycle', 'car']);
    for (const row of listed) assert.equal(row.count, String(counts.get(row.name) ?? 0), row.name);
    assert.ok(listed.some((r) => Number(r.count) > 0) && listed.some((r) => r.count === '0'), 'both used and unused classes');
    assert.equal(new Set(listed.map((r) => r.colour)).size > 1, true, 'each class its colour');
    assert.deepEqual(listed.filter((r) => r.pressed === 'true').map((r) => r.name), ['person']);
    await screenshot(driver, 'annotate-class-list');

    // "dog" is the 17th class: chosen in the list, a new box takes it.
    await (await driver.findElement(By.css('[data-testid="class-list"] button[data-class-id="16"]'))).click();
    await driver.wait(async () => /· dog$/.test(await (await driver.findElement(testId('editor-headsup'))).getText()), 10000, 'the heads-up on dog');
    const before = await annotationsOf(driver, imageId);
    await pressKeys(driver, 'r');
    const view = await settledView();
    const from = toViewport(view, { x: image.width * 0.05, y: image.height * 0.05 });
    await drag(driver.actions(), [from, { x: from.x + 60, y: from.y + 40 }]).perform();
    const list = await waitForList(driver, imageId, (l) => l.length === before.length + 1, 'the new box');
    const box = list.find((a) => !before.some((b) => b.id === a.id));
    assert.equal(box.classId, 16);
    // Kept as it is: a press outside the popover.
    await driver.wait(until.elementLocated(testId('class-popover')), 10000);
    await (await driver.findElement(testId('tool-hint'))).click();
    await driver.wait(async () => (await driver.findElements(testId('class-popover'))).length === 0, 10000, 'the popover gone');
    await togglePanel(false);
  });

  it('fits the image again when the dataset panel, the bulk bar or the inspector change its area', async () => {
    await pressKeys(driver, 'v');
    const alone = await settledView();
    assertFits(alone, 'at first');
    await togglePanel(true);
    const narrower = await settledView();
    assert.ok(narrower.rect.width < alone.rect.width - 200, `the panel takes room: ${narrower.rect.width} of ${alone.rect.width}`);
    assertFits(narrower, 'with the dataset panel');
    await screenshot(driver, 'annotate-refit-panel-open');
    await togglePanel(false);
    const back = await settledView();
    assert.equal(back.rect.width, alone.rect.width);
    assertFits(back, 'after the panel closed');
    await screenshot(driver, 'annotate-refit-panel-closed');

    // The bulk bar of marked images takes height from the canvas.
    const current = By.css(`[data-testid="filmstrip-cell"][data-image-id="${imageId}"]`);
    await (await driver.findElement(current)).click();
    await driver.actions().keyDown(Key.CONTROL).sendKeys('a').keyUp(Key.CONTROL).perform();
    await driver.wait(until.elementLocated(testId('bulk-bar')), 10000);
    const marked = await settledView();
    assertFits(marked, 'with the bulk bar');
    await screenshot(driver, 'annotate-refit-bulk-bar');

    await pressKeys(driver, 'i');
    const withoutInspector = await settledView();
    assert.notEqual(withoutInspector.rect.width, marked.rect.width);
    assertFits(withoutInspector, 'without the inspector');
    await pressKeys(driver, 'i');
    assertFits(await settledView(), 'with the inspector again');
  });

  it('keeps a view the user zoomed while the area changes, until 0 fits it', async () => {
    await (await driver.findElement(testId('editor-canvas'))).click();
    await pressKeys(driver, '+');
    const zoomed = await settledView();
    assert.ok(zoomed.scale > fitted(zoomed).scale * 1.2, 'zoomed in');
    await togglePanel(true);
    const kept = await settledView();
    assert.equal(kept.scale, zoomed.scale);
    await togglePanel(false);
    await pressKeys(driver, '0');
    assertFits(await settledView(), 'after 0');
  });

  it('opens the class popover beside a new polygon, covering none of it', async () => {
    await (await driver.findElement(By.xpath("//*[@data-testid='bulk-bar']//button[normalize-space(.)='Clear selection']"))).click();
    await driver.wait(async () => (await driver.findElements(testId('bulk-bar'))).length === 0, 10000, 'nothing marked');
    assert.equal(await (await driver.findElement(testId('editor'))).getAttribute('data-image-id'), imageId);
    await pressKeys(driver, 'p');
    const view = await settledView();
    const corners = [
      { x: 0.4, y: 0.3 },
      { x: 0.6, y: 0.32 },
      { x: 0.58, y: 0.55 },
      { x: 0.42, y: 0.5 },
    ].map((f) => toViewport(view, { x: f.x * image.width, y: f.y * image.height }));
    const before = await annotationsOf(driver, imageId);
    const actions = driver.actions();
    for (const c of corners) click(actions, c).pause(80);
    await actions.perform();
    await pressKeys(driver, Key.ENTER);
    await waitForList(driver, imageId, (l) => l.length === before.length + 1, 'the new polygon');
    const popover = await driver.wait(until.elementLocated(testId('class-popover')), 10000);
    const box = await popover.getRect();
    const shape = {
      left: Math.min(...corners.map((c) => c.x)),
      right: Math.max(...corners.map((c) => c.x)),
      top: Math.min(...corners.map((c) => c.y)),
      bottom: Math.max(...corners.map((c) => c.y)),
    };
    const overlaps = box.x < shape.right && box.x + box.width > shape.left && box.y < shape.bottom && box.y + box.height > shape.top;
    assert.ok(!overlaps, `popover ${JSON.stringify(box)} covers the polygon ${JSON.stringify(shape)}`);
    const canvas = await (await driver.findElement(testId('editor'))).getRect();
    assert.ok(box.x >= canvas.x && box.y >= canvas.y && box.x + box.width <= canvas.x + canvas.width && box.y + box.height <= canvas.y + canvas.height, 'inside the canvas area');
    await screenshot(driver, 'annotate-popover-beside-polygon');
    await pressKeys(driver, Key.ESCAPE);
    await driver.wait(async () => (await driver.findElements(testId('class-popover'))).length === 0, 10000, 'the popover gone');
  });

  it('shows the brush hint and the format note whole at 1280 px', async () => {
    await pressKeys(driver, 'b');
    const shown = await driver.executeScript(`
      const bar = document.querySelector('[data-testid="tool-options"]').getBoundingClientRect();
      return ['tool-hint', 'tool-format-note'].map((id) => {
        const el = document.querySelector('[data-testid="' + id + '"]');
        const r = el.getBoundingClientRect();
        return { id, text: el.textContent, clipped: el.scrollWidth > el.clientWidth + 1 || r.right > bar.right + 0.5 || r.bottom > bar.bottom + 0.5 };
      });`);
    assert.match(shown[0].text, /^Alt\+wheel or \[ \] resizes/);
    assert.match(shown[1].text, /^Masks can't be written to YOLO detection/);
    for (const line of shown) assert.equal(line.clipped, false, `${line.id} is cut off: ${line.text}`);
    await screenshot(driver, 'annotate-brush-options-1280');
    await pressKeys(driver, 'v');
  });
});
