// The settings dialog in the real window: a change is saved at once, a refused one shows its
// message, and the display name reaches identity.json.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { By, Key, until } from 'selenium-webdriver';

import { screenshot, startApp } from './support/app.mjs';

const text = (el) => el.getAttribute('textContent');

describe('the settings dialog', () => {
  let app;
  let driver;
  let data;

  const readJson = (name) => {
    const file = join(data, name);
    return existsSync(file) ? JSON.parse(readFileSync(file, 'utf8')) : null;
  };
  const waitFor = (what, check) => driver.wait(async () => Boolean(await check()), 10000, what);
  // The number field of the row labelled `label`, its whole text replaced as a user would.
  const typeInto = async (label, value) => {
    const labelEl = await driver.findElement(By.xpath(`//label[normalize-space(.)='${label}']`));
    const field = await driver.findElement(By.id(await labelEl.getAttribute('for')));
    await driver.executeScript("arguments[0].scrollIntoView({ block: 'center' });", field);
    await field.sendKeys(Key.chord(Key.CONTROL, 'a'));
    await field.sendKeys(value);
    return field;
  };

  before(async () => {
    app = await startApp();
    driver = app.driver;
    data = join(app.home.env.XDG_DATA_HOME, 'org.kestrova.Kestrova');
    const open = await driver.wait(until.elementLocated(By.css('button[aria-label="Settings"]')), 20000);
    await open.click();
    await driver.wait(until.elementLocated(By.css('.settings-window')), 10000);
  });

  after(async () => {
    await app?.stop();
  });

  it('opens on the application tab without a project', async () => {
    const tabs = await driver.findElements(By.css('[role="tab"]'));
    assert.deepEqual(await Promise.all(tabs.map(text)), ['Application', 'AI assist']);
    assert.equal(await text(await driver.findElement(By.css('.settings-panel-title'))), 'Application settings');
    await waitFor('the settings are loaded', async () => (await driver.findElements(By.css('.settings-loading'))).length === 0);
  });

  it('saves a changed value at once', async () => {
    await typeInto('Retry a failed transfer', '5');
    await waitFor('the file holds the new value', () => readJson('app-settings.json')?.networkRetryAttempts === 5);
    assert.equal(readJson('app-settings.json').thumbnailCacheMb, 512);
    assert.equal((await driver.findElements(By.css('[data-testid="settings-error"]'))).length, 0);
  });

  it('shows the message of a refused value and keeps the saved one', async () => {
    const field = await typeInto('Thumbnail cache limit', '20');
    const alert = await driver.wait(until.elementLocated(By.css('[data-testid="settings-error"]')), 10000);
    assert.equal(await text(alert), 'thumbnailCacheMb must be between 32 and 8192 MB');
    assert.equal(await field.getAttribute('value'), '20');
    assert.equal(readJson('app-settings.json').thumbnailCacheMb, 512);
    await screenshot(driver, 'settings-refused');

    // A valid value saves again and clears the message.
    await typeInto('Thumbnail cache limit', '64');
    await waitFor('the file holds 64', () => readJson('app-settings.json')?.thumbnailCacheMb === 64);
    await waitFor('the message is gone', async () => (await driver.findElements(By.css('[data-testid="settings-error"]'))).length === 0);
  });

  it('saves the display name', async () => {
    const name = await driver.findElement(By.id('settings-display-name'));
    await driver.executeScript("arguments[0].scrollIntoView({ block: 'center' });", name);
    await name.sendKeys(Key.chord(Key.CONTROL, 'a'));
    await name.sendKeys('  Ada Lovelace  ', Key.ENTER);
    await waitFor('identity.json holds the name', () => readJson('identity.json')?.displayName === 'Ada Lovelace');
    const save = await driver.findElement(By.xpath("//button[normalize-space(.)='Save name']"));
    await waitFor('the saved name is current', async () => !(await save.isEnabled()));
  });
});
