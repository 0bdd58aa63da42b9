// The image browser in the real window on a copy of coco8: the queue of waiting images in the
// filmstrip, stepping with the keys, approving with E, a QC tag and its filter, marking the
// whole queue with a bulk change and its undo, and reopening from the recent projects.
import assert from 'node:assert/strict';
import { cpSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { By, Key, until } from 'selenium-webdriver';

import { postMessage, screenshot, startApp } from './support/app.mjs';
import { startPortal } from './support/portal.mjs';

const kCoco8 = join(import.meta.dirname, '..', '..', '..', 'shared', 'datasets', 'coco8');
const testId = (id) => By.css(`[data-testid="${id}"]`);
const text = (el) => el.getAttribute('textContent');

describe('the image browser', () => {
  let app;
  let driver;
  let portal;
  let work;
  let answersFile;
  let callId = 100;

  const call = async (cmd, args = {}) => {
    const reply = await postMessage(driver, { id: callId++, cmd, args });
    const parsed = typeof reply === 'string' && reply.startsWith('{') ? JSON.parse(reply) : { error: reply };
    if (!('ok' in parsed)) throw new Error(`${cmd}: ${JSON.stringify(parsed.error)}`);
    return parsed.ok;
  };
  const selected = () =>
    driver.executeScript(
      "const c = document.querySelector('[data-testid=\"filmstrip-cell\"][aria-current=\"true\"]'); return c ? c.dataset.imageId : null;",
    );
  const position = () => driver.executeScript("return document.querySelector('[data-testid=\"position-box\"]').value;");
  const cellIds = () =>
    driver.executeScript("return [...document.querySelectorAll('[data-testid=\"filmstrip-cell\"]')].map((c) => c.dataset.imageId);");
  const scopeText = async () => {
    const bars = await driver.findElements(testId('scope-bar'));
    return bars.length > 0 ? text(bars[0]) : '';
  };
  const waitFor = (what, check, ms = 20000) => driver.wait(async () => Boolean(await check().catch(() => false)), ms, what);
  const press = (key) => driver.actions().sendKeys(key).perform();
  const chooseOption = async (selectCss, value) => {
    const select = await driver.findElement(By.css(selectCss));
    await (await select.findElement(By.css(`option[value="${value}"]`))).click();
  };
  const toast = async () => {
    const found = await driver.findElements(testId('toast'));
    return found.length > 0 ? text(found[0]) : '';
  };
  let order = [];

  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'kestrova-e2e-browser-'));
    cpSync(kCoco8, join(work, 'coco8'), { recursive: true });
    process.env.GTK_USE_PORTAL = '1';
    app = await startApp();
    driver = app.driver;
    answersFile = join(app.home.home, 'answers.json');
    writeFileSync(answersFile, JSON.stringify([join(work, 'coco8')]));
    await driver.wait(until.elementLocated(testId('open-flow')), 20000);
    portal = await startPortal(answersFile, join(app.home.home, 'requests.jsonl'));
    await (await driver.findElement(testId('browse-folders'))).click();
    await driver.wait(until.elementLocated(testId('open-dataset')), 30000);
    await (await driver.findElement(testId('open-dataset'))).click();
    await driver.wait(until.elementLocated(testId('dashboard-title')), 60000);
    const all = await call('images_list', { limit: 50 });
    order = all.items.map((item) => item.id);
  });

  after(async () => {
    await app?.stop();
    portal?.kill('SIGTERM');
    if (work) rmSync(work, { recursive: true, force: true });
  });

  it('opens the waiting queue with loaded thumbnails', async () => {
    await screenshot(driver, 'browser-dashboard');
    await (await driver.findElement(By.xpath("//button[starts-with(normalize-space(.), 'Start reviewing')]"))).click();
    await driver.wait(until.elementLocated(testId('filmstrip-cell')), 20000);
    await waitFor('thumbnails that loaded', async () =>
      (await driver.executeScript(
        "return [...document.querySelectorAll('[data-testid=\"filmstrip-cell\"] img.thumbnail')].filter((i) => i.complete && i.naturalWidth > 0).length;",
      )) === 8,
    );
    assert.match(await scopeText(), /^8 images in/);
    assert.match(await scopeText(), /Waiting/);
    assert.equal(await selected(), order[0]);
    assert.equal(await position(), '1');
    await screenshot(driver, 'browser-annotate');
  });

  it('steps with D, →, A, ← and jumps with Home and End', async () => {
    await driver.executeScript('document.activeElement?.blur();');
    const steps = [
      ['d', 1],
      [Key.ARROW_RIGHT, 2],
      ['a', 1],
      [Key.ARROW_LEFT, 0],
      [Key.END, 7],
      [Key.HOME, 0],
    ];
    for (const [key, index] of steps) {
      await press(key);
      await waitFor(`image ${index + 1} after ${key}`, async () => (await selected()) === order[index] && (await position()) === String(index + 1));
    }
  });

  it('approves with E and moves on to the next waiting image', async () => {
    await press('e');
    await waitFor('the approval toast', async () => /^Marked as Approved · Press (Ctrl\+S|⌘S) to commit$/.test(await toast()));
    await waitFor('7 images in', async () => /^7 images in/.test(await scopeText()));
    await waitFor('the next waiting image', async () => (await selected()) === order[1]);
    assert.equal(await position(), '1');
    const waiting = await call('images_list', { filters: { workflowStatus: 'unreviewed' } });
    assert.equal(waiting.total, 7);
    assert.ok(!waiting.items.some((item) => item.id === order[0]));
    assert.equal((await call('images_get', { imageId: order[0] })).workflowStatus, 'approved');
    await screenshot(driver, 'browser-approved');
  });

  it('a QC toggle, then the QC filter shows that image alone', async () => {
    await (await driver.findElement(testId('inspector-tab-review'))).click();
    await (await driver.wait(until.elementLocated(testId('qc-toggle-blurry')), 10000)).click();
    await waitFor('the tag pressed', async () => (await (await driver.findElement(testId('qc-toggle-blurry'))).getAttribute('aria-pressed')) === 'true');
    const tagged = await selected();
    if ((await driver.findElements(testId('dataset-panel'))).length === 0) await (await driver.findElement(testId('panel-dataset'))).click();
    await driver.wait(until.elementLocated(testId('dataset-panel')), 5000);
    const statusSelect = await driver.findElement(By.xpath("//label[span[normalize-space(.)='Workflow status']]/select"));
    await (await statusSelect.findElement(By.css('option[value=""]'))).click();
    await waitFor('all images', async () => (await scopeText()) === '' && (await cellIds()).length === 8);
    const qcSelect = await driver.findElement(By.xpath("//label[span[normalize-space(.)='QC tags']]/select"));
    await (await qcSelect.findElement(By.css('option[value="any"]'))).click();
    await waitFor('the tagged image alone', async () => JSON.stringify(await cellIds()) === JSON.stringify([tagged]));
    assert.match(await scopeText(), /^1 image in/);
    assert.match(await scopeText(), /Any QC tag/);
    await screenshot(driver, 'browser-qc-filter');
    await (await qcSelect.findElement(By.css('option[value=""]'))).click();
    await waitFor('all images again', async () => (await cellIds()).length === 8);
  });

  it('Ctrl+A marks the queue, "Set status…" changes every image and Undo restores them', async () => {
    const cells = await driver.findElements(testId('filmstrip-cell'));
    await cells[2].click();
    await driver.actions().keyDown(Key.CONTROL).sendKeys('a').keyUp(Key.CONTROL).perform();
    await waitFor('8 marked', async () => /8 selected/.test(await text(await driver.findElement(testId('bulk-bar')))));
    await chooseOption('select[aria-label="Set status"]', 'inReview');
    await waitFor('the bulk text', async () => /Changed 8 images\./.test(await text(await driver.findElement(testId('bulk-bar')))));
    assert.equal((await call('images_list', { filters: { workflowStatus: 'inReview' } })).total, 8);
    await screenshot(driver, 'browser-bulk');
    await (await driver.findElement(By.xpath("//*[@data-testid='bulk-bar']//button[normalize-space(.)='Undo']"))).click();
    await waitFor('the restore toast', async () => /^Restored 8 images$/.test(await toast()));
    assert.equal((await call('images_list', { filters: { workflowStatus: 'inReview' } })).total, 0);
    assert.equal((await call('images_list', { filters: { workflowStatus: 'unreviewed' } })).total, 7);
  });

  it('reopens the folder from the recent projects straight to the dashboard', async () => {
    await call('project_close', { discardEdits: true });
    await driver.navigate().refresh();
    const item = await driver.wait(until.elementLocated(testId('recents-item')), 20000);
    await (await item.findElement(By.css('.recents-main'))).click();
    const title = await driver.wait(until.elementLocated(testId('dashboard-title')), 60000);
    assert.equal(await text(title), 'coco8');
  });
});
