// Stored findings in the real window: a YOLO detection dataset of 100,000 images (one small JPEG
// hard-linked, one box each) initialised with kestrova-cmd, and a findings.json of 5,000 findings
// for each of the 44 rules, each naming an image, plus one summary per rule ("suppressed": 1000).
// Opened from the recent projects, it times (1) the validation dialog from Ctrl+Shift+V until its
// badges and 44 group headings are on screen, the median of five openings, and (2) 200 steps
// with D in the annotate view, each until the review tab shows the new image with its findings.
// The baseline is the same project reopened with 44 findings, one per rule.
// KESTROVA_BENCH_SMALL=1 uses 1,000 images and 50 findings per rule. Run under a display.
import { execFileSync, spawnSync } from 'node:child_process';
import { copyFileSync, linkSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';

import { startApp } from '../tests/e2e/support/app.mjs';

const kSmall = process.env.KESTROVA_BENCH_SMALL === '1';
const kImages = kSmall ? 1000 : 100000;
const kPerRule = kSmall ? 50 : 5000;
const kOpenings = 5;
const kSteps = kSmall ? 40 : 200;
const kCmd =
  process.env.KESTROVA_CMD ?? join(dirname(process.env.KESTROVA_BIN ?? '.'), '..', '..', 'tools', 'kestrova-cmd', 'kestrova-cmd');
const kRules = JSON.parse(readFileSync(join(import.meta.dirname, '..', 'apps', 'desktop', 'ui', 'src', 'bridge', 'rule-titles.json'), 'utf8')).map((r) => r.id);
const kSeverities = ['error', 'warning', 'info'];

function makeDataset(root) {
  const images = join(root, 'images');
  const labels = join(root, 'labels');
  mkdirSync(images, { recursive: true });
  mkdirSync(labels, { recursive: true });
  writeFileSync(join(root, 'data.yaml'), 'path: .\ntrain: images\nval: images\nnames:\n  0: object\n');
  const first = join(images, '000000.jpg');
  execFileSync('/usr/bin/python3', [
    '-c',
    'import sys; from PIL import Image; Image.new("RGB", (64, 48), (90, 140, 120)).save(sys.argv[1], quality=80)',
    first,
  ]);
  let source = first;
  for (let i = 0; i < kImages; i++) {
    const stem = String(i).padStart(6, '0');
    writeFileSync(join(labels, `${stem}.txt`), '0 0.5 0.5 0.25 0.25\n');
    if (i === 0) continue;
    const name = join(images, `${stem}.jpg`);
    try {
      linkSync(source, name);
    } catch (error) {
      // A file system caps the links of one file (65,000 on ext4): go on from a fresh copy.
      if (error.code !== 'EMLINK') throw error;
      copyFileSync(first, name);
      source = name;
    }
  }
}

/** Runs commands through kestrova-cmd as the window's user; answers their results. */
function commands(env, lines) {
  const input = lines.map((line) => JSON.stringify(line)).join('\n') + '\n';
  const run = spawnSync(kCmd, [], { input, env: { ...process.env, ...env }, encoding: 'utf8', maxBuffer: 1 << 30 });
  const answers = run.stdout.split('\n').filter((line) => line.startsWith('{')).map((line) => JSON.parse(line));
  if (run.status !== 0 || answers.length !== lines.length || answers.some((a) => !('ok' in a))) {
    throw new Error(`kestrova-cmd failed: ${run.stdout.slice(0, 2000)}${run.stderr.slice(0, 2000)}`);
  }
  return answers.map((a) => a.ok);
}

const finding = (ruleIndex, imageId, n) => ({
  ruleId: kRules[ruleIndex],
  severity: kSeverities[ruleIndex % 3],
  imageId,
  message: `Finding ${n} of ${kRules[ruleIndex]} on images/${imageId}.jpg`,
  recommendation: 'Look at the image.',
  evidence: null,
});

/** 5,000 findings per rule spread over every image, and one summary each; or one per rule. */
function findingsFile(ids, full) {
  const out = [];
  kRules.forEach((_, r) => {
    const count = full ? kPerRule : 1;
    for (let j = 0; j < count; j++) out.push(finding(r, ids[(r * kPerRule + j) % ids.length], j));
    if (full) out.push({ ruleId: kRules[r], severity: kSeverities[r % 3], message: 'More findings', recommendation: '', evidence: { suppressed: 1000 } });
  });
  return out;
}

const $ = (id) => `document.querySelector('[data-testid="${id}"]')`;

async function waitUntil(driver, script, ms, what) {
  const until = Date.now() + ms;
  for (;;) {
    if (await driver.executeScript(script)) return;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// In the page: Ctrl+Shift+V, then the frame after the badges and every group heading are in and
// the dialog has the focus (it takes keys from then on).
const kOpenDialog = `
  const [groups] = arguments;
  const done = arguments[arguments.length - 1];
  const start = performance.now();
  window.dispatchEvent(new KeyboardEvent('keydown', { key: 'V', code: 'KeyV', ctrlKey: true, shiftKey: true, bubbles: true }));
  const check = () => {
    const dialog = document.querySelector('[data-testid="validation-dialog"]');
    const ready = dialog && dialog.querySelectorAll('[data-testid="validation-summary"] .kvo-badge').length === 3
      && dialog.querySelectorAll('[data-testid="validation-group"]').length === groups
      && dialog.contains(document.activeElement);
    if (ready) requestAnimationFrame(() => done(performance.now() - start));
    else requestAnimationFrame(check);
  };
  check();`;

// In the page: steps with D, each until the review tab shows the new current image and its
// findings; answers each step's time.
const kStep = `
  const [steps, counts] = arguments;
  const done = arguments[arguments.length - 1];
  const times = [];
  const current = () => document.querySelector('[data-testid="filmstrip-cell"][aria-current="true"]')?.dataset.imageId ?? null;
  const step = (left) => {
    if (left === 0) return done(times);
    const before = current();
    const start = performance.now();
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'd', code: 'KeyD', bubbles: true }));
    const check = () => {
      const id = current();
      const tab = document.querySelector('[data-testid="review-tab"]');
      const heading = tab?.querySelector('[data-testid="image-findings"] h3')?.textContent ?? null;
      const wanted = counts[id] ? 'Findings (' + counts[id] + ')' : null;
      if (id && id !== before && tab && tab.dataset.imageId === id && heading === wanted) {
        requestAnimationFrame(() => {
          times.push(performance.now() - start);
          step(left - 1);
        });
      } else requestAnimationFrame(check);
    };
    check();
  };
  step(steps);`;

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

async function openFromRecents(driver) {
  await driver.navigate().refresh();
  await waitUntil(driver, `return !!document.querySelector('[data-testid="recents-item"] .recents-main');`, 60000, 'the recent projects');
  await driver.executeScript(`document.querySelector('[data-testid="recents-item"] .recents-main').click();`);
  await waitUntil(driver, `return !!${$('dashboard-title')};`, 1800000, 'the dashboard');
}

async function measure(driver, ids, findings) {
  const counts = {};
  for (const f of findings) if (f.imageId) counts[f.imageId] = (counts[f.imageId] ?? 0) + 1;
  await openFromRecents(driver);
  // The stored findings are read when the project opens: a first opening waits for them.
  const openings = [];
  for (let i = -1; i < kOpenings; i++) {
    const took = await driver.executeAsyncScript(kOpenDialog, kRules.length);
    if (i >= 0) openings.push(took);
    await driver.executeScript(`window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));`);
    await waitUntil(driver, `return !${$('validation-dialog')};`, 20000, 'the dialog closed');
  }
  await driver.executeScript(`${$('view-annotate')}.click();`);
  await waitUntil(driver, `return !!document.querySelector('[data-testid="filmstrip-cell"][aria-current="true"]');`, 120000, 'the filmstrip');
  await driver.executeScript(`[...document.querySelectorAll('[role="tab"]')].find((t) => t.textContent.startsWith('Review'))?.click();`);
  await waitUntil(driver, `return !!${$('review-tab')};`, 60000, 'the review tab');
  await driver.executeScript('document.activeElement?.blur();');
  const steps = await driver.executeAsyncScript(kStep, kSteps, counts);
  return { dialog: median(openings), step: median(steps) };
}

async function main() {
  const work = mkdtempSync(join(tmpdir(), 'kestrova-bench-findings-'));
  let app;
  try {
    const root = join(work, `findings${kImages}`);
    makeDataset(root);
    app = await startApp();
    const { driver } = app;
    await driver.manage().setTimeouts({ script: 600000 });
    const request = { path: root, format: 'yolo_detection', imagesPath: 'images', labelsPath: 'labels', yamlPath: 'data.yaml' };
    const [, ids] = commands(app.home.env, [
      { cmd: 'project_initialize', args: { request } },
      { cmd: 'images_list_ids', args: { filters: null } },
      { cmd: 'project_close', args: { discardEdits: false } },
    ]);
    const reports = join(root, '.kestrova', 'reports');
    mkdirSync(reports, { recursive: true });
    const full = findingsFile(ids, true);
    writeFileSync(join(reports, 'findings.json'), JSON.stringify(full));
    const loaded = await measure(driver, ids, full);
    // The baseline: the same project reopened over 44 findings.
    writeFileSync(join(reports, 'findings.json'), JSON.stringify(findingsFile(ids, false)));
    await driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       window.webkit.messageHandlers.kestrova.postMessage({ id: 1, cmd: 'project_close', args: { discardEdits: false } }).then(done, done);`,
    );
    const base = await measure(driver, ids, findingsFile(ids, false));
    const ms = (v) => `${v.toFixed(0)} ms`;
    console.log(
      `bench/ui_findings.mjs: ${full.length.toLocaleString('en-US')} stored findings over ${kImages.toLocaleString('en-US')} images | ` +
        `dialog opens in ${ms(loaded.dialog)} vs ${ms(base.dialog)} with 44 findings, ratio ${(loaded.dialog / base.dialog).toFixed(2)}; ` +
        `an image step ${ms(loaded.step)} vs ${ms(base.step)}, ratio ${(loaded.step / base.step).toFixed(2)}`,
    );
  } finally {
    await app?.stop();
    rmSync(work, { recursive: true, force: true });
  }
}

await main();
