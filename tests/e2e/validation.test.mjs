// The dataset check in the real window, on a copy of coco8-seg with one train image copied into
// val under a new name: a scan started from the keyboard, its findings against findings.json,
// a finding's image and the review tab, reviewing and tagging a rule's images, an HTML report,
// the dashboard's data quality, a stored safe fix applied and undone, and a scan in progress.
import assert from 'node:assert/strict';
import { copyFileSync, cpSync, existsSync, linkSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, utimesSync, writeFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { By, Key, until } from 'selenium-webdriver';

import { screenshot } from './support/app.mjs';
import { annotationsOf, call, pickInFilmstrip, selectedInFilmstrip, startEditorApp, testId, waitForList } from './support/editor.mjs';

const kSeg = join(import.meta.dirname, '..', '..', '..', 'shared', 'datasets', 'coco8-seg');
const kRule = 'leakage.duplicate_across_splits';
const kRuleTitle = 'Same image in two splits';
const kRank = { error: 0, warning: 1, info: 2 };
const text = (el) => el.getAttribute('textContent');
const findingsPath = (root) => join(root, '.kestrova', 'reports', 'findings.json');

/** The weight the window gives a finding: "suppressed" when a whole number ≥ 0, else 1. */
function weight(finding) {
  const s = finding.evidence && typeof finding.evidence === 'object' ? finding.evidence.suppressed : undefined;
  return Number.isInteger(s) && s >= 0 ? s : 1;
}

/** Groups by rule in the window's order: severity, total, first appearance. */
function groupsOf(findings) {
  const groups = new Map();
  for (const f of findings) {
    const g = groups.get(f.ruleId) ?? { ruleId: f.ruleId, severity: f.severity, total: 0, findings: [], first: groups.size };
    g.total += weight(f);
    g.findings.push(f);
    groups.set(f.ruleId, g);
  }
  return [...groups.values()].sort((a, b) => kRank[a.severity] - kRank[b.severity] || b.total - a.total || a.first - b.first);
}

const distinctImages = (findings) => [...new Set(findings.map((f) => f.imageId).filter(Boolean))];

describe('the validation dialog', () => {
  let session;
  let driver;
  let work;
  let root;
  let findings = [];

  // Counts as the page writes them, with its locale's digit grouping.
  const grouped = (n) => driver.executeScript('return arguments[0].toLocaleString();', n);
  const waitFor = (what, check, ms = 30000) => driver.wait(async () => Boolean(await check().catch(() => false)), ms, what);
  const dialogText = async () => {
    const found = await driver.findElements(testId('validation-dialog'));
    return found.length > 0 ? text(found[0]) : null;
  };
  const openDialog = async () => {
    await driver.executeScript('document.activeElement?.blur();');
    await driver.actions().keyDown(Key.CONTROL).keyDown(Key.SHIFT).sendKeys('v').keyUp(Key.SHIFT).keyUp(Key.CONTROL).perform();
    await driver.wait(until.elementLocated(testId('validation-dialog')), 10000);
  };
  const closeDialog = async () => {
    await (await driver.findElement(By.css('[data-testid="validation-dialog"] [aria-label="Close"]'))).click();
    await waitFor('the dialog closed', async () => (await dialogText()) === null);
  };
  const group = (ruleId) => driver.findElement(By.css(`[data-testid="validation-group"][data-rule-id="${ruleId}"]`));
  const expand = async (ruleId) => {
    const toggle = await (await group(ruleId)).findElement(By.css('.kvd-group-toggle'));
    if ((await toggle.getAttribute('aria-expanded')) !== 'true') await toggle.click();
    await waitFor('the group expanded', async () => (await toggle.getAttribute('aria-expanded')) === 'true');
  };
  const buttonIn = async (scope, label) => {
    for (const b of await scope.findElements(By.css('button'))) if ((await text(b)) === label) return b;
    throw new Error(`no button "${label}"`);
  };
  const statusLine = async () => {
    const found = await driver.findElements(testId('validation-status'));
    return found.length > 0 ? text(found[0]) : '';
  };
  const scopeText = async () => {
    const bars = await driver.findElements(testId('scope-bar'));
    return bars.length > 0 ? text(bars[0]) : '';
  };

  /** Makes the folder a project, then opens it from the recent projects onto its dashboard. */
  const closeProject = () => call(driver, 'project_close', { discardEdits: false }).catch(() => {});
  const openProject = async (folder, format) => {
    await closeProject();
    await call(driver, 'project_initialize', {
      request: { path: folder, format, imagesPath: 'images', labelsPath: 'labels', yamlPath: 'data.yaml' },
    });
    await reopen(folder);
  };
  const reopen = async (folder) => {
    await closeProject();
    await driver.navigate().refresh();
    await driver.wait(until.elementLocated(testId('recents-item')), 20000);
    const name = folder.split('/').pop();
    let picked = null;
    for (const item of await driver.findElements(testId('recents-item'))) {
      if ((await text(item)).includes(name)) picked = item;
    }
    if (!picked) throw new Error(`${name} is not among the recent projects`);
    await (await picked.findElement(By.css('.recents-main'))).click();
    await driver.wait(until.elementLocated(testId('dashboard-title')), 60000);
  };

  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'kestrova-e2e-validation-'));
    root = join(work, 'leaky');
    cpSync(kSeg, root, { recursive: true });
    copyFileSync(join(kSeg, 'coco8-seg.yaml'), join(root, 'data.yaml'));
    // The seeded fault: a train image again in val under another name, with its labels.
    copyFileSync(join(root, 'images', 'train', '000000000009.jpg'), join(root, 'images', 'val', 'copied_from_train.jpg'));
    copyFileSync(join(root, 'labels', 'train', '000000000009.txt'), join(root, 'labels', 'val', 'copied_from_train.txt'));
    session = await startEditorApp();
    driver = session.driver;
    await openProject(root, 'yolo_segmentation');
  });

  after(async () => {
    await session?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  it('starts a scan on a project never scanned and shows its findings', async () => {
    assert.equal(existsSync(findingsPath(root)), false);
    await openDialog();
    await waitFor('the finished scan', async () => (await dialogText())?.includes('Last scanned'), 60000);
    findings = JSON.parse(readFileSync(findingsPath(root), 'utf8'));
    const counts = { error: 0, warning: 0, info: 0 };
    for (const f of findings) counts[f.severity] += weight(f);
    const plural = async (n, label) => `${await grouped(n)} ${label}${n === 1 ? '' : 's'}`;
    const badges = await driver.findElements(By.css('[data-testid="validation-summary"] .kvo-badge'));
    assert.deepEqual(await Promise.all(badges.map(text)), [await plural(counts.error, 'error'), await plural(counts.warning, 'warning'), await plural(counts.info, 'info')]);
    const leak = groupsOf(findings).find((g) => g.ruleId === kRule);
    assert.ok(leak, 'the seeded duplicate is found');
    const toggle = await (await group(kRule)).findElement(By.css('.kvd-group-toggle'));
    assert.equal(await text(toggle), `▸${kRuleTitle}${await grouped(leak.total)}${kRule}`);
    const headings = await driver.findElements(By.css('[data-testid="validation-group"]'));
    assert.deepEqual(await Promise.all(headings.map((h) => h.getAttribute('data-rule-id'))), groupsOf(findings).map((g) => g.ruleId));
    await expand(kRule);
    await screenshot(driver, 'validation-result');
    await driver.executeScript("document.documentElement.setAttribute('data-theme', 'dark');");
    await screenshot(driver, 'validation-result-dark');
    await driver.executeScript("document.documentElement.setAttribute('data-theme', 'light');");
    await closeDialog();
  });

  it('shows the last scan on the dashboard', async () => {
    const errors = await grouped(findings.filter((f) => f.severity === 'error').reduce((sum, f) => sum + weight(f), 0));
    await waitFor('the data quality section', async () => {
      const page = await text(await driver.findElement(By.css('.app-view-body')));
      return page.includes('Open report') && page.includes(`${errors} blocking`);
    });
    await driver.executeScript("document.querySelectorAll('details').forEach((d) => { d.open = true; });");
    await screenshot(driver, 'validation-dashboard');
    await driver.executeScript("document.documentElement.setAttribute('data-theme', 'dark');");
    await screenshot(driver, 'validation-dashboard-dark');
    await driver.executeScript("document.documentElement.setAttribute('data-theme', 'light');");
  });

  it('opens a finding’s image in the editor with its findings in the review tab', async () => {
    const first = findings.find((f) => f.ruleId === kRule && f.imageId);
    await openDialog();
    await expand(kRule);
    const row = (await (await group(kRule)).findElements(testId('validation-finding')))[0];
    await (await buttonIn(row, 'View image')).click();
    await waitFor('the dialog closed', async () => (await dialogText()) === null);
    await waitFor('the editor on the finding’s image', async () => (await (await driver.findElement(testId('editor'))).getAttribute('data-image-id')) === first.imageId);
    const named = findings.filter((f) => f.imageId === first.imageId);
    await waitFor('the review tab’s findings', async () => {
      const section = await driver.findElement(testId('image-findings'));
      const content = await text(section);
      return content.startsWith(`Findings (${named.length})`) && content.includes(kRuleTitle);
    });
    await screenshot(driver, 'validation-review-tab');
  });

  it('reviews the images of a rule and lists the data issues in group order', async () => {
    const images = distinctImages(findings.filter((f) => f.ruleId === kRule));
    await openDialog();
    await expand(kRule);
    const label = images.length === 1 ? 'Review this image' : `Review these ${images.length} images`;
    await (await buttonIn(await group(kRule), label)).click();
    await waitFor('the scope bar', async () => {
      const scope = await scopeText();
      return scope.startsWith(images.length === 1 ? '1 image in' : `${images.length} images in`) && scope.includes(`Issue: ${kRuleTitle}`);
    });
    await waitFor('exactly those images in the filmstrip', async () => {
      const ids = await driver.executeScript("return [...document.querySelectorAll('[data-testid=\"filmstrip-cell\"]')].map((c) => c.dataset.imageId);");
      return JSON.stringify([...ids].sort()) === JSON.stringify([...images].sort());
    });
    if ((await driver.findElements(testId('dataset-panel'))).length === 0) await (await driver.findElement(testId('panel-dataset'))).click();
    const select = await driver.wait(until.elementLocated(By.xpath("//label[span[text()='Data issues']]/select")), 10000);
    const options = await select.findElements(By.css('option'));
    const values = await Promise.all(options.map((o) => o.getAttribute('value')));
    const expected = groupsOf(findings.filter((f) => f.imageId)).map((g) => g.ruleId);
    assert.deepEqual(values, ['', '*', ...expected]);
    assert.equal(await select.getAttribute('value'), kRule);
    await screenshot(driver, 'validation-scope-bar');
  });

  it('tags the images of a rule', async () => {
    const images = distinctImages(findings.filter((f) => f.ruleId === kRule));
    await openDialog();
    await expand(kRule);
    const select = await (await group(kRule)).findElement(By.css('select'));
    await (await select.findElement(By.css('option[value="duplicate"]'))).click();
    const changed = images.length === 1 ? 'Changed 1 image.' : `Changed ${images.length} images.`;
    await waitFor('the tagging answer', async () => (await statusLine()) === changed);
    for (const imageId of images) {
      const record = await call(driver, 'images_get', { imageId });
      assert.ok(record.qcTags.some((tag) => tag.kind === 'duplicate'), `${imageId} is tagged`);
    }
  });

  it('writes an HTML report', async () => {
    await (await buttonIn(await driver.findElement(testId('validation-dialog')), 'HTML')).click();
    await waitFor('the report written', async () => (await statusLine()).startsWith('Wrote '));
    const path = (await statusLine()).slice('Wrote '.length);
    assert.equal(path, join(root, '.kestrova', 'reports', 'report.html'));
    assert.ok(statSync(path).size > 0);
    await closeDialog();
  });

  it('applies a stored safe fix as an edit that undoes', async () => {
    const fixRoot = join(work, 'fixable');
    cpSync(kSeg, fixRoot, { recursive: true });
    copyFileSync(join(kSeg, 'coco8-seg.yaml'), join(fixRoot, 'data.yaml'));
    await closeProject();
    await call(driver, 'project_initialize', {
      request: { path: fixRoot, format: 'yolo_segmentation', imagesPath: 'images', labelsPath: 'labels', yamlPath: 'data.yaml' },
    });
    const ids = await call(driver, 'images_list_ids', { filters: null });
    let polygon = null;
    for (const imageId of ids) {
      polygon = (await annotationsOf(driver, imageId)).find((a) => a.geometry.type === 'polygon') ?? null;
      if (polygon) break;
    }
    assert.ok(polygon, 'a polygon to fix');
    const fix = { kind: 'regenerateBoxFromPolygon', annotationId: polygon.id };
    const stored = [
      {
        ruleId: 'geometry.self_intersecting_polygon',
        severity: 'warning',
        imageId: polygon.imageId,
        annotationId: polygon.id,
        message: 'Polygon edges cross.',
        recommendation: 'Replace it with its bounding box.',
        evidence: null,
        safeFix: fix,
      },
    ];
    mkdirSync(join(fixRoot, '.kestrova', 'reports'), { recursive: true });
    const storedText = JSON.stringify(stored, null, 2);
    writeFileSync(findingsPath(fixRoot), storedText);
    await reopen(fixRoot);
    await (await driver.wait(until.elementLocated(testId('next-up-action')), 20000)).click();
    await driver.wait(selectedInFilmstrip(driver), 20000, 'the filmstrip choosing an image');
    await pickInFilmstrip(driver, polygon.imageId);

    await openDialog();
    await waitFor('the stored finding', async () => (await dialogText())?.includes('Last scanned'));
    assert.equal((await driver.findElements(testId('validation-progress'))).length, 0);
    await expand('geometry.self_intersecting_polygon');
    await (await buttonIn(await driver.findElement(testId('validation-dialog')), 'Apply fix')).click();
    await waitFor('the finding removed', async () => (await dialogText())?.includes('No issues found.'));
    const xs = polygon.geometry.rings[0].map((p) => p.x);
    const ys = polygon.geometry.rings[0].map((p) => p.y);
    const box = { x: Math.min(...xs), y: Math.min(...ys), width: Math.max(...xs) - Math.min(...xs), height: Math.max(...ys) - Math.min(...ys) };
    const list = await waitForList(driver, polygon.imageId, (l) => l.find((a) => a.id === polygon.id)?.geometry.type === 'box', 'the box stored');
    const fixed = list.find((a) => a.id === polygon.id).geometry;
    for (const key of ['x', 'y', 'width', 'height']) assert.ok(Math.abs(fixed[key] - box[key]) < 1e-6, `${key}: ${fixed[key]} vs ${box[key]}`);
    await closeDialog();
    await (await driver.findElement(By.xpath("//*[@role='tab'][starts-with(normalize-space(.), 'Annotations')]"))).click();
    const kindOf = () =>
      driver.executeScript(`const row = document.querySelector('[data-testid="annotation-row"][data-annotation-id="${polygon.id}"]'); return row ? row.querySelector('.kvo-annotation-kind').textContent : null;`);
    await waitFor('the canvas showing the box', async () => (await kindOf()) === 'Box');
    assert.equal(readFileSync(findingsPath(fixRoot), 'utf8'), storedText);
    await driver.executeScript('document.activeElement?.blur();');
    await driver.actions().keyDown(Key.CONTROL).sendKeys('z').keyUp(Key.CONTROL).perform();
    await waitForList(driver, polygon.imageId, (l) => l.find((a) => a.id === polygon.id)?.geometry.type === 'polygon', 'the polygon back');
    await waitFor('the canvas showing the polygon', async () => (await kindOf()) === 'Polygon');
  });

  it('follows a long scan and cancels it', async () => {
    // Thousands of links to one large JPEG keep the hashing phase on screen.
    const big = join(work, 'large');
    mkdirSync(join(big, 'images'), { recursive: true });
    mkdirSync(join(big, 'labels'), { recursive: true });
    const source = join(work, 'one-large.jpg');
    execFileSync('/usr/bin/python3', [
      '-c',
      'import sys, numpy; from PIL import Image; Image.fromarray(numpy.random.default_rng(1).integers(0, 255, (2500, 2500, 3), dtype=numpy.uint8)).save(sys.argv[1], quality=95)',
      source,
    ]);
    for (let i = 0; i < 3000; i++) linkSync(source, join(big, 'images', `frame_${String(i).padStart(5, '0')}.jpg`));
    writeFileSync(join(big, 'data.yaml'), 'names:\n  0: thing\n');
    await openProject(big, 'yolo_detection');
    // A new modification time makes every stored content hash stale, so each link is hashed again.
    const later = new Date(Date.now() + 60000);
    utimesSync(source, later, later);
    await openDialog();
    let seen = '';
    try {
      await waitFor('the hashing phase', async () => /Reading images · [\d,.\s]+ of 3[,.\s]?000/.test((seen = (await dialogText()) ?? '')), 60000);
    } catch (error) {
      await screenshot(driver, 'validation-scanning-missed');
      throw new Error(`${error.message}; the dialog read: ${seen}`);
    }
    await screenshot(driver, 'validation-scanning');
    await (await buttonIn(await driver.findElement(testId('validation-dialog')), 'Cancel scan')).click();
    await waitFor('the scan cancelled', async () => (await driver.findElements(testId('validation-progress'))).length === 0, 60000);
    assert.equal((await driver.findElements(By.css('[data-testid="validation-dialog"] [role="alert"]'))).length, 0);
    assert.equal(existsSync(findingsPath(big)), false);
  });
});
