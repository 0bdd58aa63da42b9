// Chosen options as a person sees them, in the light and the dark theme, on a copy of coco8: the
// export dialog's segmented controls (Splits, Save as, Part size), its Include chips, its format
// radio buttons and the project settings' way of working. What is chosen must read as chosen at a glance, in the
// painted colours, and be told to assistive technology.
import assert from 'node:assert/strict';
import { cpSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { By, until } from 'selenium-webdriver';

import { screenshot, startApp } from './support/app.mjs';
import { openCoco8OnDashboard } from './support/editor.mjs';

const kCoco8 = join(import.meta.dirname, '..', '..', '..', 'shared', 'datasets', 'coco8');
const testId = (id) => By.css(`[data-testid="${id}"]`);
const kWhite = 'rgb(255, 255, 255)';

// The options of a group as painted: state, colours and weight, read in one go in the page.
const kOptions = `
  const group = document.querySelector(arguments[0]);
  if (!group) return null;
  const track = getComputedStyle(group).backgroundColor;
  return [...group.querySelectorAll('button')].map((b) => {
    const s = getComputedStyle(b);
    return {
      label: b.textContent,
      chosen: (b.getAttribute('aria-pressed') ?? b.getAttribute('aria-checked')) === 'true',
      background: s.backgroundColor === 'rgba(0, 0, 0, 0)' ? track : s.backgroundColor,
      color: s.color,
      weight: Number(s.fontWeight),
    };
  });`;

function luminance(rgb) {
  const [r, g, b] = rgb.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number).map((v) => {
    const c = v / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}
const contrast = (a, b) => {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
};

describe('chosen options in both themes', () => {
  let app;
  let driver;
  let work;

  const dialog = () => driver.findElement(testId('export-dialog'));
  const pressIn = async (group, label) =>
    (await dialog()).findElement(By.xpath(`.//*[@aria-label='${group}']//button[normalize-space(.)='${label}']`)).then((b) => b.click());
  const optionsOf = (selector) => driver.executeScript(kOptions, selector);
  // One chosen option, told by its state, and painted apart from every other: its own fill, text
  // that reads on it, and a heavier weight.
  const assertChosen = async (selector, label, theme) => {
    let options;
    await driver.wait(async () => {
      options = await optionsOf(selector);
      return options !== null && options.filter((o) => o.chosen).map((o) => o.label).join() === label;
    }, 10000, `${selector}: "${label}" chosen`).catch(() => assert.fail(`${selector} in ${theme}: ${JSON.stringify(options)}`));
    const chosen = options.find((o) => o.chosen);
    for (const other of options.filter((o) => !o.chosen)) {
      const what = `${selector} in ${theme}: "${chosen.label}" against "${other.label}"`;
      assert.ok(contrast(chosen.background, other.background) >= 2, `${what}: fills ${chosen.background} and ${other.background}`);
      assert.ok(chosen.weight >= 600 && other.weight < 600, `${what}: weights ${chosen.weight} and ${other.weight}`);
    }
    assert.ok(contrast(chosen.color, chosen.background) >= 4.5, `${selector} in ${theme}: chosen text ${chosen.color} on ${chosen.background}`);
  };
  const setTheme = async (theme) => {
    for (let i = 0; i < 3; i++) {
      if ((await driver.findElement(testId('theme-toggle')).getAttribute('data-theme-value')) === theme) return;
      await (await driver.findElement(testId('theme-toggle'))).click();
    }
    assert.equal(await driver.findElement(testId('theme-toggle')).getAttribute('data-theme-value'), theme);
  };

  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'kestrova-e2e-chosen-'));
    const root = join(work, 'coco8');
    cpSync(kCoco8, root, { recursive: true });
    app = await startApp();
    driver = app.driver;
    await driver.wait(until.elementLocated(testId('open-flow')), 20000);
    await openCoco8OnDashboard(driver, root);
  });

  after(async () => {
    await app?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  for (const theme of ['light', 'dark']) {
    it(`the export dialog's Splits, Save as and Part size in the ${theme} theme`, async () => {
      await setTheme(theme);
      await (await driver.findElement(testId('export-button'))).click();
      await driver.wait(until.elementLocated(testId('export-dialog')), 10000);
      await assertChosen('[role="group"][aria-label="Splits"]', 'Keep existing', theme);
      await assertChosen('[role="group"][aria-label="Save as"]', 'Folder', theme);
      await assertChosen('[role="group"][aria-label="Include"]', 'All', theme);
      // The unchosen format radio buttons take the theme's surface, never a white disc in the dark.
      const radios = await driver.executeScript(`
        return [...document.querySelectorAll('[data-testid="export-dialog"] input[type="radio"]')].map((r) => ({
          checked: r.checked, background: getComputedStyle(r).backgroundColor, border: getComputedStyle(r).borderTopColor,
        }));`);
      assert.equal(radios.filter((r) => r.checked).length, 1);
      const surface = await driver.executeScript("return getComputedStyle(document.querySelector('[data-testid=\"export-dialog\"]')).backgroundColor;");
      for (const radio of radios.filter((r) => !r.checked)) {
        if (theme === 'dark') assert.notEqual(radio.background, kWhite, 'an unchosen radio button in the dark');
        assert.ok(contrast(radio.background, surface) < 1.5, `an unchosen radio ${radio.background} on ${surface}`);
      }
      await screenshot(driver, `chosen-export-form-${theme}`);

      await pressIn('Splits', 'Redistribute');
      await pressIn('Save as', 'Zip archive');
      await pressIn('Include', 'Approved only');
      await assertChosen('[role="group"][aria-label="Include"]', 'Approved only', theme);
      await assertChosen('[role="group"][aria-label="Splits"]', 'Redistribute', theme);
      await assertChosen('[role="group"][aria-label="Save as"]', 'Zip archive', theme);
      await assertChosen('[role="group"][aria-label="Part size"]', 'No limit', theme);
      await pressIn('Part size', '10 GB (Ultralytics Free)');
      await assertChosen('[role="group"][aria-label="Part size"]', '10 GB (Ultralytics Free)', theme);
      const partSize = await (await dialog()).findElement(By.css('[aria-label="Part size"]'));
      await driver.executeScript("arguments[0].scrollIntoView({ block: 'center' });", partSize);
      await screenshot(driver, `chosen-export-zip-${theme}`);
      await (await driver.findElement(By.css('[data-testid="export-dialog"] .kx-close'))).click();
      await driver.wait(async () => (await driver.findElements(testId('export-dialog'))).length === 0, 10000, 'the dialog closed');
    });

    it(`the project settings' way of working in the ${theme} theme`, async () => {
      await setTheme(theme);
      await (await driver.findElement(testId('settings-button'))).click();
      await driver.wait(until.elementLocated(testId('sync-mode')), 20000);
      await assertChosen('[data-testid="sync-mode"] [role="radiogroup"]', 'Shared folder', theme);
      await screenshot(driver, `chosen-sync-mode-${theme}`);
      await (await driver.findElement(By.css('[aria-label="Close settings"]'))).click();
      await driver.wait(async () => (await driver.findElements(testId('sync-mode'))).length === 0, 10000, 'the settings closed');
    });
  }
});
