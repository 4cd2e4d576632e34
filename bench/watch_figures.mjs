// Figures for `panelhost serve --watch` with a heavy window, printed, not
// asserted (run by hand: `node bench/watch_figures.mjs [RUNS]`, with
// PANELHOST and DIST_DIR as for the browser tests; node's own modules only).
// The window: 16 volts-amperes meters, each scaled to 4096 x 4096 (a legal
// panel file whose every cycle takes seconds to draw), served at --rate 4.
//   - reload: a panel file that does not load is written (renamed over the
//     served one), and once the page says so, the good one is written back;
//     the time until the page shows the good window again (reload error
//     gone, one more reload);
//   - stop: the time from SIGTERM to the process's end, sent while a cycle
//     is being drawn.
// Every wait has a bound.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const SOURCE_DIR = process.env.SOURCE_DIR ?? path.resolve(here, '..');
const DIST_DIR = process.env.DIST_DIR ?? path.join(SOURCE_DIR, 'dist');
const PANELHOST = process.env.PANELHOST ?? path.join(DIST_DIR, 'panelhost');
const RUNS = Number(process.argv[2] ?? 5);
const DIR = fs.mkdtempSync(path.join(os.tmpdir(), 'watch-figures-'));
const CFG = path.join(DIR, 'panel.cfg');

const good = '[Window00]\nsize_mm=4096,4096\n' +
  Array.from({ length: 16 }, (_, i) => `gauge${String(i).padStart(2, '0')}=QV_VornVA!QV_VornVA, 0, 0, 4096, 4096\n`).join('');
const bad = '[Window01]\nsize_mm=10,10\n';

// Written beside it, then renamed over it, as an editor does.
function write(text) {
  fs.writeFileSync(CFG + '.new', text);
  fs.renameSync(CFG + '.new', CFG);
}

function serve() {
  const child = spawn(PANELHOST, ['serve', CFG, '--module-dir', DIST_DIR, '--library-dir', DIR, '--watch',
                                  '--rate', '4', '--port', '0'], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('serve printed no URL')), 60000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/http:\/\/127\.0\.0\.1:(\d+)\//);
      if (m) {
        clearTimeout(timer);
        resolve({ child, port: Number(m[1]) });
      }
    });
    child.on('exit', (code) => reject(new Error(`serve ended (${code})`)));
  });
}

function state(port) {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: '127.0.0.1', port, path: '/api/state', timeout: 30000 }, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve(JSON.parse(body)));
    });
    req.on('timeout', () => req.destroy(new Error('no state within 30 s')));
    req.on('error', reject);
  });
}

async function waitFor(port, done, what) {
  const until = Date.now() + 60000;
  while (Date.now() < until) {
    const s = await state(port);
    if (done(s)) return s;
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error(`timed out waiting for ${what}`);
}

const seconds = (ms) => (ms / 1000).toFixed(2);
function summary(name, times) {
  const sorted = [...times].sort((a, b) => a - b);
  console.log(`${name}: min ${seconds(sorted[0])} s, median ${seconds(sorted[sorted.length >> 1])} s, ` +
              `max ${seconds(sorted[sorted.length - 1])} s (${times.map(seconds).join(', ')})`);
}

try {
  write(good);
  const { child, port } = await serve();
  const reloads = [];
  for (let run = 0; run < RUNS; ++run) {
    write(bad);
    const broken = await waitFor(port, (s) => s.reload_error, 'the broken panel file\'s error');
    const start = performance.now();
    write(good);
    await waitFor(port, (s) => !s.reload_error && s.reloads > broken.reloads, 'the good panel file');
    reloads.push(performance.now() - start);
  }
  summary('a good panel file written back, until the page shows it', reloads);

  // A cycle is under way nearly all the time: each one takes seconds.
  child.removeAllListeners('exit');
  const ended = new Promise((resolve) => child.on('exit', resolve));
  const start = performance.now();
  child.kill('SIGTERM');
  const kill = setTimeout(() => child.kill('SIGKILL'), 10000);
  await ended;
  clearTimeout(kill);
  summary('SIGTERM while a cycle is drawn, until the process ends', [performance.now() - start]);
} finally {
  fs.rmSync(DIR, { recursive: true, force: true });
}
