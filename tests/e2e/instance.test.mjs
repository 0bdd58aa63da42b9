// One window per desktop login: a second start hands over to the first and ends at once.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, describe, it } from 'node:test';

import { freshHome, kBinary } from './support/app.mjs';

function logText(dir) {
  if (!existsSync(dir)) return '';
  return readdirSync(dir)
    .filter((f) => f.startsWith('kestrova.log.'))
    .map((f) => readFileSync(join(dir, f), 'utf8'))
    .join('');
}

async function waitFor(what, test, ms = 30000) {
  const until = Date.now() + ms;
  while (!test()) {
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

describe('single instance', () => {
  const home = freshHome();
  const env = { ...process.env, ...home.env, KESTROVA_LOG: 'info' };
  let first;

  after(async () => {
    if (first && first.exitCode === null && first.signalCode === null) {
      const gone = new Promise((resolve) => first.once('exit', resolve));
      first.kill('SIGKILL');
      await gone;
    }
    home.remove();
  });

  it('activates the running window and exits 0 without starting up', async () => {
    assert.ok(process.env.DBUS_SESSION_BUS_ADDRESS, 'runs inside a session bus');
    first = spawn(kBinary, [], { env, stdio: 'ignore' });
    await waitFor('the first window', () => logText(home.logDir).includes('Kestrova desktop shell started'));

    const second = spawn(kBinary, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
    const code = await new Promise((resolve) => second.on('exit', (c, signal) => resolve(c ?? signal)));
    assert.equal(code, 0);
    await waitFor('the activation', () => logText(home.logDir).includes('activation request from another start'));
    const starts = logText(home.logDir).split('\n').filter((l) => l.includes('structured logging initialized'));
    assert.equal(starts.length, 1, 'the second start set nothing up');
    assert.equal(first.exitCode, null, 'the first window is still running');
  });
});
