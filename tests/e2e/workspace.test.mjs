// Committing, conflicts, closing and class colours in the real window, on a copy of coco8
// opened from the recent projects. Edits are sent through the page's bridge; another device
// is kestrova-cmd with a data folder of its own, committing into the same dataset.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { cpSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { By, Key, until } from 'selenium-webdriver';

import { kBinary, postMessage, screenshot, startApp } from './support/app.mjs';

const kCoco8 = join(import.meta.dirname, '..', '..', '..', 'shared', 'datasets', 'coco8');
const kCmd = process.env.KESTROVA_CMD ?? join(dirname(kBinary), '..', '..', 'tools', 'kestrova-cmd', 'kestrova-cmd');
const kLede =
  '1 image changed both here and in the shared folder. Nothing is discarded until you choose. You can close this and come back to it.';
const testId = (id) => By.css(`[data-testid="${id}"]`);
const text = (el) => el.getAttribute('textContent');
const button = (label) => By.xpath(`//button[normalize-space(.)='${label}']`);

describe('workspace actions', () => {
  let app;
  let driver;
  let work;
  let root;
  let other;
  let imageX;

  // The command's successful answer through the page's bridge.
  async function call(cmd, args = {}) {
    const reply = await postMessage(driver, { id: 1, cmd, args });
    const parsed = typeof reply === 'string' && reply.startsWith('{') ? JSON.parse(reply) : { error: reply };
    if (!('ok' in parsed)) throw new Error(`${cmd}: ${JSON.stringify(parsed.error)}`);
    return parsed.ok;
  }

  const boxOn = (imageId, x) => ({
    operation: { type: 'create', imageId, classId: 0, geometry: { type: 'box', x, y: 30, width: 40, height: 50 } },
  });

  // Another device: its own data folder, one run of commands against the same dataset.
  function otherDevice(commands) {
    const lines = commands.map(([cmd, args]) => JSON.stringify({ cmd, args })).join('\n') + '\n';
    const script = join(other, 'commands.jsonl');
    writeFileSync(script, lines);
    const run = spawnSync(kCmd, [script], {
      env: { ...process.env, HOME: other, XDG_DATA_HOME: join(other, 'data'), ASAN_OPTIONS: 'detect_leaks=0' },
      encoding: 'utf8',
      timeout: 120000,
    });
    const answers = run.stdout.split('\n').filter((l) => l.trim()).map((l) => JSON.parse(l));
    for (const answer of answers) assert.ok('ok' in answer, `the other device: ${JSON.stringify(answer)}\n${run.stderr}`);
    return answers.map((a) => a.ok);
  }

  // The lease of an image ends as if its holder had gone quiet.
  const dropLease = (imageId) => rmSync(join(root, '.kestrova', 'leases', `${imageId}.json`), { force: true });
  // Old generations are pruned: the count grows only while there are few of them.
  const generations = () => readdirSync(join(root, '.kestrova', 'workspace', 'generations')).length;
  const manifest = () => readFileSync(join(root, '.kestrova', 'workspace', 'manifest.json'), 'utf8');
  const toastIs = (wanted, ms = 30000) =>
    driver.wait(
      async () => {
        const found = await driver.findElements(testId('toast'));
        return found.length > 0 && (await text(found[0])) === wanted;
      },
      ms,
      `the toast "${wanted}"`,
    );
  const gone = (id, ms = 20000) =>
    driver.wait(async () => (await driver.findElements(testId(id))).length === 0, ms, `${id} to go`);
  const commitKeys = (times = 1) => {
    let chain = driver.actions().keyDown(Key.CONTROL);
    for (let i = 0; i < times; i += 1) chain = chain.sendKeys('s');
    return chain.keyUp(Key.CONTROL).perform();
  };

  async function openFromRecents() {
    await driver.wait(until.elementLocated(By.css('.recents-main')), 30000);
    await (await driver.findElement(By.css('.recents-main'))).click();
    await driver.wait(until.elementLocated(testId('project-shell')), 60000);
  }

  // Clicks once the element takes clicks (the dashboard slides in when it shows).
  async function clickSoon(locator, ms = 20000) {
    const until_ = Date.now() + ms;
    for (;;) {
      try {
        await (await driver.wait(until.elementLocated(locator), ms)).click();
        return;
      } catch (error) {
        if (error.name !== 'ElementClickInterceptedError' || Date.now() > until_) throw error;
        await driver.sleep(200);
      }
    }
  }

  async function closeFromDashboard() {
    await (await driver.findElement(testId('view-dashboard'))).click();
    await clickSoon(By.css('[aria-label="Project actions"]'));
    await clickSoon(button('Close project'));
  }

  // A conflict on X: the other device commits its box, then the window edits X and commits.
  async function conflictOnX(theirX, mineX) {
    dropLease(imageX);
    otherDevice([
      ['project_open', { path: root }],
      ['annotations_apply_operation', boxOn(imageX, theirX)],
      ['workspace_commit', {}],
    ]);
    dropLease(imageX);
    await call('annotations_apply_operation', boxOn(imageX, mineX));
  }

  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'kestrova-e2e-workspace-'));
    root = join(work, 'coco8');
    other = join(work, 'other-device');
    mkdirSync(join(other, 'data'), { recursive: true });
    cpSync(kCoco8, root, { recursive: true });
    app = await startApp();
    driver = app.driver;
    await driver.wait(until.elementLocated(testId('open-flow')), 20000);
    await call('project_initialize', {
      request: { path: root, format: 'yolo_detection', imagesPath: 'images', labelsPath: 'labels', yamlPath: 'coco8.yaml' },
    });
    await call('project_close', { discardEdits: false });
    // The page starts again and finds the project among the recent ones.
    await driver.navigate().refresh();
    await openFromRecents();
    imageX = (await call('images_list_ids', { filters: null }))[0];
  });

  after(async () => {
    await app?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  it('sends one commit for Ctrl+S pressed twice quickly', async () => {
    await call('annotations_apply_operation', boxOn(imageX, 10));
    const before = generations();
    await commitKeys(2);
    await toastIs('Workspace committed');
    assert.equal(generations(), before + 1);
  });

  it('opens the resolver after a conflicting commit, and keeps yours, then theirs', async () => {
    await conflictOnX(200, 300);
    await commitKeys();
    const resolver = await driver.wait(until.elementLocated(testId('conflict-resolver')), 30000);
    assert.match(await text(resolver), /Choose which version to keep/);
    assert.equal(await text(await driver.findElement(testId('conflict-lede'))), kLede);
    await driver.wait(until.elementLocated(testId('conflict-annotations')), 20000);
    // The list names the image by its path in the dataset, not by its id.
    const { relativePath } = await call('images_get', { imageId: imageX });
    const nameShown = async () => text(await driver.findElement(testId('conflict-item-name')));
    await driver.wait(async () => (await nameShown()) === relativePath, 10000).catch(() => {});
    assert.equal(await nameShown(), relativePath);
    await driver.sleep(500);
    await screenshot(driver, 'workspace-conflict-resolver');
    await clickSoon(testId('keep-yours'));
    await gone('conflict-resolver');
    await commitKeys();
    await toastIs('Workspace committed');

    await conflictOnX(400, 500);
    await commitKeys();
    await clickSoon(testId('keep-theirs'), 30000);
    await gone('conflict-resolver');
    const xs = (await call('annotations_list', { imageId: imageX })).map((a) => a.geometry.x);
    assert.ok(xs.includes(400), `the other device's box is kept: ${xs}`);
    assert.ok(!xs.includes(500), `this side's new box is gone: ${xs}`);
    await commitKeys();
    await toastIs('Workspace committed');
  });

  it('asks before closing with uncommitted edits, and "Save, then close" commits and closes', async () => {
    dropLease(imageX);
    await call('annotations_apply_operation', boxOn(imageX, 600));
    const before = manifest();
    await closeFromDashboard();
    const dialog = await driver.wait(until.elementLocated(testId('close-confirmation')), 20000);
    assert.match(await text(dialog), /Close without saving\?/);
    await screenshot(driver, 'workspace-close-dialog');
    await clickSoon(button('Save, then close'));
    await driver.wait(until.elementLocated(testId('open-flow')), 30000);
    assert.notEqual(manifest(), before);
    await openFromRecents();
    const xs = (await call('annotations_list', { imageId: imageX })).map((a) => a.geometry.x);
    assert.ok(xs.includes(600), `the saved box is there after reopening: ${xs}`);
  });

  it('keeps the project open on the resolver when the save before closing meets a conflict', async () => {
    await conflictOnX(700, 800);
    await closeFromDashboard();
    await driver.wait(until.elementLocated(testId('close-confirmation')), 20000);
    await clickSoon(button('Save, then close'));
    await driver.wait(until.elementLocated(testId('conflict-resolver')), 30000);
    await toastIs('Committed with 1 conflict');
    assert.equal((await driver.findElements(testId('project-shell'))).length, 1);
    await clickSoon(testId('keep-yours'));
    await gone('conflict-resolver');
    await commitKeys();
    await toastIs('Workspace committed');
  });

  it('closes at once when the question is turned off, and the edits are gone after reopening', async () => {
    await clickSoon(testId('settings-button'));
    await (await driver.wait(until.elementLocated(By.id('settings-tab-application')), 20000)).click();
    const label = await driver.wait(
      until.elementLocated(By.xpath("//label[normalize-space(.)='Confirm before closing with uncommitted edits']")),
      20000,
    );
    await (await driver.findElement(By.id(await label.getAttribute('for')))).click();
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await driver.wait(async () => (await driver.findElements(By.css('.settings-window'))).length === 0, 20000);
    const settings = await call('app_settings_get');
    assert.equal(settings.confirmCloseWithUncommittedEdits, false);

    dropLease(imageX);
    const count = (await call('annotations_list', { imageId: imageX })).length;
    await call('annotations_apply_operation', boxOn(imageX, 900));
    await closeFromDashboard();
    await driver.wait(until.elementLocated(testId('open-flow')), 30000);
    assert.equal((await driver.findElements(testId('close-confirmation'))).length, 0);
    await openFromRecents();
    assert.equal((await call('annotations_list', { imageId: imageX })).length, count);
  });

  it('saves a class colour typed as #RRGGBB and refuses a short one', async () => {
    await clickSoon(testId('settings-button'));
    const field = await driver.wait(until.elementLocated(By.id('class-color-0')), 20000);
    const row = await field.findElement(By.xpath("./ancestor::*[@data-testid='class-color-row']"));
    await field.clear();
    await field.sendKeys('#abc', Key.ENTER);
    await driver.wait(async () => /Use a color in #RRGGBB format\./.test(await text(row)), 10000);
    const project = () => JSON.parse(readFileSync(join(root, '.kestrova', 'project.json'), 'utf8'));
    assert.notEqual(project().classes[0].color, '#ABC');
    await field.clear();
    await field.sendKeys('#a1b2c3', Key.ENTER);
    await driver.wait(() => project().classes[0].color === '#A1B2C3', 20000, 'the colour in project.json');
    assert.match(await text(await driver.findElement(By.css('.settings-window'))), /Edits live in memory until committed with Ctrl\/Cmd\+S/);
    await screenshot(driver, 'workspace-class-colors');
  });
});
