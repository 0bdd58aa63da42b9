// The recent-projects panel of the start screen in the real window: pin, filter, forget.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { By, until } from 'selenium-webdriver';

import { screenshot, startApp } from './support/app.mjs';

const kNames = ['alpha', 'birds', 'cats', 'dogs', 'eels', 'finches', 'geese', 'herons', 'ibis'];

function entry(root, name, minutesAgo) {
  return {
    projectId: 'prj_01HZX3Y4ABCDEFGHJKMNPQRSTV',
    datasetRoot: root,
    name,
    format: 'yolo_detection',
    imageCount: 1200,
    annotationCount: 10,
    classCount: 2,
    lastOpenedAt: new Date(Date.now() - minutesAgo * 60000).toISOString().replace(/\.\d+Z$/, 'Z'),
    pinned: false,
  };
}

// The page's text as the DOM holds it (text inside buttons reads as empty through getText).
const text = (el) => el.getAttribute('textContent');

describe('the recent-projects panel', () => {
  let app;
  let driver;
  let recentsFile;

  const panel = () => driver.wait(until.elementLocated(By.css('[data-testid="recents-panel"]')), 20000);
  // Read in one step in the page: the list may be drawn anew between two driver calls.
  const names = () =>
    driver.executeScript(
      "return [...document.querySelectorAll('[data-testid=\"recents-item\"] .recents-name strong')].map((e) => e.textContent);",
    );
  const item = async (name) => {
    const el = await driver.executeScript(
      "return [...document.querySelectorAll('[data-testid=\"recents-item\"]')].find((e) => e.querySelector('.recents-name strong').textContent === arguments[0]) ?? null;",
      name,
    );
    if (!el) throw new Error(`no entry named ${name}`);
    return el;
  };
  // The small buttons of an entry show while the pointer is over it.
  const entryButton = async (name, label) => {
    const el = await item(name);
    await driver.executeScript("arguments[0].scrollIntoView({ block: 'center' });", el);
    await driver.actions().move({ origin: el }).perform();
    return el.findElement(By.css(`[aria-label="${label}"]`));
  };
  const stored = () => JSON.parse(readFileSync(recentsFile, 'utf8')).entries;

  before(async () => {
    app = await startApp();
    driver = app.driver;
    const data = join(app.home.env.XDG_DATA_HOME, 'org.kestrova.Kestrova');
    mkdirSync(data, { recursive: true });
    const entries = kNames.map((name, i) => {
      const root = join(app.home.home, 'datasets', name);
      if (name !== 'ibis') mkdirSync(join(root, '.kestrova'), { recursive: true });
      if (name !== 'ibis') writeFileSync(join(root, '.kestrova', 'project.json'), '{}');
      return entry(root, name, i * 90);
    });
    recentsFile = join(data, 'recent-projects.json');
    writeFileSync(recentsFile, JSON.stringify({ schemaVersion: 3, entries }, null, 2));
    // The panel reads the list when it is shown.
    await driver.navigate().refresh();
    await panel();
  });

  after(async () => {
    await app?.stop();
  });

  it('lists every entry with its reachability', async () => {
    await driver.wait(async () => (await names()).length === kNames.length, 10000);
    assert.deepEqual(await names(), kNames);
    const missing = await item('ibis');
    await driver.wait(async () => (await missing.getAttribute('data-status')) === 'missing', 10000);
    assert.match(await text(missing), /Folder not found/);
    // The count in the page's number format (with or without a group separator).
    assert.match(await text(await (await item('alpha')).findElement(By.css('.recents-detail'))), /^1.?200 images · YOLO detection · just now$/);
    await screenshot(driver, 'recents-listed');
  });

  it('pins an entry, which moves first and stays pinned on disk', async () => {
    await (await entryButton('herons', 'Pin herons')).click();
    await driver.wait(async () => (await names())[0] === 'herons', 10000);
    const unpin = await entryButton('herons', 'Unpin herons');
    assert.equal(await unpin.getAttribute('aria-pressed'), 'true');
    assert.equal(stored().find((e) => e.name === 'herons').pinned, true);
    assert.deepEqual(
      stored().map((e) => e.name),
      kNames,
      'pinning moves nothing in the stored list',
    );
  });

  it('filters by name or path and says when nothing matches', async () => {
    const filter = await driver.findElement(By.css('[aria-label="Filter recent projects"]'));
    await filter.sendKeys('  FIN');
    await driver.wait(async () => (await names()).length === 1, 5000);
    assert.deepEqual(await names(), ['finches']);
    await filter.sendKeys('zzz');
    const none = await driver.wait(until.elementLocated(By.css('.recents-empty')), 5000);
    assert.equal(await text(none), 'No recent project matches “FINzzz”.');
    await filter.clear();
    await driver.executeScript(
      "const f = arguments[0]; f.value = ''; f.dispatchEvent(new Event('input', { bubbles: true }));",
      filter,
    );
    await driver.wait(async () => (await names()).length === kNames.length, 5000);
  });

  it('shows every entry\'s buttons while managing, without the pointer over it', async () => {
    const toggle = () => driver.findElement(By.xpath("//button[normalize-space(.)='Manage recent' or normalize-space(.)='Done']"));
    const removeShown = async () => (await (await item('alpha')).findElement(By.css('[aria-label="Remove alpha from recents"]'))).isDisplayed();
    await (await toggle()).click();
    await driver.actions().move({ x: 2, y: 2 }).perform();
    await driver.wait(removeShown, 5000, 'the buttons shown while managing');
    await screenshot(driver, 'recents-managing');
    await (await toggle()).click();
    await driver.actions().move({ x: 2, y: 2 }).perform();
    await driver.wait(async () => !(await removeShown()), 5000, 'the buttons hidden again');
  });

  it('forgets an entry after its confirmation', async () => {
    await (await entryButton('cats', 'Remove cats from recents')).click();
    const confirm = await driver.findElement(By.css('[aria-label="Remove cats"]'));
    assert.match(await text(confirm), /Forget cats\? This only removes it from this list/);
    await confirm.findElement(By.xpath(".//button[normalize-space(.)='Remove from recents']")).click();
    await driver.wait(async () => !(await names()).includes('cats'), 10000);
    assert.ok(!stored().some((e) => e.name === 'cats'));
    assert.equal(stored().length, kNames.length - 1);
    await screenshot(driver, 'recents-after-remove');
  });

  it('offers to forget a missing entry instead of opening it', async () => {
    await (await item('ibis')).findElement(By.css('.recents-main')).click();
    const confirm = await driver.findElement(By.css('[aria-label="Remove ibis"]'));
    assert.match(await text(confirm), /ibis is not where it used to be\./);
    await confirm.findElement(By.xpath(".//button[normalize-space(.)='Keep for later']")).click();
    assert.equal((await driver.findElements(By.css('[aria-label="Remove ibis"]'))).length, 0);
  });
});
