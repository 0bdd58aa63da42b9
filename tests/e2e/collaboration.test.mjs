// Two devices on one shared folder: the window is device A with data folders of its own,
// device B is kestrova-cmd with its own (its own identity and device id), fed line by line. The
// share is a copy of coco8 initialised by B; the window opens it directly from the offer.
import assert from 'node:assert/strict';
import { rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { By, until } from 'selenium-webdriver';

import { screenshot, startApp } from './support/app.mjs';
import { sharedCoco8WithBob } from './support/device.mjs';
import { bridgeCall, clickSoon, testId, text, textOf, waitText } from './support/window.mjs';
import { startPortal } from './support/portal.mjs';

const button = (label) => By.xpath(`//button[normalize-space(.)='${label}']`);
const kBanner = 'Bob is working on this image right now. Your changes may conflict.';
const kArrival = 'Bob is already working on this image — your changes may conflict.';

describe('presence between two devices', () => {
  let app;
  let driver;
  let portal;
  let work;
  let share;
  let bob;
  let heartbeat;
  let imageX;
  let me;

  const call = (cmd, args) => bridgeCall(driver, cmd, args);
  const shown = (id) => textOf(driver, id);
  const waitFor = (id, wanted, ms) => waitText(driver, id, wanted, ms);
  // What device B sees of the window's device.
  const seenByBob = async () => (await bob.call('presence_list')).find((r) => r.deviceId === me.deviceId) ?? null;
  const waitSeen = async (check, what, ms = 60000) => {
    const until_ = Date.now() + ms;
    for (;;) {
      const record = await seenByBob();
      if (check(record)) return record;
      if (Date.now() > until_) throw new Error(`device B never saw ${what}: ${JSON.stringify(record)}`);
      await new Promise((r) => setTimeout(r, 500));
    }
  };
  const beatOn = (imageId) => {
    clearInterval(heartbeat);
    const beat = () => void bob.call('presence_heartbeat', { activeImageId: imageId }).catch(() => {});
    beat();
    heartbeat = setInterval(beat, 3000);
  };
  const press = (locator, ms) => clickSoon(driver, locator, ms);
  async function openShareDirectly(answersFile) {
    writeFileSync(answersFile, JSON.stringify([share]));
    await press(testId('browse-folders'));
    await driver.wait(until.elementLocated(button('Open the shared folder directly')), 30000);
    await screenshot(driver, 'collaboration-offer');
    await press(button('Open the shared folder directly'));
    await driver.wait(until.elementLocated(testId('dashboard-title')), 60000);
  }
  async function showImageX() {
    await press(testId('view-annotate'));
    await driver.wait(async () => (await call('images_list_ids', { filters: null })).length > 0, 20000);
    await driver.wait(until.elementLocated(By.css(`[data-testid="filmstrip-cell"][data-image-id="${imageX}"]`)), 30000);
    await press(By.css(`[data-testid="filmstrip-cell"][data-image-id="${imageX}"]`));
  }

  before(async () => {
    ({ work, share, bob } = await sharedCoco8WithBob('kestrova-e2e-collab-'));
    imageX = (await bob.call('images_list_ids', { filters: null }))[0];
    beatOn(imageX);

    process.env.GTK_USE_PORTAL = '1';
    app = await startApp();
    driver = app.driver;
    const answersFile = join(app.home.home, 'answers.json');
    writeFileSync(answersFile, '[]');
    await driver.wait(until.elementLocated(testId('open-flow')), 20000);
    portal = await startPortal(answersFile, join(app.home.home, 'requests.jsonl'));
    await call('app_settings_set', { settings: { autoPullMinutes: 0 } });
    // The page reads the settings again, so that no bring-in of its own races the test's.
    await driver.navigate().refresh();
    await driver.wait(until.elementLocated(testId('open-flow')), 20000);
    me = await call('user_identity_get');
    await openShareDirectly(answersFile);
  });

  after(async () => {
    clearInterval(heartbeat);
    await app?.stop();
    portal?.kill('SIGTERM');
    await bob?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  it('names Bob on the image he is on, with the arrival message, and Bob sees the window there', async () => {
    // The window's first list is in before it shows the image.
    await driver.sleep(1500);
    await showImageX();
    await waitFor('presence-banner', kBanner);
    const toast = await driver.wait(
      async () => ((await shown('toast')) === kArrival ? true : null),
      10000,
      'the arrival message',
    );
    assert.ok(toast);
    await screenshot(driver, 'collaboration-banner');
    const banner = await driver.findElement(By.css('.image-presence-banner'));
    assert.equal(await banner.getAttribute('role'), 'status');
    await waitSeen((r) => r?.activeImageId === imageX, 'the window on X');
    // The filmstrip marks X with Bob's initial.
    const mark = await driver.findElement(By.css(`[data-testid="filmstrip-cell"][data-image-id="${imageX}"] [data-testid="filmstrip-viewers"]`));
    assert.equal(await text(mark), 'B');
  });

  it('the dashboard leaves the window on no image, and closing clears it for Bob', async () => {
    await press(testId('view-dashboard'));
    await waitSeen((r) => r !== null && !r.activeImageId, 'the window on no image');
    await press(By.css('[aria-label="Project actions"]'));
    await press(button('Close project'));
    await driver.wait(until.elementLocated(testId('open-flow')), 30000);
    await waitSeen((r) => r === null, 'the window gone', 20000);
  });

  it('Bob holding the lease of X names him once', async () => {
    await bob.call('annotations_apply_operation', {
      operation: { type: 'create', imageId: imageX, classId: 0, geometry: { type: 'box', x: 10, y: 10, width: 20, height: 20 } },
    });
    const answersFile = join(app.home.home, 'answers.json');
    await openShareDirectly(answersFile);
    await showImageX();
    await waitFor('presence-banner', kBanner);
    await driver.sleep(11000);
    assert.equal(await shown('presence-banner'), kBanner);
  });
});
