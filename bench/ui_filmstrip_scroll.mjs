// Filmstrip scrolling in the real window: a YOLO dataset of 100,000 images (one small JPEG
// hard-linked, no labels) opened through the open flow, the idle frame rate of the window for
// 3 s once its thumbnails have loaded and nothing animates, then the strip scrolled by script two
// cells a frame for 10 s from the start and 10 s after a jump to position 50,000 through the
// position box. KESTROVA_BENCH_SMALL=1 uses 1,000 images and shorter stretches. Run under a
// display (scripts/run-bench.sh starts one).
import { execFileSync } from 'node:child_process';
import { copyFileSync, linkSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { frameIntervals } from './frames.mjs';
import { startApp } from '../tests/e2e/support/app.mjs';
import { startPortal } from '../tests/e2e/support/portal.mjs';

const kSmall = process.env.KESTROVA_BENCH_SMALL === '1';
const kImages = kSmall ? 1000 : 100000;
const kIdleMs = kSmall ? 1000 : 3000;
const kScrollMs = kSmall ? 2000 : 10000;
const kJumpTo = Math.floor(kImages / 2);
const kCellWidth = 112;

function makeDataset(root) {
  const images = join(root, 'images', 'train');
  mkdirSync(images, { recursive: true });
  mkdirSync(join(root, 'labels', 'train'), { recursive: true });
  writeFileSync(join(root, 'data.yaml'), 'path: .\ntrain: images/train\nval: images/train\nnames:\n  0: object\n');
  const first = join(images, '000000.jpg');
  execFileSync('/usr/bin/python3', [
    '-c',
    'import sys; from PIL import Image; Image.new("RGB", (64, 48), (90, 140, 120)).save(sys.argv[1], quality=80)',
    first,
  ]);
  let source = first;
  for (let i = 1; i < kImages; i++) {
    const name = join(images, `${String(i).padStart(6, '0')}.jpg`);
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

const $ = (id) => `document.querySelector('[data-testid="${id}"]')`;

async function waitUntil(driver, script, ms, what) {
  const until = Date.now() + ms;
  for (;;) {
    if (await driver.executeScript(script)) return;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

/** Frames of the page for `ms`, optionally scrolling the strip two cells a frame. */
function measure(driver, ms, scroll) {
  return driver.executeAsyncScript(
    `const [ms, scroll, cell] = arguments;
     const done = arguments[arguments.length - 1];
     const strip = document.querySelector('[data-testid="filmstrip-strip"]');
     const intervals = [];
     let maxCells = 0;
     let last = null;
     const start = performance.now();
     const frame = (now) => {
       if (last !== null) intervals.push(now - last);
       last = now;
       maxCells = Math.max(maxCells, document.querySelectorAll('[data-testid="filmstrip-cell"]').length);
       if (scroll && strip) strip.scrollLeft += 2 * cell;
       if (now - start < ms) requestAnimationFrame(frame);
       else done({ intervals, maxCells, width: strip ? strip.clientWidth : 0, elapsed: now - start });
     };
     requestAnimationFrame(frame);`,
    ms,
    scroll,
    kCellWidth,
  );
}

// The raw callback rate is printed beside the frame rate (see frames.mjs).

function figures(run) {
  const frames = frameIntervals(run.intervals);
  const sorted = [...frames].sort((a, b) => a - b);
  const p95 = sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * 0.95))] ?? 0;
  return {
    fps: (frames.length * 1000) / run.elapsed,
    callbacks: (run.intervals.length * 1000) / run.elapsed,
    p95,
    maxCells: run.maxCells,
    width: run.width,
  };
}

async function main() {
  const work = mkdtempSync(join(tmpdir(), 'kestrova-bench-filmstrip-'));
  let app;
  let portal;
  try {
    const dataset = join(work, `strip${kImages}`);
    makeDataset(dataset);
    process.env.GTK_USE_PORTAL = '1';
    app = await startApp();
    const { driver } = app;
    await driver.manage().setTimeouts({ script: kScrollMs + 30000 });
    const answers = join(app.home.home, 'answers.json');
    writeFileSync(answers, JSON.stringify([dataset]));
    await waitUntil(driver, `return !!${$('browse-folders')};`, 30000, 'the open flow');
    portal = await startPortal(answers, join(app.home.home, 'requests.jsonl'));
    const opened = Date.now();
    await driver.executeScript(`${$('browse-folders')}.click();`);
    await waitUntil(driver, `return !!${$('open-dataset')};`, 600000, 'the detected layout');
    await driver.executeScript(`${$('open-dataset')}.click();`);
    await waitUntil(driver, `return !!${$('view-annotate')};`, 1800000, 'the project shell');
    const openSeconds = (Date.now() - opened) / 1000;
    await driver.executeScript(`${$('view-annotate')}.click();`);
    await waitUntil(driver, `return !!${$('filmstrip-cell')};`, 120000, 'the filmstrip');

    // Idle means idle: thumbnails still arriving and the view's entry animation repaint the page,
    // and without accelerated compositing every repaint runs an extra animation frame.
    await waitUntil(
      driver,
      `return [...document.querySelectorAll('[data-testid="filmstrip-cell"] .thumbnail')].every(
                (t) => (t.tagName === 'IMG' && t.complete) || t.classList.contains('thumbnail-error'))
              && document.getAnimations().every((a) => a.playState !== 'running');`,
      60000,
      'the annotate view to settle',
    );
    await new Promise((r) => setTimeout(r, 500));
    const idle = figures(await measure(driver, kIdleMs, false));
    const fromStart = figures(await measure(driver, kScrollMs, true));

    await driver.executeScript(
      `const box = ${$('position-box')};
       box.focus();
       box.value = String(arguments[0]);
       box.dispatchEvent(new Event('input', { bubbles: true }));
       box.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));`,
      kJumpTo,
    );
    await waitUntil(driver, `return ${$('position-box')}.value === '${kJumpTo}';`, 60000, 'the jump');
    const afterJump = figures(await measure(driver, kScrollMs, true));

    const visible = Math.ceil(fromStart.width / kCellWidth) + 1;
    const bound = visible + 4;
    const rate = (f) => `${f.fps.toFixed(1)} fps (${f.callbacks.toFixed(1)} callbacks/s), p95 frame ${f.p95.toFixed(1)} ms`;
    const row = (name, f) =>
      `${name}: ${rate(f)}, ${(f.fps / idle.fps).toFixed(2)} of idle, at most ${f.maxCells} cells (bound ${bound})`;
    console.log(`images: ${kImages.toLocaleString('en-US')}, opened in ${openSeconds.toFixed(1)} s`);
    console.log(`idle: ${rate(idle)}`);
    console.log(row('scroll from the start', fromStart));
    console.log(row(`scroll after the jump to ${kJumpTo.toLocaleString('en-US')}`, afterJump));
    const lower = Math.min(fromStart.fps, afterJump.fps);
    console.log(`filmstrip scroll: ${lower.toFixed(0)} fps`);
    const cellsOk = fromStart.maxCells <= bound && afterJump.maxCells <= bound;
    if (!cellsOk) {
      console.error('the strip created more cells than the visible ones plus four');
      process.exitCode = 1;
    }
  } finally {
    await app?.stop();
    portal?.kill('SIGTERM');
    rmSync(work, { recursive: true, force: true });
  }
}

await main();
