// The file-chooser portal stand-in on the test's session bus: it answers the pickers with the
// paths written to the answers file and logs each request. Start it after the window.
import { spawn } from 'node:child_process';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const kPortal = join(dirname(fileURLToPath(import.meta.url)), '..', 'settings_portal.py');

export function startPortal(answersFile, logFile) {
  const child = spawn('/usr/bin/python3', [kPortal, answersFile, logFile], { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    child.once('exit', (code) => reject(new Error(`the portal stand-in exited with ${code}`)));
    child.stdout.on('data', (d) => {
      if (String(d).includes('ready')) resolve(child);
    });
  });
}
