// Starts WebKitWebDriver and a driven Kestrova window for one test file.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer, Socket } from 'node:net';
import { tmpdir } from 'node:os';
import { basename, join } from 'node:path';
import { Builder } from 'selenium-webdriver';

export const kBinary = process.env.KESTROVA_BIN;
export const kDriverBinary = process.env.KESTROVA_WEBDRIVER ?? 'WebKitWebDriver';
export const kOut = process.env.KESTROVA_E2E_OUT ?? join(tmpdir(), 'kestrova-e2e');
export const kStartUrl = 'kestrova://localhost/index.html';

if (!kBinary) throw new Error('KESTROVA_BIN names the kestrova executable');

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function waitForPort(port, child, deadlineMs) {
  const until = Date.now() + deadlineMs;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`WebKitWebDriver exited with ${child.exitCode}`);
    const open = await new Promise((resolve) => {
      const socket = new Socket();
      socket.once('connect', () => {
        socket.destroy();
        resolve(true);
      });
      socket.once('error', () => resolve(false));
      socket.connect(port, '127.0.0.1');
    });
    if (open) return;
    if (Date.now() > until) throw new Error('WebKitWebDriver did not start listening');
    await new Promise((r) => setTimeout(r, 50));
  }
}

// A fresh home for the app: its data and logs go to a temporary folder.
export function freshHome() {
  const home = mkdtempSync(join(tmpdir(), 'kestrova-e2e-'));
  mkdirSync(join(home, 'data'), { recursive: true });
  return {
    home,
    env: { HOME: home, XDG_DATA_HOME: join(home, 'data'), TMPDIR: home },
    logDir: join(home, 'data', 'org.kestrova.Kestrova', 'logs'),
    // WebKit's helper processes can still be writing there while they wind down after the window
    // (longer still after a kill): a folder they keep filling is left for the system's cleanup.
    remove: () => {
      try {
        rmSync(home, { recursive: true, force: true, maxRetries: 10 });
      } catch (error) {
        if (error.code !== 'ENOTEMPTY' && error.code !== 'EBUSY') throw error;
      }
    },
  };
}

export async function startApp() {
  const home = freshHome();
  const port = await freePort();
  const driverProcess = spawn(kDriverBinary, [`--port=${port}`], {
    env: { ...process.env, ...home.env },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let driverErrors = '';
  driverProcess.stderr.on('data', (d) => (driverErrors += d));
  await waitForPort(port, driverProcess, 10000);
  const driver = await new Builder()
    .usingServer(`http://127.0.0.1:${port}`)
    .withCapabilities({
      browserName: 'kestrova',
      'webkitgtk:browserOptions': { binary: kBinary, args: ['--automation'] },
    })
    .build();
  await driver.manage().setTimeouts({ pageLoad: 5000, script: 20000 });
  return {
    driver,
    home,
    async stop() {
      try {
        await driver.quit();
      } catch {
        // the window may already be gone
      }
      driverProcess.kill('SIGTERM');
      home.remove();
      // The driver's standard error carries the window's: a crash shows only there, since the
      // test itself sees nothing but a closed session.
      mkdirSync(kOut, { recursive: true });
      writeFileSync(join(kOut, `${basename(process.argv[1] ?? 'app')}.driver.log`), driverErrors);
      if (/Sanitizer|runtime error:/.test(driverErrors)) console.error(driverErrors);
    },
  };
}

// Without accelerated compositing WebKit answers a screenshot after the page's next paint, and a
// page at rest never paints: an invisible 1-pixel box steps back and forth until the picture comes.
const kRepaintWhileShooting = `
  const box = document.createElement('div');
  box.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none';
  document.documentElement.append(box);
  const step = () => {
    if (!box.isConnected) return;
    box.style.left = box.style.left === '0px' ? '1px' : '0px';
    requestAnimationFrame(step);
  };
  requestAnimationFrame(step);
  return box;`;

export async function screenshot(driver, name) {
  mkdirSync(kOut, { recursive: true });
  const box = await driver.executeScript(kRepaintWhileShooting);
  try {
    writeFileSync(join(kOut, `${name}.png`), await driver.takeScreenshot(), 'base64');
  } finally {
    await driver.executeScript('arguments[0].remove();', box);
  }
}

// Calls a command the way the page does; answers the host's reply text (or "rejected: …").
export function postMessage(driver, message) {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kestrova;
     if (!h) { done('no handler'); return; }
     h.postMessage(arguments[0]).then((r) => done(r), (e) => done('rejected: ' + (e && e.message)));`,
    message,
  );
}
