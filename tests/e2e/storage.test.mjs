// The storage block of the settings dialog in the real window, over leftovers written into the
// app-data folder and the temporary folder: the volume line, the ticked safe list, a cleanup with
// its progress and result lines while a model download holds one category, a local copy removed
// after its question, and the low-disk warning.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { cpSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statfsSync, utimesSync, writeFileSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, it } from 'node:test';
import { By, Key, until } from 'selenium-webdriver';

import { screenshot, startApp } from './support/app.mjs';
import { call, testId } from './support/editor.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const kDatasets = join(here, '..', '..', '..', 'shared', 'datasets');
const kLoadedModel = 'sam2.1-hiera-small';
const kDownloadedModel = 'efficientsam-s';
const kDownloadBusy = 'A download is running. Try again when it finishes.';
const kModelBusy = 'A model download is running. Try again when it finishes.';
const kSize = /^\d+(\.\d)? (B|KB|MB|GB|TB)$/;

// The panel's size rule, to compare the volume line with the file system's own figures.
function sizeText(bytes) {
  if (bytes < 1024) return `${bytes} B`;
  const units = ['KB', 'MB', 'GB', 'TB'];
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value < 10 ? value.toFixed(1) : Math.round(value)} ${units[unit]}`;
}

function put(path, bytes, ageSeconds) {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, Buffer.alloc(bytes, 0x6b));
  const at = Date.now() / 1000 - ageSeconds;
  utimesSync(path, at, at);
}

// A proxy whose CONNECT never answers: a model download started through it stays registered.
async function stallingProxy(root) {
  const child = spawn('/usr/bin/python3', [join(here, '..', 'scenarios', 'support', 'loopback_http.py'), root, '--stall-connect'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const first = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.once('line', resolve);
    child.once('exit', (code) => reject(new Error(`the loopback proxy exited with ${code}`)));
  });
  return { child, address: `http://127.0.0.1:${first.trim()}` };
}

