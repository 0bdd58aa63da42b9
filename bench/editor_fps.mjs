// Frame rate of the editor canvas while it pans and zooms over one 4000 × 3000 image with
// 10,000 boxes, and again with 10,000 polygons of 16 points, against the same sequence on the
// same picture without annotations (a second image of the project) in the same window.
//
// Each case is a YOLO dataset made here, initialised with kestrova-cmd in the data folder the
// window then uses, opened from the recent projects, and driven from inside the page: one
// synthetic pointer or wheel event per animation frame, the frames' times recorded.
// KESTROVA_BENCH_SMALL=1: 500 annotations and one second per run.
// Needs KESTROVA_BIN (the window) and KESTROVA_CMD (kestrova-cmd); run under Xvfb.
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { By, until } from '../tests/e2e/node_modules/selenium-webdriver/index.js';

import { frameIntervals } from './frames.mjs';
import { startApp } from '../tests/e2e/support/app.mjs';
import { call, pickInFilmstrip } from '../tests/e2e/support/editor.mjs';

const kSmall = process.env.KESTROVA_BENCH_SMALL === '1';
const kCount = kSmall ? 500 : 10000;
const kDurationMs = kSmall ? 1000 : 5000;
const kCmd = process.env.KESTROVA_CMD;
if (!kCmd) throw new Error('KESTROVA_CMD names the kestrova-cmd executable');
const testId = (id) => By.css(`[data-testid="${id}"]`);

// One picture, saved twice: the annotated image and the bare one of the baseline.
const kMakeImages = `
import sys, numpy as np
from PIL import Image
rng = np.random.default_rng(7)
small = rng.integers(0, 255, (300, 400, 3), dtype=np.uint8)
img = Image.fromarray(small).resize((4000, 3000), Image.BICUBIC)
for path in sys.argv[1:]:
    img.save(path, quality=85)
`;

function labels(kind, count) {
  let seed = 12345;
  const random = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
  const lines = [];
  for (let i = 0; i < count; i++) {
    const cx = 0.02 + random() * 0.96;
    const cy = 0.02 + random() * 0.96;
    if (kind === 'boxes') {
      lines.push(`${i % 3} ${cx.toFixed(6)} ${cy.toFixed(6)} ${(0.004 + random() * 0.02).toFixed(6)} ${(0.004 + random() * 0.02).toFixed(6)}`);
    } else {
      const r = 0.002 + random() * 0.01;
      const points = [];
      for (let k = 0; k < 16; k++) {
        const a = (k / 16) * Math.PI * 2;
        const rr = r * (0.7 + 0.3 * random());
        points.push((cx + rr * Math.cos(a)).toFixed(6), (cy + rr * Math.sin(a) * (4 / 3)).toFixed(6));
      }
      lines.push(`${i % 3} ${points.join(' ')}`);
    }
  }
  return lines.join('\n') + '\n';
}

function makeDataset(root, kind) {
  mkdirSync(join(root, 'images'), { recursive: true });
  mkdirSync(join(root, 'labels'), { recursive: true });
  const made = spawnSync('/usr/bin/python3', ['-c', kMakeImages, join(root, 'images', 'a.jpg'), join(root, 'images', 'b.jpg')], { stdio: 'inherit' });
  if (made.status !== 0) throw new Error('the picture could not be made');
  writeFileSync(join(root, 'labels', 'a.txt'), labels(kind, kCount));
  writeFileSync(join(root, 'labels', 'b.txt'), '');
  writeFileSync(join(root, 'data.yaml'), 'path: .\ntrain: images\nval: images\nnames:\n  0: one\n  1: two\n  2: three\n');
}

function initialise(root, format, env) {
  const request = { path: root, format, imagesPath: 'images', labelsPath: 'labels', yamlPath: 'data.yaml' };
  const run = spawnSync(kCmd, [], { input: JSON.stringify({ cmd: 'project_initialize', args: { request } }) + '\n', env: { ...process.env, ...env }, encoding: 'utf8' });
  const answer = run.stdout.split('\n').find((line) => line.startsWith('{'));
  if (run.status !== 0 || !answer || !('ok' in JSON.parse(answer))) throw new Error(`project_initialize failed: ${run.stdout}${run.stderr}`);
}

