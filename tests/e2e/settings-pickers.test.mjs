// The native file pickers behind the settings' "Change…" and the save picker, answered by a
// file-chooser portal stand-in on the test's session bus.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { By, until } from 'selenium-webdriver';

import { postMessage, startApp } from './support/app.mjs';
import { startPortal } from './support/portal.mjs';

const text = (el) => el.getAttribute('textContent');

describe('the file pickers', () => {
  let app;
  let driver;
  let portal;
  let answersFile;
  let logFile;
  let data;

  const answer = (...paths) => writeFileSync(answersFile, JSON.stringify(paths));
  const requests = () =>
    existsSync(logFile)
      ? readFileSync(logFile, 'utf8')
          .split('\n')
          .filter(Boolean)
          .map((l) => JSON.parse(l))
      : [];
  const settings = () => JSON.parse(readFileSync(join(data, 'app-settings.json'), 'utf8'));
  const changeButton = () => driver.findElement(By.xpath("//button[normalize-space(.)='Change…']"));

  // Records, from the page's bridge events, the answers the page receives to its calls of `cmd`.
  const watchAnswers = (cmd) =>
    driver.executeScript(
      `const cmd = arguments[0];
       const seen = (window.__pickerAnswers = { calls: [], answers: [] });
       document.addEventListener('kestrova:call', (e) => {
         const call = JSON.parse(e.detail);
         if (JSON.parse(call.message).cmd === cmd) seen.calls.push(call.seq);
       });
       document.addEventListener('kestrova:reply', (e) => {
         const reply = JSON.parse(e.detail);
         if (seen.calls.includes(reply.seq)) seen.answers.push(reply);
       });`,
      cmd,
    );
  const answers = () => driver.executeScript('return window.__pickerAnswers.answers;');

  before(async () => {
    process.env.GTK_USE_PORTAL = '1';
    app = await startApp();
    driver = app.driver;
    data = join(app.home.env.XDG_DATA_HOME, 'org.kestrova.Kestrova');
    answersFile = join(app.home.home, 'answers.json');
    logFile = join(app.home.home, 'requests.jsonl');
    answer();
    portal = await startPortal(answersFile, logFile);
    const open = await driver.wait(until.elementLocated(By.css('button[aria-label="Settings"]')), 20000);
    await open.click();
    await driver.wait(until.elementLocated(By.css('.settings-window [data-testid="settings-mirror-root"]')), 10000);
  });

  after(async () => {
    await app?.stop();
    portal?.kill('SIGTERM');
  });

  it('takes the chosen folder as the local copies folder', async () => {
    const folder = join(app.home.home, 'copies');
    mkdirSync(folder, { recursive: true });
    answer(folder);
    const button = await changeButton();
    await driver.executeScript("arguments[0].scrollIntoView({ block: 'center' });", button);
    await button.click();
    await driver.wait(() => existsSync(join(data, 'app-settings.json')) && settings().mirrorRoot === folder, 15000);
    const shown = await driver.findElement(By.css('[data-testid="settings-mirror-root"]'));
    assert.equal(await text(shown), folder);
    const [request] = requests();
    assert.equal(request.method, 'OpenFile');
    assert.match(request.options.directory, /True/);
  });

  it('changes nothing when the picker is cancelled', async () => {
    const before = settings().mirrorRoot;
    answer(null);
    await watchAnswers('dialog_pick_folder');
    await (await changeButton()).click();
    // The page has the picker's answer: nothing more follows from this click.
    await driver.wait(async () => (await answers()).length === 1, 15000);
    const [reply] = await answers();
    assert.equal(reply.error, undefined);
    assert.deepEqual(JSON.parse(reply.ok), { ok: null });
    assert.equal(requests().length, 2);
    assert.equal(settings().mirrorRoot, before);
  });

  it('offers the save picker with the proposed name and the archive filter', async () => {
    const target = join(app.home.home, 'out', 'export.zip');
    answer(target, null);
    const chosen = JSON.parse(await postMessage(driver, { id: 1, cmd: 'dialog_pick_save_file', args: { defaultName: 'export.zip' } }));
    assert.deepEqual(chosen, { ok: target });
    const request = requests().at(-1);
    assert.equal(request.method, 'SaveFile');
    assert.match(request.options.current_name, /export\.zip/);
    assert.match(request.options.filters, /Zip archive/);
    const cancelled = JSON.parse(await postMessage(driver, { id: 2, cmd: 'dialog_pick_save_file', args: { defaultName: '' } }));
    assert.deepEqual(cancelled, { ok: null });
  });
});
