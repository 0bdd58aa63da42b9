// A download of a large shared folder stopped mid-way and resumed in the real window: the share
// is coco8 with some thousands of generated JPEGs, initialised by kestrova-cmd as another device.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { cpSync, mkdirSync, mkdtempSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { By, until } from 'selenium-webdriver';

import { screenshot, startApp } from './support/app.mjs';
import { startDevice } from './support/device.mjs';
import { startPortal } from './support/portal.mjs';
import { bridgeCall, clickSoon, testId, textOf } from './support/window.mjs';

const kCoco8 = join(import.meta.dirname, '..', '..', '..', 'shared', 'datasets', 'coco8');
const kExtraImages = 5000;
const button = (label) => By.xpath(`//button[normalize-space(.)='${label}']`);

const kGenerate = `
import sys
import numpy as np
from PIL import Image
folder, count = sys.argv[1], int(sys.argv[2])
rng = np.random.default_rng(7)
tiles = [Image.fromarray(rng.integers(0, 256, (120, 160, 3), dtype=np.uint8)) for _ in range(16)]
for i in range(count):
    tiles[i % 16].save(f"{folder}/gen_{i:05d}.jpg", quality=90 - i % 7)
`;

describe('a stopped download', () => {
  let app;
  let driver;
  let portal;
  let work;
  let share;
  let bob;

  const call = (cmd, args) => bridgeCall(driver, cmd, args);
  const phase = () => textOf(driver, 'transfer-phase');

  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'kestrova-e2e-resume-'));
    share = join(work, 'share', 'many');
    mkdirSync(dirname(share), { recursive: true });
    cpSync(kCoco8, share, { recursive: true });
    const made = spawnSync('/usr/bin/python3', ['-c', kGenerate, join(share, 'images', 'train'), String(kExtraImages)], { encoding: 'utf8' });
    assert.equal(made.status, 0, made.stderr);
    const bobHome = join(work, 'device-b');
    mkdirSync(join(bobHome, 'data'), { recursive: true });
    bob = startDevice(bobHome);
    await bob.call('project_initialize', {
      request: { path: share, format: 'yolo_detection', imagesPath: 'images', labelsPath: 'labels', yamlPath: 'coco8.yaml' },
    });
    await bob.call('project_close', { discardEdits: false });

    process.env.GTK_USE_PORTAL = '1';
    app = await startApp();
    driver = app.driver;
    const answersFile = join(app.home.home, 'answers.json');
    writeFileSync(answersFile, JSON.stringify([share]));
    await driver.wait(until.elementLocated(testId('open-flow')), 20000);
    portal = await startPortal(answersFile, join(app.home.home, 'requests.jsonl'));
    await call('app_settings_set', { settings: { autoPullMinutes: 0 } });
    await driver.navigate().refresh();
    await driver.wait(until.elementLocated(testId('open-flow')), 20000);
  });

  after(async () => {
    await app?.stop();
    portal?.kill('SIGTERM');
    await bob?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  it('stops with its counts and resumes without copying again what it had', async () => {
    await clickSoon(driver, testId('browse-folders'));
    await clickSoon(driver, button('Make a local copy'), 60000);
    // Stop once files are being copied.
    await driver.wait(async () => /^\d[\d,]* of [\d,]+ files/.test((await textOf(driver, 'transfer-count')) ?? ''), 60000, 'files copying');
    await clickSoon(driver, button('Stop copying'));
    await driver.wait(async () => /^Stopped after /.test((await phase()) ?? ''), 60000, 'the stop');
    const stopped = await phase();
    const [, done, total] = /^Stopped after ([\d,]+) of ([\d,]+) files\. Nothing was lost — resuming continues from where it stopped rather than starting again\.$/.exec(stopped) ?? [];
    assert.ok(done && total, stopped);
    assert.ok(Number(done.replaceAll(',', '')) < Number(total.replaceAll(',', '')), stopped);
    await screenshot(driver, 'transfer-window-stopped');
    const link = (await call('mirror_list')).find((l) => l.remoteRoot === share);
    assert.equal(link.pullState, 'inProgress');
    const images = join(link.localRoot, 'images', 'train');
    const before = new Map(readdirSync(images).filter((n) => n.endsWith('.jpg')).map((n) => [n, statSync(join(images, n)).ino]));
    assert.ok(before.size > 0);

    await clickSoon(driver, button('Resume'));
    await driver.wait(until.elementLocated(testId('sync-strip')), 180000);
    const finished = (await call('mirror_list')).find((l) => l.remoteRoot === share);
    assert.equal(finished.pullState, 'complete');
    assert.equal(readdirSync(images).filter((n) => n.endsWith('.jpg')).length, readdirSync(join(share, 'images', 'train')).filter((n) => n.endsWith('.jpg')).length);
    // What the first run copied was skipped, not written again.
    for (const [name, inode] of before) assert.equal(statSync(join(images, name)).ino, inode, name);
  });
});
