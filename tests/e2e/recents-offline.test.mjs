// A shared project on the start screen once this computer holds a finished local copy of it: the
// window (device A) downloads a copy of a share that device B (kestrova-cmd, its own data
// folders) works in, brings in B's work with B named in the team, and reopens the copy from the
// recent list, first with the share there and then with the share gone.
import assert from 'node:assert/strict';
import { existsSync, renameSync, rmSync } from 'node:fs';
import { after, before, describe, it } from 'node:test';
import { By, until } from 'selenium-webdriver';

import { screenshot } from './support/app.mjs';
import { sharedCoco8WithBob } from './support/device.mjs';
import { startEditorApp } from './support/editor.mjs';
import { bridgeCall, clickSoon, testId, text, waitText } from './support/window.mjs';

const button = (label) => By.xpath(`//button[normalize-space(.)='${label}']`);
const within = (id, label) => By.xpath(`//*[@data-testid='${id}']//button[normalize-space(.)='${label}']`);
const kUpdateNeedsShare = 'Updating first needs the shared folder to be reachable.';

describe('a shared project available offline', () => {
  let session;
  let driver;
  let work;
  let share;
  let bob;

  const call = (cmd, args) => bridgeCall(driver, cmd, args);
  const press = (locator, ms) => clickSoon(driver, locator, ms);
  const entry = () => driver.wait(until.elementLocated(testId('recents-item')), 20000);
  const entryStatus = async () => (await entry()).getAttribute('data-status');
  const team = () =>
    driver.executeScript("return [...document.querySelectorAll('.kd-people .kd-person-name')].map((e) => e.textContent);");
  const choiceShown = async (reachable) => {
    const step = await driver.wait(until.elementLocated(testId('mirror-available')), 60000);
    await driver.wait(async () => (await step.getAttribute('data-share-reachable')) === reachable, 20000, `the share checked: ${reachable}`);
    return text(step);
  };
  const closeProject = async () => {
    await press(By.css('[aria-label="Project actions"]'));
    await press(button('Close project'));
    await driver.wait(until.elementLocated(testId('open-flow')), 30000);
  };

  before(async () => {
    ({ work, share, bob } = await sharedCoco8WithBob('kestrova-e2e-offline-'));

    session = await startEditorApp();
    driver = session.driver;
    session.answer(share);
    await call('app_settings_set', { settings: { autoPullMinutes: 0 } });
    await call('user_identity_set', { displayName: 'Ann' });
    await driver.navigate().refresh();
    await driver.wait(until.elementLocated(testId('open-flow')), 20000);
  });

  after(async () => {
    await session?.stop();
    await bob?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  it('downloads the share, and brings in B’s work with B in the team at once', async () => {
    await press(testId('browse-folders'));
    await press(button('Make a local copy'), 30000);
    await driver.wait(until.elementLocated(testId('sync-strip')), 120000);
    await driver.wait(async () => (await team()).length > 0, 30000, 'the team list');
    assert.deepEqual(await team(), ['Ann']);
    const [image] = await bob.call('images_list_ids', { filters: null });
    await bob.call('annotations_apply_operation', {
      operation: { type: 'create', imageId: image, classId: 0, geometry: { type: 'box', x: 11, y: 30, width: 40, height: 50 } },
    });
    await bob.call('workspace_commit', {});
    await press(within('sync-strip', 'Bring in changes'));
    await waitText(driver, 'toast', 'Brought in changes from the shared folder', 60000);
    await driver.wait(async () => (await team()).includes('Bob'), 30000, 'Bob in the team without reopening');
    await driver.executeScript("document.querySelector('.kd-people').scrollIntoView({ block: 'center' });");
    await screenshot(driver, 'recents-offline-team-after-bring-in');
    await closeProject();
  });

  it('lists the share as available offline and, with the share there, does not say it is needed', async () => {
    await driver.wait(async () => (await entryStatus()) === 'availableOffline', 20000, 'the entry available offline');
    assert.match(await text(await entry()), /Available offline/);
    await press(By.css('.recents-main'));
    const shown = await choiceShown('true');
    assert.match(shown, /You already have a local copy of coco8/);
    assert.doesNotMatch(shown, new RegExp(kUpdateNeedsShare));
    await screenshot(driver, 'recents-offline-choice-share-there');
    await press(button('Cancel'));
  });

  it('with the share gone, shows "Available offline" and opens the project through its copy', async () => {
    const away = `${share}.away`;
    renameSync(share, away);
    try {
      await driver.navigate().refresh();
      await driver.wait(async () => (await entryStatus()) === 'availableOffline', 20000, 'the entry available offline');
      const badges = await (await entry()).findElements(By.css('.kvo-badge'));
      assert.deepEqual(await Promise.all(badges.map(text)), ['Available offline']);
      assert.doesNotMatch(await text(await entry()), /Can't reach this location/);
      await screenshot(driver, 'recents-offline-entry');
      await press(By.css('.recents-main'));
      assert.match(await choiceShown('false'), new RegExp(kUpdateNeedsShare));
      await screenshot(driver, 'recents-offline-choice-share-gone');
      await press(button('Open the local copy'));
      await driver.wait(until.elementLocated(testId('sync-strip')), 60000);
      assert.equal(await text(await driver.findElement(testId('dashboard-title'))), 'coco8');
      await screenshot(driver, 'recents-offline-opened');
      assert.ok(!existsSync(share), 'nothing is made where the share was');
      await closeProject();
    } finally {
      renameSync(away, share);
    }
  });
});
