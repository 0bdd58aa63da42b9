// The window, its page and the bridge, driven through WebKitWebDriver.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { after, before, describe, it } from 'node:test';
import { By } from 'selenium-webdriver';

import { kStartUrl, postMessage, screenshot, startApp } from './support/app.mjs';

const kVersionText = 'v3.9.0';

// Polls (WebKitWebDriver drops the session when one command keeps it busy for long).
async function waitForText(driver, text, ms) {
  const until = Date.now() + ms;
  while (Date.now() < until) {
    const found = await driver.executeScript('return document.body && document.body.innerText.includes(arguments[0])', text);
    if (found) return true;
    await driver.sleep(200);
  }
  return false;
}

describe('the Kestrova window', () => {
  let app;
  let driver;
  // A server on another origin, to see whether anything reaches it.
  let foreign;
  let foreignRequests = [];
  let foreignUrl;

  before(async () => {
    foreign = createServer((req, res) => {
      foreignRequests.push(req.url);
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end('<!doctype html><title>elsewhere</title><p id="elsewhere">elsewhere</p>');
    });
    await new Promise((r) => foreign.listen(0, '127.0.0.1', r));
    foreignUrl = `http://127.0.0.1:${foreign.address().port}`;
    app = await startApp();
    driver = app.driver;
  });

  after(async () => {
    await app?.stop();
    foreign?.close();
  });

  it('loads the page, asks for health and shows the version', async () => {
    assert.equal(await driver.getCurrentUrl(), kStartUrl);
    assert.equal(await driver.getTitle(), 'Kestrova');
    const shown = await waitForText(driver, kVersionText, 30000);
    await screenshot(driver, 'window-start');
    assert.ok(shown, `the page shows ${kVersionText}`);
  });

  it('answers commands with the wire protocol and refuses unknown names', async () => {
    const health = JSON.parse(await postMessage(driver, { id: 1, cmd: 'app_get_health', args: {} }));
    assert.equal(health.ok.appVersion, '3.9.0');
    assert.equal(health.ok.schemaVersion, 1);
    assert.deepEqual(Object.keys(health.ok), ['appVersion', 'schemaVersion', 'logDir', 'identityIsEphemeral']);

    const unknown = JSON.parse(await postMessage(driver, { id: 2, cmd: 'no_such_command', args: {} }));
    assert.deepEqual(unknown, { error: 'Command no_such_command not found' });

    const cased = JSON.parse(await postMessage(driver, { id: 3, cmd: 'App_get_health', args: {} }));
    assert.deepEqual(cased, { error: 'Command App_get_health not found' });

    const malformed = await postMessage(driver, { id: 4, args: {} });
    assert.match(malformed, /^rejected: malformed command message/);
  });

  it('opens at 1280 × 800 and cannot be made smaller than 960 × 640', async () => {
    const rect = await driver.manage().window().getRect();
    assert.equal(rect.width, 1280);
    assert.equal(rect.height, 800);
    assert.equal(rect.x, (1600 - 1280) / 2, 'centred');
    assert.equal(rect.y, (1000 - 800) / 2, 'centred');
    await driver.manage().window().setRect({ width: 500, height: 400 });
    const small = await driver.manage().window().getRect();
    assert.equal(small.width, 960);
    assert.equal(small.height, 640);
    await driver.manage().window().setRect({ width: 1100, height: 700 });
    const bigger = await driver.manage().window().getRect();
    assert.equal(bigger.width, 1100);
    assert.equal(bigger.height, 700);
    await driver.manage().window().setRect({ width: 1280, height: 800 });
  });

  it('gives a sub-frame no way to call a command', async () => {
    const outcome = await driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      const results = {};
      const probe = (frame) => {
        try {
          const h = frame.contentWindow.webkit?.messageHandlers?.kestrova;
          return h ? 'handler present' : 'no handler';
        } catch (e) { return 'no access: ' + e.message; }
      };
      const inline = document.createElement('iframe');
      inline.srcdoc = '<p>inner</p>';
      const same = document.createElement('iframe');
      same.src = 'kestrova://localhost/index.html';
      let loaded = 0;
      const finish = () => {
        if (++loaded < 2) return;
        results.srcdoc = probe(inline);
        results.sameOrigin = probe(same);
        inline.remove();
        same.remove();
        done(results);
      };
      inline.onload = finish;
      same.onload = finish;
      document.body.append(inline, same);
      setTimeout(() => done(Object.assign(results, { timeout: true })), 10000);
    `);
    assert.deepEqual(outcome, { srcdoc: 'no handler', sameOrigin: 'no handler' });
  });

  it('never leaves its own origin and keeps the page policy', async () => {
    try {
      await driver.get(`${foreignUrl}/page`);
    } catch {
      // refused: the driver may report the navigation as failed
    }
    assert.equal(await driver.getCurrentUrl(), kStartUrl);
    await driver.executeScript(`window.location.href = arguments[0] + '/scripted';`, foreignUrl);
    await driver.sleep(500);
    assert.equal(await driver.getCurrentUrl(), kStartUrl);
    assert.equal((await driver.findElements(By.id('elsewhere'))).length, 0);

    const policy = await driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      const out = {};
      const script = document.createElement('script');
      script.textContent = 'window.__inlineRan = true;';
      document.head.append(script);
      out.inlineScript = window.__inlineRan === true;
      const load = (src) => new Promise((resolve) => {
        const img = new Image();
        img.onload = () => resolve('loaded');
        img.onerror = () => resolve('blocked');
        img.src = src;
      });
      Promise.all([
        load(arguments[0] + '/picture.png'),
        load('data:image/gif;base64,R0lGODlhAQABAAAAACw='),
      ]).then(([foreignImage, dataImage]) => done(Object.assign(out, { foreignImage, dataImage })));
    `, foreignUrl);
    assert.deepEqual(policy, { inlineScript: false, foreignImage: 'blocked', dataImage: 'loaded' });
    assert.deepEqual(foreignRequests, [], 'nothing ever reached the other origin');
  });
});
