// The export dialog as the export tests drive it: opened from the dashboard, its buttons pressed
// by label, its text waited for, screenshots after the last paint.
import { By, until } from 'selenium-webdriver';

import { screenshot } from './app.mjs';

const text = (el) => el.getAttribute('textContent');

export function exportDialog(driver) {
  const dialog = () => driver.findElement(By.css('[data-testid="export-dialog"]'));
  return {
    dialog,
    async open() {
      const button = await driver.wait(until.elementLocated(By.xpath("//button[normalize-space(.)='Export dataset…']")), 20000);
      await driver.executeScript("arguments[0].scrollIntoView({ block: 'center' });", button);
      await button.click();
      await driver.wait(until.elementLocated(By.css('[data-testid="export-dialog"]')), 10000);
    },
    press: async (label) => (await (await dialog()).findElement(By.xpath(`.//button[normalize-space(.)='${label}']`))).click(),
    waitText: (pattern, what) =>
      driver.wait(async () => pattern.test(await text(await dialog()).catch(() => '')), 30000, what).catch(async (error) => {
        throw new Error(`${error.message}; the dialog reads: ${await text(await dialog()).catch(() => '?')}`);
      }),
    async shot(name) {
      await driver.sleep(300);
      await screenshot(driver, name);
    },
  };
}
