// Local copies in the real window: the window (device A) downloads a copy of a shared folder,
// brings in what device B (kestrova-cmd, its own data folders) commits in the share, sends its
// own work back, switches how it works, survives the share vanishing, and lists its copies.
import assert from 'node:assert/strict';
import { cpSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, renameSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, relative } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { By, Key, until } from 'selenium-webdriver';

import { screenshot, startApp } from './support/app.mjs';
import { startDevice } from './support/device.mjs';
import { bridgeCall, clickSoon, testId, text, textOf, waitText } from './support/window.mjs';
import { startPortal } from './support/portal.mjs';

const kCoco8 = join(import.meta.dirname, '..', '..', '..', 'shared', 'datasets', 'coco8');
const button = (label) => By.xpath(`//button[normalize-space(.)='${label}']`);
const within = (id, label) => By.xpath(`//*[@data-testid='${id}']//button[normalize-space(.)='${label}']`);
const kInit = (path) => ({
  request: { path, format: 'yolo_detection', imagesPath: 'images', labelsPath: 'labels', yamlPath: 'coco8.yaml' },
});
const boxOn = (imageId, x) => ({
  operation: { type: 'create', imageId, classId: 0, geometry: { type: 'box', x, y: 30, width: 40, height: 50 } },
});


function filesUnder(root, base = root) {
  const out = [];
  for (const name of readdirSync(root)) {
    const path = join(root, name);
    if (statSync(path).isDirectory()) out.push(...filesUnder(path, base));
    else out.push(relative(base, path));
  }
  return out.sort();
}

