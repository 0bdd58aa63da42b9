// The window closed while an export writes: the export is cancelled and waited for before the
// process ends, so its staging folder goes and no output is left half made.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { postMessage, startApp } from './support/app.mjs';

// Many small images: the export writes long enough for the window to close meanwhile.
const kMakeDataset = String.raw`
import os, sys
from PIL import Image
root, count = sys.argv[1], int(sys.argv[2])
for folder in ("images/train", "labels/train"):
    os.makedirs(os.path.join(root, folder))
for i in range(count):
    Image.new("RGB", (48, 32), (i % 256, (i * 7) % 256, 90)).save(os.path.join(root, "images/train", f"im{i:05}.jpg"))
    with open(os.path.join(root, "labels/train", f"im{i:05}.txt"), "w") as f:
        f.write("0 0.5 0.5 0.25 0.25\n")
with open(os.path.join(root, "data.yaml"), "w") as f:
    f.write("path: .\ntrain: images/train\nval: images/train\nnames:\n  0: a\n")
`;

async function call(driver, cmd, args) {
  const reply = await postMessage(driver, { id: 1, cmd, args });
  const parsed = typeof reply === 'string' && reply.startsWith('{') ? JSON.parse(reply) : { error: reply };
  if (!('ok' in parsed)) throw new Error(`${cmd}: ${JSON.stringify(parsed.error)}`);
  return parsed.ok;
}

async function waitFor(what, test, ms) {
  const until = Date.now() + ms;
  while (!test()) {
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

describe('closing the window during an export', () => {
  let app;
  let work;

  before(() => {
    work = mkdtempSync(join(tmpdir(), 'kestrova-e2e-close-'));
    execFileSync('/usr/bin/python3', ['-c', kMakeDataset, join(work, 'dataset'), '3000']);
    mkdirSync(join(work, 'out'));
  });

  after(async () => {
    await app?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  it('cancels the export and leaves no staging folder', async () => {
    app = await startApp();
    const { driver } = app;
    const root = join(work, 'dataset');
    const out = join(work, 'out');
    await call(driver, 'project_initialize', {
      request: { path: root, format: 'yolo_detection', imagesPath: 'images', labelsPath: 'labels', yamlPath: 'data.yaml' },
    });
    await call(driver, 'export_start', {
      config: { format: 'yolo_detection', destination: { kind: 'folder', parentDir: out, folderName: 'x' } },
    });
    const staging = () => readdirSync(out).filter((name) => name.includes('.staging-'));
    await waitFor('the staging folder', () => staging().length > 0, 30000);
    await driver.close();
    await waitFor('the staging folder to go', () => staging().length === 0, 30000);
    assert.equal(existsSync(join(out, 'x')), false, 'a cancelled export left its output');
  });
});