describe('the storage block of the settings dialog', () => {
  let app;
  let driver;
  let work;
  let data;
  let proxy;
  let downloadJob = null;
  const shared = () => join(work, 'coco8');

  const texts = (els) => Promise.all(els.map((el) => el.getAttribute('textContent')));
  const panel = () => driver.findElement(testId('settings-storage-panel'));
  const rowOf = async (id) => (await panel()).findElement(By.css(`[data-item-id="${id}"]`));
  const rowsIn = async (list) => {
    const rows = await (await panel()).findElements(By.css(`ul[aria-label="${list}"] > li`));
    return Promise.all(rows.map(async (row) => ({ row, id: await row.getAttribute('data-item-id') })));
  };
  const button = (label, within) => within.findElement(By.xpath(`.//button[normalize-space(.)=${JSON.stringify(label)}]`));
  const cleanUpButton = async () => (await panel()).findElement(By.xpath(".//button[starts-with(normalize-space(.), 'Clean up')]"));
  const resultLines = async () => {
    const found = await (await panel()).findElements(By.css('.settings-storage-result p'));
    return texts(found);
  };
  const summary = () => call(driver, 'storage_summary');
  const waitFor = (what, check, ms = 20000) => driver.wait(async () => Boolean(await check().catch(() => false)), ms, what);

  // Keeps every progress line the panel shows: the items go by faster than a poll could see them.
  const recordProgress = () =>
    driver.executeScript(`
      window.__storageProgress = [];
      const seen = window.__storageProgress;
      const note = () => {
        for (const el of document.querySelectorAll('.settings-storage-progress')) {
          if (seen[seen.length - 1] !== el.textContent) seen.push(el.textContent);
        }
      };
      window.__storageObserver?.disconnect();
      window.__storageObserver = new MutationObserver(note);
      window.__storageObserver.observe(document.body, { subtree: true, childList: true, characterData: true });`);
  const recordedProgress = () => driver.executeScript('return window.__storageProgress;');

  const openStorage = async () => {
    await (await driver.findElement(By.css('button[aria-label="Settings"]'))).click();
    await driver.wait(until.elementLocated(By.css('.settings-window')), 10000);
    await driver.wait(until.elementLocated(testId('settings-storage-panel')), 10000);
    await waitFor('the summary is shown', async () => (await (await panel()).findElements(By.css('.settings-storage-volume'))).length > 0);
    await driver.executeScript("arguments[0].scrollIntoView({ block: 'start' });", await panel());
  };

  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'kestrova-e2e-storage-'));
    cpSync(join(kDatasets, 'coco8'), shared(), { recursive: true });
    mkdirSync(join(work, 'served'));
    proxy = await stallingProxy(join(work, 'served'));
    process.env.ALL_PROXY = proxy.address;
    process.env.NO_PROXY = '127.0.0.1,localhost';
    app = await startApp();
    driver = app.driver;
    data = join(app.home.env.XDG_DATA_HOME, 'org.kestrova.Kestrova');
    await driver.wait(until.elementLocated(testId('open-flow')), 20000);

    // A local copy of coco8, made the way the download window makes one.
    await call(driver, 'project_initialize', {
      request: { path: shared(), format: 'yolo_detection', imagesPath: 'images', labelsPath: 'labels', yamlPath: 'coco8.yaml' },
    });
    await call(driver, 'project_close', { discardEdits: false });
    await call(driver, 'sync_pull_start', { remoteRoot: shared() });
    await waitFor(
      'the local copy is complete',
      async () => (await summary()).items.some((i) => i.id.startsWith('mirror:') && i.reclaimable),
      60000,
    );

    // The stand-in model, installed and loaded.
    const made = spawnSync('/usr/bin/python3', [join(here, 'support', 'smart_select_model.py'), join(data, 'models')], { stdio: 'inherit' });
    assert.equal(made.status, 0, 'the stand-in model');
    await call(driver, 'segmenter_activate', { modelId: kLoadedModel });

    // Leftovers: three cache files, a broken-off model download, and profiling files of a crashed
    // session in the temporary folder (one old enough to go, one too young).
    for (let i = 0; i < 3; i += 1) put(join(data, 'asset-cache', `a${i}`, `thumb-${i}.jpg`), 100000, 0);
    put(join(data, 'models', 'sam2.1-hiera-base-plus', 'vision_encoder_uint8.onnx.part'), 50000, 3600);
    put(join(app.home.env.TMPDIR, 'kestrova-ort-profiles', 'old.json'), 4000, 20 * 60);
    put(join(app.home.env.TMPDIR, 'kestrova-ort-profiles', 'young.json'), 700, 60);
    await openStorage();
  });

  after(async () => {
    if (downloadJob) await call(driver, 'segmenter_job_cancel', { jobId: downloadJob }).catch(() => {});
    await app?.stop();
    proxy?.child.kill('SIGTERM');
    delete process.env.ALL_PROXY;
    delete process.env.NO_PROXY;
    if (work) rmSync(work, { recursive: true, force: true });
  });

  it('shows the free space of this computer', async () => {
    // At the default limit the tone follows this machine's own free space: with no limit it is
    // the accent tone on any machine.
    const limit = await driver.findElement(By.css('input[aria-label="Warn when free space is below (GB)"]'));
    await driver.executeScript("arguments[0].scrollIntoView({ block: 'center' });", limit);
    await limit.sendKeys(Key.chord(Key.CONTROL, 'a'));
    await limit.sendKeys('0');
    await waitFor('the setting is saved', async () => JSON.parse(readFileSync(join(data, 'app-settings.json'), 'utf8')).lowDiskWarningGb === 0);
    await driver.executeScript("arguments[0].scrollIntoView({ block: 'start' });", await panel());
    const lines = await texts(await (await panel()).findElements(By.css('.settings-storage-volume > span')));
    assert.equal(lines.length, 1, JSON.stringify(lines));
    const match = /^This computer: (.+) free of (.+)$/.exec(lines[0]);
    assert.ok(match, lines[0]);
    assert.match(match[1], kSize);
    const fsStats = statfsSync(data);
    assert.equal(match[2], sizeText(fsStats.blocks * fsStats.bsize));
    const bar = await (await panel()).findElement(By.css('[role="progressbar"]'));
    assert.equal(await bar.getAttribute('aria-label'), 'This computer disk use');
    assert.match(await bar.getAttribute('class'), /kvo-tone-accent/);
    assert.equal((await (await panel()).findElements(By.css('.settings-storage-warning'))).length, 0);
  });

  it('ticks every safe item that can go, and asks before the larger ones', async () => {
    const safe = await rowsIn('Safe to clean up');
    assert.deepEqual(safe.map((r) => r.id), ['assetCache', 'partialDownloads', 'ortProfiles']);
    const expected = {
      assetCache: ['Thumbnail and tile cache', sizeText(300000)],
      partialDownloads: ['Interrupted downloads', sizeText(50000)],
      ortProfiles: ['Temporary profiling files', sizeText(4000)],
    };
    for (const { row, id } of safe) {
      const box = await row.findElement(By.css('input[type="checkbox"]'));
      assert.equal(await box.isSelected(), true, id);
      assert.equal(await box.isEnabled(), true, id);
      const name = await row.findElement(By.css('.settings-storage-name')).getAttribute('textContent');
      assert.ok(name.startsWith(expected[id][0]), name);
      assert.equal(await row.findElement(By.css('.settings-storage-size')).getAttribute('textContent'), expected[id][1]);
    }
    assert.equal(await (await cleanUpButton()).getAttribute('textContent'), `Clean up ${sizeText(300000 + 50000 + 4000)}`);

    // Unticking changes the size to clean up; ticking again restores it.
    const cache = await (await rowOf('assetCache')).findElement(By.css('input[type="checkbox"]'));
    await cache.click();
    await waitFor('the smaller size', async () => (await (await cleanUpButton()).getAttribute('textContent')) === `Clean up ${sizeText(54000)}`);
    await cache.click();
    await waitFor('the whole size', async () => (await (await cleanUpButton()).getAttribute('textContent')) === `Clean up ${sizeText(354000)}`);

    const larger = await rowsIn('Needs confirmation');
    assert.equal(larger.length, 2, JSON.stringify(larger.map((r) => r.id)));
    assert.equal(larger[0].id, `model:${kLoadedModel}`);
    const model = await larger[0].row.getAttribute('textContent');
    assert.ok(model.startsWith('Smart Select model: SAM 2.1 (Small)'), model);
    assert.match(model, /Safe to remove Currently loaded\. Smart Select stops working until you download it again\./);
    assert.match(larger[1].id, /^mirror:prj_[0-9A-Z]{26}$/);
    const copy = await larger[1].row.getAttribute('textContent');
    assert.match(copy, /^Local copy: coco8.*Safe to remove Removing it does not touch the shared folder\./);
    await screenshot(driver, 'storage-panel');
  });

  it('cleans up the ticked items with progress, and names the one a download holds', async () => {
    // A model download starts after the summary: the interrupted downloads cannot go now.
    downloadJob = await call(driver, 'segmenter_model_download_start', { modelId: kDownloadedModel });
    await recordProgress();
    await (await cleanUpButton()).click();
    await waitFor('the result', async () => (await resultLines()).length > 0, 30000);
    const progress = await recordedProgress();
    // In the selection's order: the cache was ticked again last.
    assert.deepEqual(progress, ['Interrupted downloads (1 of 3)', 'Temporary profiling files (2 of 3)', 'Thumbnail and tile cache (3 of 3)']);
    assert.deepEqual(await resultLines(), [`Freed ${sizeText(304000)}.`, `Skipped Interrupted downloads: ${kDownloadBusy}`]);

    // The reloaded summary: what went is gone, and the download blocks the model's removal.
    await waitFor('the reloaded list', async () => (await rowsIn('Safe to clean up')).length === 0);
    assert.equal((await (await panel()).findElements(By.css('.settings-storage-progress'))).length, 0);
    const model = await rowOf(`model:${kLoadedModel}`);
    assert.match(await model.getAttribute('textContent'), new RegExp(`In use ${kModelBusy.replace(/\./g, '\\.')}`));
    assert.equal(await (await button('Remove', model)).isEnabled(), false);
    assert.deepEqual(await resultLines(), [`Freed ${sizeText(304000)}.`, `Skipped Interrupted downloads: ${kDownloadBusy}`]);
    await screenshot(driver, 'storage-cleaned');

    assert.equal(existsSync(join(data, 'asset-cache')), false);
    assert.deepEqual(readdirSync(join(app.home.env.TMPDIR, 'kestrova-ort-profiles')), ['young.json']);
    assert.ok(existsSync(join(data, 'models', 'sam2.1-hiera-base-plus', 'vision_encoder_uint8.onnx.part')));

    await call(driver, 'segmenter_job_cancel', { jobId: downloadJob });
    await waitFor('the download ends', async () => {
      const model = (await summary()).items.find((i) => i.id === `model:${kLoadedModel}`);
      return model?.reclaimable === true;
    });
    downloadJob = null;
  });

  it('removes a local copy only after its question', async () => {
    const id = (await rowsIn('Needs confirmation')).find((r) => r.id.startsWith('mirror:')).id;
    const local = join(data, 'mirrors', id.slice('mirror:'.length), 'dataset');
    assert.ok(existsSync(join(local, 'images')));
    const sharedBefore = readdirSync(shared(), { recursive: true }).sort();

    await (await button('Remove', await rowOf(id))).click();
    let row = await rowOf(id);
    assert.match(await row.getAttribute('class'), /settings-mirror-confirm/);
    assert.equal(await row.findElement(By.css('.settings-storage-name')).getAttribute('textContent'), 'Remove Local copy: coco8?');
    await screenshot(driver, 'storage-confirm');
    await (await button('Keep it', row)).click();
    await waitFor('the row as it was', async () => !/settings-mirror-confirm/.test(await (await rowOf(id)).getAttribute('class')));
    row = await rowOf(id);
    assert.match(await row.getAttribute('textContent'), /^Local copy: coco8.*Safe to remove/);
    assert.ok(existsSync(join(local, 'images')));

    await (await button('Remove', row)).click();
    await recordProgress();
    await (await button('Remove', await rowOf(id))).click();
    await waitFor('the copy is gone', async () => (await (await panel()).findElements(By.css(`[data-item-id="${id}"]`))).length === 0, 30000);
    // One quick item may end before its progress line is ever drawn.
    for (const line of await recordedProgress()) assert.equal(line, 'Local copy: coco8 (1 of 1)');
    const lines = await resultLines();
    assert.equal(lines.length, 1, JSON.stringify(lines));
    assert.match(lines[0], /^Freed \d+(\.\d)? (KB|MB)\.$/);
    assert.equal(existsSync(local), false);
    assert.deepEqual(readdirSync(shared(), { recursive: true }).sort(), sharedBefore);
  });

  it('warns in the warning tone when free space is below the limit', async () => {
    const labelEl = await driver.findElement(By.css('input[aria-label="Warn when free space is below (GB)"]'));
    await driver.executeScript("arguments[0].scrollIntoView({ block: 'center' });", labelEl);
    await labelEl.sendKeys(Key.chord(Key.CONTROL, 'a'));
    await labelEl.sendKeys('4096');
    const warning = await driver.wait(until.elementLocated(By.css('.settings-storage-warning')), 10000);
    const text = await warning.getAttribute('textContent');
    const free = sizeText(statfsSync(data).bavail * statfsSync(data).bsize);
    assert.match(text, /^Low disk space on this computer: \d+(\.\d)? (B|KB|MB|GB|TB) free\./);
    assert.ok(text.includes(free.split(' ')[1]), `${text} / ${free}`);
    assert.equal(await warning.getAttribute('role'), 'alert');
    const bar = await (await panel()).findElement(By.css('[role="progressbar"]'));
    assert.match(await bar.getAttribute('class'), /kvo-tone-warning/);
    await waitFor('the setting is saved', async () => JSON.parse(readFileSync(join(data, 'app-settings.json'), 'utf8')).lowDiskWarningGb === 4096);
    await driver.executeScript("arguments[0].scrollIntoView({ block: 'start' });", await panel());
    await screenshot(driver, 'storage-low-disk');
  });
});
