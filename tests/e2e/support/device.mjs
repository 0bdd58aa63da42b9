// Another device for the window tests: kestrova-cmd with data folders of its own, kept running
// and fed one command a line; answers come back in order.
import { spawn } from 'node:child_process';
import { cpSync, mkdirSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';

import { kBinary } from './app.mjs';

const kCoco8 = join(import.meta.dirname, '..', '..', '..', '..', 'shared', 'datasets', 'coco8');
const kCmd = process.env.KESTROVA_CMD ?? join(dirname(kBinary), '..', '..', 'tools', 'kestrova-cmd', 'kestrova-cmd');

/** Starts the device with `home` as its HOME (its identity and device id live there). */
export function startDevice(home) {
  const child = spawn(kCmd, [], {
    env: { ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'data'), ASAN_OPTIONS: 'detect_leaks=0' },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let errors = '';
  child.stderr.on('data', (d) => (errors += d));
  const waiting = [];
  createInterface({ input: child.stdout }).on('line', (line) => {
    if (!line.trim()) return;
    const parsed = JSON.parse(line);
    if ('event' in parsed) return;
    waiting.shift()?.(parsed);
  });
  return {
    call(cmd, args = {}, wait) {
      return new Promise((resolve, reject) => {
        waiting.push((answer) =>
          'ok' in answer ? resolve(answer.ok) : reject(new Error(`the other device, ${cmd}: ${JSON.stringify(answer)}\n${errors}`)),
        );
        child.stdin.write(`${JSON.stringify(wait ? { cmd, args, wait } : { cmd, args })}\n`);
      });
    },
    stop() {
      child.stdin.end();
      return new Promise((resolve) => {
        const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
        child.once('exit', () => {
          clearTimeout(timer);
          resolve();
        });
      });
    },
  };
}

/**
 * A shared folder holding a copy of coco8 that another device, Bob, has set up as a project:
 * `{ work, share, bob }`, with `work` the scratch folder to remove afterwards.
 */
export async function sharedCoco8WithBob(prefix) {
  const work = mkdtempSync(join(tmpdir(), prefix));
  const share = join(work, 'share', 'coco8');
  mkdirSync(dirname(share), { recursive: true });
  cpSync(kCoco8, share, { recursive: true });
  const bobHome = join(work, 'device-b');
  mkdirSync(join(bobHome, 'data'), { recursive: true });
  const bob = startDevice(bobHome);
  await bob.call('user_identity_set', { displayName: 'Bob' });
  await bob.call('project_initialize', {
    request: { path: share, format: 'yolo_detection', imagesPath: 'images', labelsPath: 'labels', yamlPath: 'coco8.yaml' },
  });
  return { work, share, bob };
}
