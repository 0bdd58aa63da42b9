// Small steps on the driven window shared by the collaboration tests.
import { By, until } from 'selenium-webdriver';

import { postMessage } from './app.mjs';

export const testId = (id) => By.css(`[data-testid="${id}"]`);
export const text = (el) => el.getAttribute('textContent');

/** The command's successful answer through the page's bridge; a failure throws. */
export async function bridgeCall(driver, cmd, args = {}) {
  const reply = await postMessage(driver, { id: 1, cmd, args });
  const parsed = typeof reply === 'string' && reply.startsWith('{') ? JSON.parse(reply) : { error: reply };
  if (!('ok' in parsed)) throw new Error(`${cmd}: ${JSON.stringify(parsed.error)}`);
  return parsed.ok;
}

/** The text of the first element with the test id, or null without one. */
export async function textOf(driver, id) {
  const found = await driver.findElements(testId(id));
  return found.length > 0 ? text(found[0]).catch(() => null) : null;
}

export function waitText(driver, id, wanted, ms = 30000) {
  return driver.wait(async () => (await textOf(driver, id)) === wanted, ms, `${id} to read "${wanted}"`).catch(async (error) => {
    throw new Error(`${error.message}; it reads "${await textOf(driver, id)}"`);
  });
}

/** Clicks once the element takes clicks (views slide in, dialogs come and go). */
export async function clickSoon(driver, locator, ms = 20000) {
  const deadline = Date.now() + ms;
  for (;;) {
    try {
      await (await driver.wait(until.elementLocated(locator), ms)).click();
      return;
    } catch (error) {
      if (!/ElementClickIntercepted|StaleElement|ElementNotInteractable/.test(error.name) || Date.now() > deadline) throw error;
      await driver.sleep(200);
    }
  }
}
