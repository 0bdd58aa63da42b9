// AI assist without the network, in the real window: the downloader's proxy is a loopback port
// where nothing answers. "Install from local model files" installs from the files in the chosen
// folder, and the refusal of stand-ins under the real file names stands beside that model's row,
// naming it; a failed download offers Download again at once, every time; Cancel ends a download
// that trickles. The success of an installation is the native install tests' to show.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { By, until } from 'selenium-webdriver';

import { freePort, screenshot, startApp } from './support/app.mjs';
import { startPortal } from './support/portal.mjs';

const kModel = 'efficientsam-s';
const kName = 'EfficientSAM (Small)';
const kFiles = ['efficientsam_s_encoder.onnx', 'efficientsam_s_decoder.onnx'];
const kUnreachable = `Couldn't download ${kName}: the model server can't be reached. Check the connection, or install from model files you already have.`;
const kNotPublished = `Couldn't install ${kName}: efficientsam_s_encoder.onnx is not the published file (its checksum doesn't match). Use the model's files exactly as published.`;
const kUnknown = "The checksums of this model's files are not yet known, so it can't be downloaded or installed yet.";
const testId = (id) => By.css(`[data-testid="${id}"]`);
const text = (el) => el.getAttribute('textContent');

/**
 * A proxy that takes the tunnel and then trickles what could be the server's first TLS record, a
 * byte every 100 ms: the client keeps receiving and never has enough to go on.
 */
function tricklingProxy(port) {
  const seen = { connections: 0, trickled: 0, closed: 0 };
  const sockets = new Set();
  const server = createServer((socket) => {
    seen.connections++;
    sockets.add(socket);
    let request = '';
    let timer = null;
    socket.on('data', (chunk) => {
      if (timer) return;
      request += chunk.toString('latin1');
      if (!request.includes('\r\n\r\n')) return;
      socket.write('HTTP/1.1 200 Connection established\r\n\r\n');
      socket.write(Buffer.from([0x16, 0x03, 0x03, 0x40, 0x00]));
      timer = setInterval(() => {
        socket.write(Buffer.from([0x02]));
        seen.trickled++;
      }, 100);
    });
    const end = () => {
      clearInterval(timer);
      if (sockets.delete(socket)) seen.closed++;
    };
    socket.on('close', end);
    socket.on('error', end);
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () =>
      resolve({
        seen,
        stop: () => {
          for (const s of sockets) s.destroy();
          server.close();
        },
      }),
    );
  });
}

