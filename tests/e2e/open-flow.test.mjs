// The open flow in the real window: a copy of coco8 chosen through the folder picker (answered
// by the portal stand-in), its detected layout reviewed and imported, the dashboard reached;
// an empty folder going to the manual form first with its defaults, and a folder whose
// description names its splits by text manifests going there with the reason, the form starting
// from the description file and folders that detection found.
import assert from 'node:assert/strict';
import { cpSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';
import { By, Key, until } from 'selenium-webdriver';

import { screenshot, startApp } from './support/app.mjs';
import { startPortal } from './support/portal.mjs';

const kHere = dirname(fileURLToPath(import.meta.url));
const kCoco8 = join(kHere, '..', '..', '..', 'shared', 'datasets', 'coco8');
const testId = (id) => By.css(`[data-testid="${id}"]`);
const text = (el) => el.getAttribute('textContent');

describe('the open flow', () => {
  let app;
  let driver;
  let portal;
  let work;
  let answersFile;

  const answer = (...paths) => writeFileSync(answersFile, JSON.stringify(paths));
  const step = async () => (await driver.findElement(testId('open-flow'))).getAttribute('data-step');
  const waitStep = (name, ms = 30000) => driver.wait(async () => (await step().catch(() => null)) === name, ms, `the step ${name}`);
  const button = (label) => driver.findElement(By.xpath(`//button[normalize-space(.)='${label}']`));
  const manualFields = async () => {
    const value = async (name) => (await driver.findElement(By.css(`[data-testid="open-flow-manual"] input[name="${name}"]`))).getAttribute('value');
    return [await value('imagesPath'), await value('labelsPath'), await value('yamlPath')];
  };

  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'kestrova-e2e-open-'));
    cpSync(kCoco8, join(work, 'coco8'), { recursive: true });
    mkdirSync(join(work, 'empty'));
    cpSync(kCoco8, join(work, 'manifests'), { recursive: true });
    const yaml = join(work, 'manifests', 'coco8.yaml');
    writeFileSync(yaml, readFileSync(yaml, 'utf8').replace('train: images/train', 'train: train.txt'));
    process.env.GTK_USE_PORTAL = '1';
    app = await startApp();
    driver = app.driver;
    answersFile = join(app.home.home, 'answers.json');
    answer();
    // After the window: a portal present while WebKit starts breaks its session.
    await driver.wait(until.elementLocated(testId('open-flow')), 20000);
    portal = await startPortal(answersFile, join(app.home.home, 'requests.jsonl'));
  });

  after(async () => {
    await app?.stop();
    portal?.kill('SIGTERM');
    if (work) rmSync(work, { recursive: true, force: true });
  });

  it('sends an empty folder to the manual form', async () => {
    answer(join(work, 'empty'));
    await (await driver.findElement(testId('browse-folders'))).click();
    await waitStep('manualMapping');
    assert.match(await text(await driver.findElement(testId('open-flow-manual'))), /Map empty/);
    assert.deepEqual(await manualFields(), ['images', 'labels', 'data.yaml']);
    await (await button('Back')).click();
    await waitStep('idle');
  });

  it('says on the manual form why the YOLO layout of a folder with text manifests is not offered', async () => {
    answer(join(work, 'manifests'));
    await (await driver.findElement(testId('browse-folders'))).click();
    await waitStep('manualMapping');
    const refusals = await driver.findElement(testId('open-flow-refusals'));
    assert.match(await text(refusals), /cannot import/);
    assert.match(
      await text(refusals),
      /YOLO layout not offered: coco8\.yaml lists the train images in the text file train\.txt, and the import reads only image folders/,
    );
    assert.deepEqual(await manualFields(), ['images', 'labels', 'coco8.yaml']);
    await screenshot(driver, 'open-flow-refusals');
    await (await button('Back')).click();
    await waitStep('idle');
  });

  it('reviews the detected layout of coco8 and opens it on the dashboard', async () => {
    answer(join(work, 'coco8'));
    await (await driver.findElement(testId('browse-folders'))).click();
    await waitStep('needsSetup');
    const first = await driver.findElement(testId('candidate'));
    const shown = await text(first);
    assert.match(shown, /YOLO detection/);
    assert.match(shown, /\d+% match/);
    await screenshot(driver, 'open-flow-review');
    await (await driver.findElement(testId('open-dataset'))).click();
    // The dashboard's loading view and its ready view are different elements: every read looks
    // the dashboard up again rather than holding the first one found.
    const dashboardText = () =>
      driver
        .findElement(testId('dashboard'))
        .then(text)
        .catch(() => '');
    await driver.wait(
      async () => (await driver.findElements(testId('dashboard-title'))).length > 0 || /Couldn’t load/.test(await dashboardText()),
      60000,
      'the ready dashboard',
    );
    await screenshot(driver, 'open-flow-dashboard');
    assert.doesNotMatch(await dashboardText(), /Couldn’t load/);
    assert.equal(await text(await driver.findElement(testId('dashboard-title'))), 'coco8');
    assert.match(await dashboardText(), /8 images to review/);
    assert.match(await dashboardText(), /Start reviewing/);
  });

  it('opens the shortcuts window with Ctrl+K and closes it with Escape', async () => {
    await driver.actions().keyDown(Key.CONTROL).sendKeys('k').keyUp(Key.CONTROL).perform();
    const dialog = await driver.wait(until.elementLocated(testId('shortcuts-dialog')), 10000);
    assert.match(await text(dialog), /Keyboard shortcuts/);
    assert.match(await text(dialog), /Shortcuts are fixed and cannot be customised in this version\./);
    await screenshot(driver, 'open-flow-shortcuts');
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await driver.wait(async () => (await driver.findElements(testId('shortcuts-dialog'))).length === 0, 10000);
  });
});