// In the page: middle-button panning and wheel zoom, one event per frame; answers the frame times.
const kDrive = `
const [durationMs, done] = [arguments[0], arguments[arguments.length - 1]];
const el = document.querySelector('[data-testid="editor-canvas"]');
const rect = el.getBoundingClientRect();
const cx = rect.left + rect.width / 2, cy = rect.top + rect.height / 2;
const pointer = (type, x, y) => el.dispatchEvent(new PointerEvent(type, { bubbles: true, cancelable: true, pointerId: 7, button: type === 'pointermove' ? -1 : 1, buttons: type === 'pointerup' ? 0 : 4, clientX: x, clientY: y }));
const times = [];
let frame = 0, panning = false, start = 0;
const step = (t) => {
  if (!start) start = t;
  times.push(t);
  if (t - start >= durationMs) {
    if (panning) pointer('pointerup', cx, cy);
    done(times);
    return;
  }
  const phase = Math.floor(frame / 45) % 2;
  if (phase === 0) {
    const k = frame % 45;
    const x = cx + 160 * Math.sin(k / 7), y = cy + 90 * Math.cos(k / 9);
    if (!panning) { pointer('pointerdown', cx, cy + 90); panning = true; } else pointer('pointermove', x, y);
  } else {
    if (panning) { pointer('pointerup', cx, cy); panning = false; }
    const k = frame % 45;
    const deltaY = Math.floor(frame / 90) % 2 === 0 ? (k < 22 ? -60 : 60) : (k < 22 ? 60 : -60);
    el.dispatchEvent(new WheelEvent('wheel', { bubbles: true, cancelable: true, deltaY, deltaMode: 0, clientX: cx + 120 * Math.sin(frame), clientY: cy + 80 * Math.cos(frame) }));
  }
  frame++;
  requestAnimationFrame(step);
};
requestAnimationFrame(step);
`;

function figures(times) {
  const intervals = [];
  for (let i = 1; i < times.length; i++) intervals.push(times[i] - times[i - 1]);
  const fps = frameIntervals(intervals).map((ms) => 1000 / ms);
  fps.sort((a, b) => a - b);
  const at = (q) => fps[Math.min(fps.length - 1, Math.max(0, Math.floor(q * (fps.length - 1))))] ?? 0;
  return { median: at(0.5), p5: at(0.05), frames: fps.length };
}

async function waitReady(driver, shapes, what) {
  await driver.wait(async () => {
    const editor = await driver.findElements(testId('editor'));
    if (editor.length === 0 || (await editor[0].getAttribute('data-status')) !== 'ready') return false;
    const count = await driver.executeScript('return document.querySelector(\'[data-testid="annotation-list"]\')?.dataset.count ?? "0"');
    return Number(count) === shapes;
  }, 60000, what);
  // Outlines, the first layer and the decoded picture settle before the clock starts.
  await driver.sleep(kSmall ? 300 : 1500);
}

async function measure(kind, format) {
  const app = await startApp();
  const { driver } = app;
  const work = mkdtempSync(join(tmpdir(), `kestrova-bench-editor-${kind}-`));
  try {
    const root = join(work, kind);
    makeDataset(root, kind);
    initialise(root, format, app.home.env);
    await driver.navigate().refresh();
    const item = await driver.wait(until.elementLocated(testId('recents-item')), 20000);
    await (await item.findElement(By.css('.recents-main'))).click();
    await (await driver.wait(until.elementLocated(testId('next-up-action')), 120000)).click();
    const ids = await call(driver, 'images_list_ids', { filters: null });
    await pickInFilmstrip(driver, ids[0]);
    await waitReady(driver, kCount, `the editor with ${kCount} annotations`);
    const loaded = await driver.executeAsyncScript(kDrive, kDurationMs);
    await pickInFilmstrip(driver, ids[1]);
    await waitReady(driver, 0, 'the editor on the bare image');
    const bare = await driver.executeAsyncScript(kDrive, kDurationMs);
    return { loaded: figures(loaded), bare: figures(bare) };
  } finally {
    await app.stop();
    rmSync(work, { recursive: true, force: true });
  }
}

const kCases = [
  { kind: 'boxes', format: 'yolo_detection', label: 'boxes' },
  { kind: 'polygons', format: 'yolo_segmentation', label: 'polygons of 16 points' },
];

let failed = false;
for (const c of kCases) {
  const { loaded, bare } = await measure(c.kind, c.format);
  const ratio = bare.median > 0 ? loaded.median / bare.median : 0;
  const count = kCount.toLocaleString('en-US');
  console.log(
    `bench/editor_fps.mjs: pan and zoom, ${count} ${c.label} | ${loaded.median.toFixed(0)} fps median, ${loaded.p5.toFixed(0)} fps 5th percentile (baseline ${bare.median.toFixed(0)} fps, ratio ${ratio.toFixed(2)}) [${loaded.frames} and ${bare.frames} frames]`,
  );
  if (!kSmall && (loaded.median < 30 || loaded.p5 < 20 || ratio < 0.5)) failed = true;
}
if (failed) console.log('below target: median ≥ 30 fps, 5th percentile ≥ 20 fps, median ≥ half the baseline');