describe('AI assist without the network', () => {
  let app;
  let driver;
  let portal;
  let work;
  let data;
  let proxyPort;
  let proxy = null;
  let answersFile;
  let logFile;

  const row = () => driver.findElement(By.css(`[data-testid="ai-model"][data-model-id="${kModel}"]`));
  const buttonsOf = async (el) => Promise.all((await el.findElements(By.css('button'))).map(text));
  const noteOf = async () => {
    const notes = await (await row()).findElements(testId('ai-model-note'));
    return notes.length > 0 ? text(notes[0]) : null;
  };
  const rowShows = async (wanted) => {
    try {
      const el = await row();
      const [buttons, progress, note] = await Promise.all([buttonsOf(el), el.findElements(testId('ai-download-progress')), noteOf()]);
      return wanted({ buttons, progress: progress.length > 0, note });
    } catch (error) {
      // The list is read again after each job: a row found just before is replaced.
      if (error.name === 'StaleElementReferenceError' || /stale element|was not found/i.test(error.message)) return false;
      throw error;
    }
  };
  const offersDownload = ({ buttons, progress }) => !progress && buttons.includes('Download');
  const themed = async (name) => {
    for (const theme of ['light', 'dark']) {
      await driver.executeScript('document.documentElement.dataset.theme = arguments[0];', theme);
      await driver.sleep(300);
      await screenshot(driver, `${name}-${theme}`);
    }
    await driver.executeScript('delete document.documentElement.dataset.theme;');
  };

  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'kestrova-e2e-ai-offline-'));
    proxyPort = await freePort();
    process.env.ALL_PROXY = `http://127.0.0.1:${proxyPort}`;
    process.env.NO_PROXY = '127.0.0.1,localhost';
    process.env.GTK_USE_PORTAL = '1';
    app = await startApp();
    driver = app.driver;
    data = join(app.home.env.XDG_DATA_HOME, 'org.kestrova.Kestrova');
    answersFile = join(app.home.home, 'answers.json');
    logFile = join(app.home.home, 'requests.jsonl');
    writeFileSync(answersFile, '[]');
    await driver.wait(until.elementLocated(testId('open-flow')), 20000);
    portal = await startPortal(answersFile, logFile);
    await (await driver.findElement(By.css('button[aria-label="Settings"]'))).click();
    await (await driver.wait(until.elementLocated(By.xpath("//button[@role='tab' and normalize-space(.)='AI assist']")), 10000)).click();
    await driver.wait(until.elementLocated(By.css(`[data-testid="ai-model"][data-model-id="${kModel}"]`)), 10000);
  });

  after(async () => {
    proxy?.stop();
    await app?.stop();
    portal?.kill('SIGTERM');
    delete process.env.ALL_PROXY;
    delete process.env.NO_PROXY;
    if (work) rmSync(work, { recursive: true, force: true });
  });

  it('offers neither a download nor an installation of a model whose checksums are not known', async () => {
    for (const id of ['sam2.1-hiera-small', 'sam2.1-hiera-base-plus', 'sam3-tracker-uint8']) {
      const other = await driver.findElement(By.css(`[data-testid="ai-model"][data-model-id="${id}"]`));
      assert.equal(await text(await other.findElement(testId('ai-checksums-unknown'))), kUnknown, id);
      assert.deepEqual(await buttonsOf(other), [], id);
    }
    assert.deepEqual(await buttonsOf(await row()), ['Download', 'Install from files…']);
    const choices = await driver.findElements(By.css('[data-testid="ai-install-model"] option'));
    assert.deepEqual(await Promise.all(choices.map((o) => o.getAttribute('value'))), [kModel, 'sam3-tracker-fp16']);
  });

  it('installs from the files in the chosen folder and names the model beside its row when they are refused', async () => {
    const given = join(work, 'given');
    mkdirSync(given, { recursive: true });
    for (const name of kFiles) writeFileSync(join(given, name), `a stand-in for ${name}\n`);
    writeFileSync(answersFile, JSON.stringify([given]));
    await (await driver.findElement(By.css(`[data-testid="ai-install-model"] option[value="${kModel}"]`))).click();
    const control = await driver.findElement(testId('ai-install-files'));
    await driver.executeScript("arguments[0].scrollIntoView({ block: 'center' });", control);
    await control.click();
    await driver.wait(async () => (await noteOf().catch(() => null)) === kNotPublished, 30000, 'the refusal beside the row');
    // Beside the control as well, where the user acted.
    assert.equal(await text(await driver.findElement(testId('ai-install-note'))), kNotPublished);
    const requests = readFileSync(logFile, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
    assert.equal(requests.length, 1);
    // The installation ran: it made the model folder and left nothing of the stand-ins in it.
    assert.deepEqual(readdirSync(join(data, 'models', kModel)), []);
    assert.equal((await driver.findElements(testId('ai-error'))).length, 0);
    await driver.executeScript("arguments[0].scrollIntoView({ block: 'center' });", await row());
    await themed('ai-assist-install-refused');
  });

  it('offers Download again as soon as a download that cannot reach the server fails, every time', async () => {
    // The last event of each job, as the page receives it: a round ends only with its own job's.
    await driver.executeScript(`
      const hub = window.__kestrova;
      const emit = hub.emit;
      window.__jobEnds = 0;
      hub.emit = (name, payload) => {
        const event = typeof payload === 'string' ? JSON.parse(payload) : payload;
        if (name === 'segmenter-job' && event.type !== 'progress') window.__jobEnds++;
        return emit(name, payload);
      };`);
    const ends = () => driver.executeScript('return window.__jobEnds;');
    // With no network the job fails at once, most often before its start has answered. The row
    // used to stay stuck until Settings closed; the wait is generous for a loaded machine.
    for (let round = 0; round < 5; round++) {
      const download = await (await row()).findElement(By.xpath(".//button[normalize-space(.)='Download']"));
      const before = await ends();
      await download.click();
      const started = Date.now();
      const shown = async () => (await ends()) > before && (await rowShows((r) => offersDownload(r) && r.note === kUnreachable));
      await driver.wait(shown, 10000, `round ${round}: Download offered again`).catch(async (error) => {
        throw new Error(`${error.message} after ${Date.now() - started} ms; the row: ${await text(await row())}`);
      });
      assert.equal((await driver.findElements(testId('ai-error'))).length, 0, 'the failure stays with its row');
    }
    await themed('ai-assist-download-unreachable');
  });

  it('ends a download that trickles when Cancel is pressed', async () => {
    proxy = await tricklingProxy(proxyPort);
    await (await (await row()).findElement(By.xpath(".//button[normalize-space(.)='Download']"))).click();
    await driver.wait(() => rowShows((r) => r.progress && r.buttons.includes('Cancel')), 10000, 'the download under way');
    await driver.wait(() => proxy.seen.trickled >= 5, 10000, 'bytes trickling to the client');
    assert.equal(await noteOf(), null, 'the earlier failure went when the download started again');
    await screenshot(driver, 'ai-assist-download-trickling');
    await (await (await row()).findElement(By.xpath(".//button[normalize-space(.)='Cancel']"))).click();
    await driver.wait(() => rowShows((r) => offersDownload(r) && r.note === null), 10000, 'the download ended');
    await driver.wait(() => proxy.seen.closed === proxy.seen.connections, 10000, 'the client letting go of the connection');
    assert.equal(proxy.seen.connections, 1);
    assert.equal(existsSync(join(data, 'models', kModel, `${kFiles[0]}.part`)), false);
  });
});