describe('local copies', () => {
  let app;
  let driver;
  let portal;
  let work;
  let share;
  let other;
  let bob;
  let answersFile;
  let localRoot;
  let imageX;
  let imageY;

  const call = (cmd, args) => bridgeCall(driver, cmd, args);
  const shown = (id) => textOf(driver, id);
  const waitFor = (id, wanted, ms) => waitText(driver, id, wanted, ms);
  const toastIs = (wanted, ms = 60000) => waitFor('toast', wanted, ms);
  const press = (locator, ms) => clickSoon(driver, locator, ms);
  const stripStatus = () => shown('sync-status');
  const gone = (id, ms = 60000) => driver.wait(async () => (await driver.findElements(testId(id))).length === 0, ms, `${id} to go`);

  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'kestrova-e2e-copies-'));
    share = join(work, 'share', 'coco8');
    other = join(work, 'share', 'other');
    mkdirSync(dirname(share), { recursive: true });
    cpSync(kCoco8, share, { recursive: true });
    cpSync(kCoco8, other, { recursive: true });
    const bobHome = join(work, 'device-b');
    mkdirSync(join(bobHome, 'data'), { recursive: true });
    bob = startDevice(bobHome);
    await bob.call('user_identity_set', { displayName: 'Bob' });
    await bob.call('project_initialize', kInit(other));
    await bob.call('project_close', { discardEdits: false });
    await bob.call('project_initialize', kInit(share));
    [imageX, imageY] = await bob.call('images_list_ids', { filters: null });

    process.env.GTK_USE_PORTAL = '1';
    app = await startApp();
    driver = app.driver;
    answersFile = join(app.home.home, 'answers.json');
    writeFileSync(answersFile, '[]');
    await driver.wait(until.elementLocated(testId('open-flow')), 20000);
    portal = await startPortal(answersFile, join(app.home.home, 'requests.jsonl'));
    await call('app_settings_set', { settings: { autoPullMinutes: 0 } });
    // The page reads the settings again, so that no bring-in of its own races the test's.
    await driver.navigate().refresh();
    await driver.wait(until.elementLocated(testId('open-flow')), 20000);
  });

  after(async () => {
    await app?.stop();
    portal?.kill('SIGTERM');
    await bob?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  async function makeCopyOf(path) {
    writeFileSync(answersFile, JSON.stringify([path]));
    await press(testId('browse-folders'));
    await press(button('Make a local copy'), 30000);
  }

  it('downloads the share into a local copy that opens on its dashboard', async () => {
    await makeCopyOf(share);
    await driver.wait(until.elementLocated(testId('sync-strip')), 120000);
    await screenshot(driver, 'local-copies-strip-up-to-date');
    await waitFor('sync-status', 'Everything is shared.');
    assert.equal(await shown('sync-chip'), 'Local copy');
    assert.equal(await shown('sync-last-sent'), 'Last sent Never from this computer');
    const link = (await call('mirror_list')).find((l) => l.remoteRoot === share);
    assert.equal(link.pullState, 'complete');
    localRoot = link.localRoot;
    const shared = filesUnder(join(share, 'images'));
    assert.deepEqual(filesUnder(join(localRoot, 'images')), shared);
    for (const file of shared) {
      assert.ok(readFileSync(join(share, 'images', file)).equals(readFileSync(join(localRoot, 'images', file))), file);
    }
  });

  it('names the copy after the share, not the folder it is kept in', async () => {
    assert.match(localRoot, /[\\/]dataset$/);
    assert.equal(await shown('dashboard-title'), 'coco8');
    assert.equal(
      await driver.executeScript("return document.querySelector('[data-testid=\"project-identity\"] .app-identity-name').textContent;"),
      'coco8',
    );
    await screenshot(driver, 'local-copies-named-coco8');
    // The export's suggested folder takes the same name.
    await press(testId('export-button'));
    const name = By.css('[data-testid="export-dialog"] input[aria-label="New folder name"]');
    await driver.wait(async () => /^coco8_yolo_/.test(await (await driver.findElement(name)).getAttribute('value')), 30000, 'the suggested name');
    await press(By.css('[data-testid="export-dialog"] .kx-close'));
    await gone('export-dialog', 10000);
  });

  it('the settings show the open copy in use, as the storage panel does, and refuse to delete it', async () => {
    await press(testId('settings-button'));
    await press(By.id('settings-tab-application'));
    const row = By.xpath(`//*[@data-testid='local-copy-row'][starts-with(normalize-space(.), '${share}')]`);
    await driver.wait(until.elementLocated(row), 20000);
    const facts = await text(await driver.findElement(row));
    assert.match(facts, /In useClose this project to remove its copy\./);
    assert.doesNotMatch(facts, /Safe to reclaim/);
    const remove = await (await driver.findElement(row)).findElement(By.xpath(".//button[normalize-space(.)='Delete']"));
    assert.equal(await remove.isEnabled(), false);
    assert.equal(await remove.getAttribute('title'), 'Close this project to remove its copy.');
    // The storage panel says the same of the same copy.
    const item = By.xpath("//ul[@aria-label='Needs confirmation']/li[.//*[starts-with(normalize-space(.), 'Local copy: coco8')]]");
    await driver.wait(until.elementLocated(item), 20000);
    assert.match(await text(await driver.findElement(item)), /In use Close this project to remove its copy\./);
    await driver.executeScript('document.querySelector(\'[data-testid="local-copies"]\').scrollIntoView({ block: "center" });');
    await screenshot(driver, 'local-copies-open-copy-in-use');
    await press(By.css('[aria-label="Close settings"]'));
  });

  it('brings in what B committed in the share and sends the window’s commit back', async () => {
    await bob.call('annotations_apply_operation', boxOn(imageX, 11));
    await bob.call('workspace_commit', {});
    await press(within('sync-strip', 'Bring in changes'));
    await toastIs('Brought in changes from the shared folder');
    await call('annotations_apply_operation', boxOn(imageY, 22));
    await driver.actions().keyDown(Key.CONTROL).sendKeys('s').keyUp(Key.CONTROL).perform();
    await waitFor('sync-status', '1 saved change is only on this computer.');
    await screenshot(driver, 'local-copies-strip-unsent');
    await waitFor('dashboard-attention', '1 image is waiting to be shared.Send changes');
    await press(within('sync-strip', 'Send my changes'));
    await toastIs('Your changes are now in the shared folder');
    await waitFor('sync-status', 'Everything is shared.');
    // B reads the share's committed generation afresh: both changes are in it.
    await bob.call('project_close', { discardEdits: false });
    await bob.call('project_open', { path: share });
    const boxes = async (imageId) => (await bob.call('annotations_list', { imageId })).map((a) => a.geometry?.x);
    assert.ok((await boxes(imageX)).includes(11));
    assert.ok((await boxes(imageY)).includes(22));
  });

  it('the command-bar control shows the copy’s state in the editor', async () => {
    await press(testId('view-annotate'));
    await driver.wait(until.elementLocated(testId('sync-control')), 20000);
    assert.match(await shown('sync-control'), /^Local copyEverything is shared\./);
    await screenshot(driver, 'local-copies-command-bar-control');
    await press(testId('view-dashboard'));
  });

  it('switches to working offline and back to the local copy', async () => {
    await press(testId('settings-button'));
    await driver.wait(until.elementLocated(testId('sync-mode')), 20000);
    await screenshot(driver, 'local-copies-mode-selector');
    await press(By.xpath("//*[@data-testid='sync-mode']//button[normalize-space(.)='Work offline']"));
    await toastIs('Working offline. The shared folder will not be contacted until you switch back.');
    await press(By.xpath("//*[@data-testid='sync-mode']//button[normalize-space(.)='Local copy']"));
    await toastIs('Back on the shared folder. You can send and bring in changes again.');
    await press(By.css('[aria-label="Close settings"]'));
    await press(within('sync-strip', 'Change how this works'));
    await press(By.xpath("//*[@data-testid='sync-mode']//button[normalize-space(.)='Work offline']"));
    await toastIs('Working offline. The shared folder will not be contacted until you switch back.');
    await press(By.css('[aria-label="Close settings"]'));
    await waitFor('sync-chip', 'Working offline');
    const strip = await driver.findElement(testId('sync-strip'));
    const labels = await Promise.all((await strip.findElements(By.css('button'))).map(text));
    assert.deepEqual(labels, ['Change how this works']);
    await screenshot(driver, 'local-copies-strip-offline-mode');
    await press(within('sync-strip', 'Change how this works'));
    await press(By.xpath("//*[@data-testid='sync-mode']//button[normalize-space(.)='Local copy']"));
    await toastIs('Back on the shared folder. You can send and bring in changes again.');
    await press(By.css('[aria-label="Close settings"]'));
    await waitFor('sync-status', 'Everything is shared.');
  });

  it('the share gone shows "Offline" and "Try again"; put back, "Try again" finds it', async () => {
    const away = `${share}.away`;
    renameSync(share, away);
    try {
      await press(within('sync-strip', 'Bring in changes'));
      await driver.wait(async () => (await driver.findElements(within('sync-strip', 'Try again'))).length > 0, 60000, 'Try again');
      await press(within('sync-strip', 'Try again'));
      await waitFor('sync-chip', 'Offline');
      await screenshot(driver, 'local-copies-strip-offline');
    } finally {
      renameSync(away, share);
    }
    await press(within('sync-strip', 'Try again'));
    await waitFor('sync-status', 'Everything is shared.');
  });

  it('closing with unsent work offers to send it first, through the transfer window', async () => {
    await call('annotations_apply_operation', boxOn(imageY, 33));
    await driver.actions().keyDown(Key.CONTROL).sendKeys('s').keyUp(Key.CONTROL).perform();
    await waitFor('sync-status', '1 saved change is only on this computer.');
    await press(By.css('[aria-label="Project actions"]'));
    await press(button('Close project'));
    await driver.wait(until.elementLocated(testId('close-confirmation')), 20000);
    assert.match(await shown('close-confirmation'), /^Send your work before closing\?/);
    await screenshot(driver, 'local-copies-close-dialog');
    await press(testId('close-primary'));
    await driver.wait(until.elementLocated(testId('open-flow')), 120000);
  });

  it('"Shared folder" leaves the copy and opens the share itself', async () => {
    // The recent project is the shared folder, which this computer keeps a copy of.
    await press(By.css('.recents-main'));
    await press(button('Open the local copy'), 30000);
    await driver.wait(until.elementLocated(testId('sync-strip')), 60000);
    await waitFor('sync-status', 'Everything is shared.');
    await press(within('sync-strip', 'Change how this works'));
    await press(By.xpath("//*[@data-testid='sync-mode']//button[normalize-space(.)='Shared folder']"));
    await toastIs('Working directly in the shared folder. The local copy is kept; switch back to update it.');
    await driver.wait(async () => (await driver.findElements(testId('sync-strip'))).length === 0, 20000, 'no strip in the share');
    assert.equal(await driver.findElement(testId('dashboard-title')).getAttribute('title'), share);
    await press(By.css('[aria-label="Project actions"]'));
    await press(button('Close project'));
    await driver.wait(until.elementLocated(testId('open-flow')), 30000);
  });

  it('lists the copies in the settings; a second copy goes with "Delete the copy"', async () => {
    await makeCopyOf(other);
    await driver.wait(until.elementLocated(testId('sync-strip')), 120000);
    await press(By.css('[aria-label="Project actions"]'));
    await press(button('Close project'));
    await driver.wait(until.elementLocated(testId('open-flow')), 30000);
    await press(By.css('[aria-label="Settings"], [data-testid="settings-button"], [aria-label="Open settings"]'));
    await press(By.id('settings-tab-application'));
    await driver.wait(until.elementLocated(testId('local-copies')), 20000);
    // The rows are read in one go in the page, so a redraw in between cannot leave a stale one.
    const rows = () => driver.executeScript(
      'return [...document.querySelectorAll(\'[data-testid="local-copy-row"]\')].map((r) => r.textContent);',
    );
    await driver.wait(async () => (await rows()).length === 2, 20000, 'both copies listed');
    const listed = await rows();
    assert.ok(listed.some((r) => r.startsWith(share) && /Last sent /.test(r)), listed.join('\n'));
    await driver.executeScript('document.querySelector(\'[data-testid="local-copies"]\').scrollIntoView({ block: "center" });');
    await screenshot(driver, 'local-copies-list');
    await press(By.xpath(`//*[@data-testid='local-copy-row'][starts-with(normalize-space(.), '${other}')]//button[normalize-space(.)='Delete']`));
    await press(button('Delete the copy'));
    await driver.wait(async () => (await rows()).length === 1, 30000, 'one copy left');
    assert.ok((await rows())[0].startsWith(share));
  });
});
