// Exports in the real window, on a copy of coco8 opened from the recent projects: a folder
// export from Ctrl+Shift+E, a redistributed archive, the destination check's warning and
// refusal, a blocked pose export, and the dashboard's history with its records forgotten.
// What was written is read back with python3.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { cpSync, existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';
import { By, Key, until } from 'selenium-webdriver';

import { screenshot, startApp } from './support/app.mjs';
import { openCoco8OnDashboard } from './support/editor.mjs';
import { startPortal } from './support/portal.mjs';

const kHere = dirname(fileURLToPath(import.meta.url));
const kCoco8 = join(kHere, '..', '..', '..', 'shared', 'datasets', 'coco8');
const testId = (id) => By.css(`[data-testid="${id}"]`);
const text = (el) => el.getAttribute('textContent');

// Reads an export back: its images compared byte for byte with the sources, its label files,
// data.yaml and manifest. A folder or a zip archive.
const kReadBack = String.raw`
import hashlib, json, os, sys, zipfile
source, target = sys.argv[1], sys.argv[2]
digest = lambda b: hashlib.sha256(b).hexdigest()
sources = {}
for folder, _, files in os.walk(os.path.join(source, 'images')):
    for f in files:
        sources[f] = digest(open(os.path.join(folder, f), 'rb').read())
entries = {}
bad = None
if target.endswith('.zip'):
    with zipfile.ZipFile(target) as z:
        bad = z.testzip()
        for name in z.namelist():
            if not name.endswith('/'):
                entries[name] = z.read(name)
else:
    for folder, _, files in os.walk(target):
        for f in files:
            path = os.path.join(folder, f)
            entries[os.path.relpath(path, target)] = open(path, 'rb').read()
images = [n for n in entries if n.lower().endswith(('.jpg', '.jpeg', '.png'))]
labels = [n for n in entries if n.endswith('.txt') and '/labels/' in '/' + n]
named = lambda name: sorted((n for n in entries if os.path.basename(n) == name), key=len)
manifests = named('export-manifest.json')
manifest = json.loads(entries[manifests[0]]) if manifests else None
print(json.dumps({
    'badCrc': bad,
    'images': len(images),
    'imagesEqual': sum(1 for n in images if sources.get(os.path.basename(n)) == digest(entries[n])),
    'labels': len(labels),
    'labelLines': sum(len([l for l in entries[n].decode().splitlines() if l.strip()]) for n in labels),
    'dataYaml': bool(named('data.yaml')),
    'manifest': manifest,
}))
`;
const readBack = (source, target) => JSON.parse(execFileSync('/usr/bin/python3', ['-c', kReadBack, source, target], { encoding: 'utf8' }));
const kRecords = String.raw`
import json, sys
print(len(json.load(open(sys.argv[1]))['entries']))
`;
const recordCount = (root) => Number(execFileSync('/usr/bin/python3', ['-c', kRecords, join(root, '.kestrova', 'exports.json')], { encoding: 'utf8' }));

