// The interface shell in the real window, used as a person would: the theme and its memory
// across a reload, the about dialog with the version the native side reports, and the toast's
// life. Screenshots of both themes land in the build folder.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { By, Key, until } from 'selenium-webdriver';

import { postMessage, screenshot, startApp } from './support/app.mjs';

const kThemeKey = 'kestrova.ui.theme';
const kToastMs = 3500;
// The background token of each theme, as the page computes it.
const kBackground = { light: 'rgb(247, 248, 247)', dark: 'rgb(20, 25, 23)' };
const kThemeLabel = { system: 'Follow the system', light: 'Light', dark: 'Dark' };

const css = (selector) => By.css(selector);
const testId = (id) => css(`[data-testid="${id}"]`);
const text = (el) => el.getAttribute('textContent');

describe('the interface shell', () => {
  let app;
  let driver;

  const waitFor = (what, check, ms = 10000) => driver.wait(async () => Boolean(await check()), ms, what);
  const startScreen = () => driver.wait(until.elementLocated(testId('open-flow')), 20000);
  // What a person sees of the theme: the attribute, the stored preference and the painted background.
  const themeNow = () =>
    driver.executeScript(
      `return {
         attribute: document.documentElement.getAttribute('data-theme'),
         stored: localStorage.getItem(arguments[0]),
         background: getComputedStyle(document.body).backgroundColor,
       };`,
      kThemeKey,
    );
  const openSettings = async () => {
    await (await driver.findElement(css('button[aria-label="Settings"]'))).click();
    return driver.wait(until.elementLocated(testId('settings-theme')), 10000);
  };
  const closeSettings = async () => {
    await (await driver.findElement(css('button[aria-label="Close settings"]'))).click();
    await waitFor('the settings dialog is closed', async () => (await driver.findElements(testId('settings-backdrop'))).length === 0);
  };
  const chooseNextTheme = async (expected) => {
    const button = await driver.findElement(testId('settings-theme'));
    await button.click();
    await waitFor(`the appearance reads ${kThemeLabel[expected]}`, async () => (await text(button)) === kThemeLabel[expected]);
    // The document follows the state once the page has drawn it.
    await waitFor(`the theme is stored as ${expected}`, async () => (await themeNow()).stored === expected);
  };
  const openAbout = async () => {
    await (await driver.findElement(testId('about-button'))).click();
    return driver.wait(until.elementLocated(testId('about-dialog')), 10000);
  };
  const aboutIsClosed = () =>
    waitFor('the about dialog is closed', async () => (await driver.findElements(testId('about-dialog'))).length === 0);

  before(async () => {
    app = await startApp();
    driver = app.driver;
    await startScreen();
  });

  after(async () => {
    await app?.stop();
  });

  it('switches the theme and keeps it across a reload', async () => {
    // A fresh installation follows the system (light under the virtual display).
    await waitFor('the theme preference is written', async () => (await themeNow()).stored !== null);
    assert.deepEqual(await themeNow(), { attribute: null, stored: 'system', background: kBackground.light });

    await openSettings();
    await chooseNextTheme('light');
    assert.deepEqual(await themeNow(), { attribute: 'light', stored: 'light', background: kBackground.light });
    await chooseNextTheme('dark');
    assert.deepEqual(await themeNow(), { attribute: 'dark', stored: 'dark', background: kBackground.dark });
    await screenshot(driver, 'ui-shell-settings-dark');
    await closeSettings();

    await driver.navigate().refresh();
    await startScreen();
    await waitFor('the reloaded page is dark', async () => (await themeNow()).attribute === 'dark');
    assert.deepEqual(await themeNow(), { attribute: 'dark', stored: 'dark', background: kBackground.dark });
    await screenshot(driver, 'ui-shell-start-dark');
    assert.equal(await text(await openSettings()), kThemeLabel.dark, 'the settings show the kept theme');

    // Round the cycle back to following the system: the attribute goes away again.
    await chooseNextTheme('system');
    assert.deepEqual(await themeNow(), { attribute: null, stored: 'system', background: kBackground.light });
    await closeSettings();
    await screenshot(driver, 'ui-shell-start-light');
  });

  it('reads a stored theme it does not know as following the system', async () => {
    await driver.executeScript('localStorage.setItem(arguments[0], "sepia");', kThemeKey);
    await driver.navigate().refresh();
    await startScreen();
    await waitFor('the preference is written back', async () => (await themeNow()).stored === 'system');
    assert.deepEqual(await themeNow(), { attribute: null, stored: 'system', background: kBackground.light });
  });

  it('shows the version the native side reports in the about dialog', async () => {
    const health = JSON.parse(await postMessage(driver, { id: 1, cmd: 'app_get_health', args: {} }));
    assert.match(health.ok.appVersion, /^\d+\.\d+\.\d+/);

    const opener = await driver.findElement(testId('about-button'));
    assert.equal(await opener.getAttribute('title'), 'About');
    const dialog = await openAbout();
    assert.equal(await dialog.getAttribute('role'), 'dialog');
    assert.equal(await dialog.getAttribute('aria-modal'), 'true');
    const version = await driver.wait(until.elementLocated(testId('about-version')), 10000);
    assert.equal(await text(version), `v${health.ok.appVersion}`);
    assert.equal(await text(await dialog.findElement(css('#about-title'))), 'Kestrova');

    // The close button takes focus; Escape closes and gives focus back to the opener.
    const close = await dialog.findElement(testId('about-close'));
    assert.equal(await close.getAttribute('aria-label'), 'Close about');
    assert.ok(await driver.executeScript('return document.activeElement === arguments[0];', close), 'focus on "Close about"');
    await screenshot(driver, 'ui-shell-about-light');
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await aboutIsClosed();
    assert.ok(await driver.executeScript('return document.activeElement === arguments[0];', opener), 'focus back on the opener');

    // A click on the dimmed backdrop closes it too; a click on the card does not.
    await openAbout();
    await (await driver.findElement(css('.about-sentence'))).click();
    assert.equal((await driver.findElements(testId('about-dialog'))).length, 1, 'a click on the card keeps it open');
    await driver.actions().move({ x: 8, y: 8 }).click().perform();
    await aboutIsClosed();

    // And in the dark theme, for the screenshot.
    await openSettings();
    await chooseNextTheme('light');
    await chooseNextTheme('dark');
    await closeSettings();
    await openAbout();
    await screenshot(driver, 'ui-shell-about-dark');
    await (await driver.findElement(testId('about-close'))).click();
    await aboutIsClosed();
    await openSettings();
    await chooseNextTheme('system');
    await closeSettings();
  });

  it('shows a toast for a saved display name and takes it away 3.5 s after its last change', async () => {
    // The region's changes, timed in the page itself.
    await driver.executeScript(`
      const region = document.querySelector('[data-testid="toast-region"]');
      window.__toasts = [];
      const note = () => {
        const toast = region.querySelector('[data-testid="toast"]');
        const value = toast ? toast.textContent : null;
        const last = window.__toasts[window.__toasts.length - 1];
        if (!last || last.text !== value) window.__toasts.push({ text: value, at: performance.now() });
      };
      new MutationObserver(note).observe(region, { childList: true, subtree: true, characterData: true });
    `);
    const region = await driver.findElement(testId('toast-region'));
    assert.equal(await region.getAttribute('role'), 'status');
    assert.equal(await region.getAttribute('aria-live'), 'polite');
    const toasts = () => driver.executeScript('return window.__toasts;');
    const saveName = async (name) => {
      const field = await driver.findElement(css('#settings-display-name'));
      await driver.executeScript("arguments[0].scrollIntoView({ block: 'center' });", field);
      await field.clear();
      await field.sendKeys(name);
      await waitFor(`the field reads ${name}`, async () => (await field.getAttribute('value')) === name);
      await field.sendKeys(Key.ENTER);
    };

    await openSettings();
    // One toast alone.
    await saveName('Grace Hopper');
    const first = await driver.wait(until.elementLocated(testId('toast')), 10000);
    assert.equal(await text(first), 'Display name updated to "Grace Hopper"');
    await screenshot(driver, 'ui-shell-toast');
    await waitFor('the toast leaves', async () => (await toasts()).at(-1).text === null, kToastMs + 5000);
    const alone = await toasts();
    assert.deepEqual(alone.map((t) => t.text), ['Display name updated to "Grace Hopper"', null]);
    const aloneMs = alone[1].at - alone[0].at;
    assert.ok(aloneMs >= kToastMs - 100 && aloneMs < kToastMs + 2500, `shown for ${aloneMs} ms`);

    // A second text a second in restarts the timer: the toast stays past the first deadline. Typing
    // the name takes a while on a loaded machine, so the second text leaves room for it.
    await driver.executeScript('window.__toasts = [];');
    await saveName('Ada Lovelace');
    await waitFor('the first toast shows', async () => (await toasts()).length === 1);
    await driver.sleep(1000);
    await saveName('Katherine Johnson');
    await waitFor('the toast leaves', async () => (await toasts()).at(-1).text === null, 2 * kToastMs + 5000);
    const replaced = await toasts();
    assert.deepEqual(
      replaced.map((t) => t.text),
      ['Display name updated to "Ada Lovelace"', 'Display name updated to "Katherine Johnson"', null],
    );
    const [shown, changed, gone] = replaced.map((t) => t.at);
    assert.ok(changed - shown >= 900, `replaced after ${changed - shown} ms`);
    assert.ok(gone - shown > kToastMs + 500, `still shown ${gone - shown} ms after the first text`);
    assert.ok(gone - changed >= kToastMs - 100 && gone - changed < kToastMs + 2500, `left ${gone - changed} ms after the change`);
    await closeSettings();
  });
});