describe('exporting', () => {
  let app;
  let driver;
  let portal;
  let work;
  let root;
  let out;
  let folderName;
  let folderFingerprint;
  const archive = () => join(out, 'coco8-split.zip');

  const answer = (...paths) => writeFileSync(join(app.home.home, 'answers.json'), JSON.stringify(paths));
  const dialog = () => driver.findElement(testId('export-dialog'));
  const inDialog = async (label) => (await dialog()).findElement(By.xpath(`.//button[normalize-space(.)='${label}']`));
  const press = async (label) => (await inDialog(label)).click();
  const exportButton = () => inDialog('Export');
  const field = async (label) =>
    (await dialog()).findElement(By.xpath(`.//input[@aria-label='${label}'] | .//label[span[normalize-space(.)='${label}']]//input`));
  // Typing into the real window under load can lose keys: typed again until the field holds it.
  const fill = async (label, value) => {
    for (let attempt = 0; attempt < 3; attempt++) {
      const el = await field(label);
      if ((await el.getAttribute('value')) === value) return;
      await el.sendKeys(Key.chord(Key.CONTROL, 'a'), Key.BACK_SPACE);
      await el.sendKeys(value);
    }
    assert.equal(await (await field(label)).getAttribute('value'), value);
  };
  const waitDialogText = (pattern, what) =>
    driver.wait(async () => pattern.test(await text(await dialog()).catch(() => '')), 30000, what).catch(async (error) => {
      throw new Error(`${error.message}; the dialog reads: ${await text(await dialog()).catch(() => '?')}`);
    });
  const waitEnabled = (enabled) =>
    driver.wait(async () => (await (await exportButton()).isEnabled()) === enabled, 20000, `"Export" ${enabled ? 'enabled' : 'disabled'}`);
  // The card is drawn anew as entries come and go: its controls are looked up from the page.
  const kCard = "//*[@data-testid='export-history']";
  const cardText = () =>
    driver.executeScript("const c = document.querySelector('[data-testid=\"export-history\"]'); return c ? c.textContent : null;");
  const waitCard = (test, what) =>
    driver.wait(async () => {
      const shown = await cardText();
      return shown !== null && test(shown);
    }, 20000, what);
  const onDashboard = async (locator) => {
    const el = await driver.wait(until.elementLocated(locator), 20000);
    await driver.executeScript("arguments[0].scrollIntoView({ block: 'center' });", el);
    return el;
  };
  const gone = () => driver.wait(async () => (await driver.findElements(testId('export-dialog'))).length === 0, 15000, 'the dialog closes');
  const shot = async (name) => {
    await driver.sleep(300);
    await screenshot(driver, name);
  };
  const openFromDashboard = async () => {
    await (await onDashboard(By.xpath("//button[normalize-space(.)='Export dataset…']"))).click();
    await driver.wait(until.elementLocated(testId('export-dialog')), 10000);
    await waitDialogText(/8 of 8 images match/, 'the first preflight');
  };

  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'kestrova-e2e-export-'));
    root = join(work, 'coco8');
    out = join(work, 'out');
    cpSync(kCoco8, root, { recursive: true });
    mkdirSync(out);
    process.env.GTK_USE_PORTAL = '1';
    app = await startApp();
    driver = app.driver;
    answer();
    await driver.wait(until.elementLocated(testId('open-flow')), 20000);
    portal = await startPortal(join(app.home.home, 'answers.json'), join(app.home.home, 'requests.jsonl'));
    await openCoco8OnDashboard(driver, root);
  });

  after(async () => {
    await app?.stop();
    portal?.kill('SIGTERM');
    if (work) rmSync(work, { recursive: true, force: true });
  });

  it('opens on Ctrl+Shift+E with what the project holds and nothing chosen', async () => {
    await (await driver.findElement(testId('dashboard-title'))).click();
    await driver.actions().keyDown(Key.CONTROL).keyDown(Key.SHIFT).sendKeys('e').keyUp(Key.SHIFT).keyUp(Key.CONTROL).perform();
    await driver.wait(until.elementLocated(testId('export-dialog')), 10000);
    await waitDialogText(/8 of 8 images match/, 'the first preflight');
    assert.match(await text(await dialog()), /30 annotations/);
    const chosen = await (await dialog()).findElement(By.xpath(".//label[input[@type='radio']][span[normalize-space(.)='YOLO detection']]/input"));
    assert.equal(await chosen.isSelected(), true);
    assert.equal(await text(await driver.findElement(testId('summary-destination'))), 'Not chosen yet');
    assert.equal(await (await exportButton()).isEnabled(), false);
  });

  it('exports into a new folder named as suggested', async () => {
    answer(out);
    await press('Choose…');
    await waitEnabled(true);
    folderName = await (await field('New folder name')).getAttribute('value');
    assert.ok(folderName.length > 0);
    await shot('export-form-folder');
    await (await exportButton()).click();
    await waitDialogText(/Export complete/, 'the done view');
    assert.match(await text(await dialog()), /Exported 8 of 8 images and 30 annotations\./);
    assert.deepEqual(readdirSync(out), [folderName]);
    const written = readBack(root, join(out, folderName));
    assert.deepEqual(
      { images: written.images, equal: written.imagesEqual, labels: written.labels, lines: written.labelLines, yaml: written.dataYaml },
      { images: 8, equal: 8, labels: 8, lines: 30, yaml: true },
    );
    assert.equal(written.manifest.imageCount, 8);
    assert.equal(written.manifest.annotationCount, 30);
    folderFingerprint = written.manifest.configFingerprint;
  });

  it('lists the export on the dashboard once the dialog closes', async () => {
    await press('Done');
    await gone();
    await waitCard((shown) => shown.includes(folderName), 'the card listing the export');
    const shown = await cardText();
    for (const fact of ['8 images', '30 annotations', 'splits kept as they were', folderFingerprint]) assert.ok(shown.includes(fact), `${fact} in ${shown}`);
    assert.equal(recordCount(root), 1);
    await onDashboard(testId('export-history'));
    await shot('export-history-card');
  });

  it('refuses ratios that do not total 100', async () => {
    await openFromDashboard();
    await press('Zip archive');
    await press('Redistribute');
    await fill('Test', '11');
    await waitDialogText(/Ratios must sum to 100 \(currently 101\)\./, 'the ratio message');
    assert.equal(await (await exportButton()).isEnabled(), false);
  });

  it('exports a redistributed archive with the seed shown', async () => {
    await fill('Test', '10');
    answer(archive());
    await press('Choose…');
    await waitEnabled(true);
    const seed = await (await field('Seed')).getAttribute('value');
    await shot('export-form-zip');
    await (await exportButton()).click();
    await waitDialogText(/Export complete/, 'the done view');
    assert.equal(await text(await driver.findElement(testId('done-splits'))), 'Train 6 · Val 1 · Test 1');
    assert.equal(await text(await driver.findElement(testId('done-seed'))), `Seed ${seed}`);
    await shot('export-done-splits');
    const written = readBack(root, archive());
    assert.equal(written.badCrc, null);
    assert.deepEqual(
      { images: written.images, equal: written.imagesEqual, labels: written.labels, yaml: written.dataYaml },
      { images: 8, equal: 8, labels: 8, yaml: true },
    );
    assert.equal(written.manifest.splitPlan.seed, Number(seed));
    await press('Done');
    await gone();
  });

  it('warns before overwriting the archive and refuses an existing folder', async () => {
    await openFromDashboard();
    await press('Zip archive');
    answer(archive());
    await press('Choose…');
    await waitDialogText(/This file already exists and will be overwritten\./, 'the overwrite warning');
    await press('Folder');
    const before = statSync(join(out, folderName)).mtimeMs;
    answer(out);
    await press('Choose…');
    await fill('New folder name', folderName);
    await waitDialogText(/output directory already exists: /, 'the refusal');
    await waitEnabled(false);
    await shot('export-refused-folder');
    assert.equal(statSync(join(out, folderName)).mtimeMs, before);
  });

  it('shows what blocks a pose export', async () => {
    await (await (await dialog()).findElement(By.xpath(".//label[span[normalize-space(.)='YOLO pose']]"))).click();
    await waitDialogText(/project has no keypoint schema; cannot export as YOLO pose/, 'the pose refusal');
    await waitEnabled(false);
    await shot('export-problems');
    for (const theme of ['light', 'dark']) {
      await driver.executeScript('document.documentElement.dataset.theme = arguments[0];', theme);
      await shot(`export-dialog-theme-${theme}`);
    }
    await driver.executeScript('delete document.documentElement.dataset.theme;');
    await (await (await dialog()).findElement(By.css('[aria-label="Close"]'))).click();
    await gone();
  });

  it('forgets one record, then all, leaving the exports in place', async () => {
    await waitCard((shown) => shown.includes('coco8-split'), 'the archive on the card');
    await (await onDashboard(By.css('[aria-label="Forget the record of coco8-split"]'))).click();
    await waitCard((shown) => shown.includes('Forget this record? The exported folder is not deleted.'), 'the confirmation');
    for (const theme of ['light', 'dark']) {
      await driver.executeScript('document.documentElement.dataset.theme = arguments[0];', theme);
      await shot(`export-history-forget-${theme}`);
    }
    await driver.executeScript('delete document.documentElement.dataset.theme;');
    await (await driver.findElement(By.xpath(`${kCard}//button[normalize-space(.)='Forget it']`))).click();
    const entries = () => driver.executeScript("return document.querySelectorAll('[data-testid=\"export-history-entry\"]').length;");
    await driver.wait(async () => (await entries()) === 1, 15000, 'one entry left');
    assert.equal(recordCount(root), 1);
    await (await driver.findElement(By.xpath(`${kCard}//button[normalize-space(.)='Forget all']`))).click();
    await (await driver.findElement(By.xpath(`${kCard}//div[@role='group']//button[normalize-space(.)='Forget all']`))).click();
    await waitCard((shown) => shown === 'Nothing exported yet.', 'the empty card');
    assert.equal(recordCount(root), 0);
    assert.ok(existsSync(join(out, folderName)));
    assert.ok(existsSync(archive()));
  });
});
