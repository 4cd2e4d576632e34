// Figures for `panelhost serve` under hostile local clients, printed, not
// asserted (run by hand: `node bench/serve_figures.mjs`, with PANELHOST and
// DIST_DIR as for the browser tests; node's own modules only):
//   - the server's peak memory (VmHWM) after a 256 MiB POST body sent with a
//     Content-Length, chunked, and to an unknown path, each to a fresh server;
//   - how long GET /api/state takes with 100 idle connections open, and with
//     16 clients sending one header line every 2 s.
// Every client here talks to 127.0.0.1 only and every wait has a bound.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const SOURCE_DIR = process.env.SOURCE_DIR ?? path.resolve(here, '..');
const DIST_DIR = process.env.DIST_DIR ?? path.join(SOURCE_DIR, 'dist');
const PANELHOST = process.env.PANELHOST ?? path.join(DIST_DIR, 'panelhost');
const NO_LIBS = fs.mkdtempSync(path.join(os.tmpdir(), 'serve-figures-'));
const MiB = 1024 * 1024;

function serve() {
  const child = spawn(PANELHOST, ['serve', path.join(DIST_DIR, 'QV_VornGenerWng.gau'), '--library-dir', NO_LIBS,
                                  '--port', '0'], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('serve printed no URL')), 10000);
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

function stop(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null) return resolve();
    const kill = setTimeout(() => child.kill('SIGKILL'), 5000);
    child.removeAllListeners('exit');
    child.on('exit', () => { clearTimeout(kill); resolve(); });
    child.kill('SIGTERM');
  });
}

const peakMiB = (pid) => {
  const m = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmHWM:\s+(\d+) kB/);
  return Number(m[1]) / 1024;
};

// Sends `head`, then `total` bytes of body as fast as the server takes them
// (framed as chunks when `chunked`), until the server answers or closes, or
// 60 s pass. Resolves with what the server said and how much it took.
function bigPost(port, head, total, chunked) {
  return new Promise((resolve) => {
    const sock = net.connect(port, '127.0.0.1');
    const block = Buffer.alloc(MiB, 0x61);
    let sent = 0;
    let answer = '';
    const started = Date.now();
    const done = (why) => {
      clearTimeout(timer);
      sock.destroy();
      resolve({ why, sentMiB: sent / MiB, seconds: (Date.now() - started) / 1000,
                status: answer.split('\r\n')[0] || '(none)' });
    };
    const timer = setTimeout(() => done('timeout'), 60000);
    const pump = () => {
      while (sent < total) {
        const piece = chunked ? Buffer.concat([Buffer.from(`${block.length.toString(16)}\r\n`), block,
                                               Buffer.from('\r\n')]) : block;
        sent += block.length;
        if (sent >= total && chunked) sock.write(Buffer.concat([piece, Buffer.from('0\r\n\r\n')]));
        else if (!sock.write(piece)) return;
      }
    };
    sock.on('connect', () => { sock.write(head); pump(); });
    sock.on('drain', pump);
    sock.on('data', (d) => { answer += d; if (answer.includes('\r\n\r\n')) done('answered'); });
    sock.on('error', () => done('closed'));
    sock.on('close', () => done('closed'));
  });
}

// GET /api/state on a fresh connection: seconds until the whole answer, or
// null when none came within `limit` seconds.
function timeState(port, limit) {
  return new Promise((resolve) => {
    const started = process.hrtime.bigint();
    const sock = net.connect(port, '127.0.0.1');
    let answer = '';
    const timer = setTimeout(() => { sock.destroy(); resolve(null); }, limit * 1000);
    sock.on('connect', () => sock.write(`GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nConnection: close\r\n\r\n`));
    sock.on('data', (d) => { answer += d; });
    sock.on('error', () => {});
    sock.on('close', () => {
      clearTimeout(timer);
      resolve(answer.startsWith('HTTP/1.1 200') ? Number(process.hrtime.bigint() - started) / 1e9 : null);
    });
  });
}

const show = (s) => (s === null ? 'no answer' : `${(s * 1000).toFixed(1)} ms`);

async function posts() {
  const total = 256 * MiB;
  const shapes = [
    ['with a Content-Length', (p) => `POST /api/set HTTP/1.1\r\nHost: 127.0.0.1:${p}\r\nContent-Type: application/json\r\nContent-Length: ${total}\r\n\r\n`, false],
    ['chunked', (p) => `POST /api/set HTTP/1.1\r\nHost: 127.0.0.1:${p}\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n`, true],
    ['to an unknown path', (p) => `POST /nowhere HTTP/1.1\r\nHost: 127.0.0.1:${p}\r\nContent-Type: application/json\r\nContent-Length: ${total}\r\n\r\n`, false],
  ];
  for (const [name, head, chunked] of shapes) {
    const { child, port } = await serve();
    const before = peakMiB(child.pid);
    const r = await bigPost(port, head(port), total, chunked);
    await new Promise((res) => setTimeout(res, 300));
    const after = peakMiB(child.pid);
    console.log(`256 MiB POST ${name}: peak memory ${before.toFixed(1)} -> ${after.toFixed(1)} MiB; ` +
                `${r.status}, ${r.why} after ${r.sentMiB.toFixed(0)} MiB sent in ${r.seconds.toFixed(2)} s`);
    await stop(child);
  }
}

async function idleAndSlow() {
  const { child, port } = await serve();
  const alone = await timeState(port, 5);
  // Each idle connection is open once connected (up to 10 s).
  const idle = await Promise.all(Array.from({ length: 100 }, () => new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    const timer = setTimeout(() => resolve(s), 10000);
    s.on('connect', () => { clearTimeout(timer); resolve(s); });
    s.on('error', () => { clearTimeout(timer); resolve(s); });
  })));
  const connected = idle.filter((s) => s.readyState === 'open').length;
  const withIdle = await timeState(port, 90);
  console.log(`GET /api/state: ${show(alone)} alone; ${show(withIdle)} with ${connected} idle connections open`);
  for (const s of idle) s.destroy();

  const slow = [];
  const timers = [];
  for (let i = 0; i < 16; i++) {
    const s = net.connect(port, '127.0.0.1');
    s.on('error', () => {});
    s.on('connect', () => s.write(`GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n`));
    let line = 0;
    timers.push(setInterval(() => { if (!s.destroyed) s.write(`X-Slow-${line++}: 1\r\n`); }, 2000));
    slow.push(s);
  }
  await new Promise((res) => setTimeout(res, 3000));
  const withSlow = await timeState(port, 30);
  console.log(`GET /api/state: ${show(withSlow)} with 16 clients sending a header line every 2 s`);
  for (const t of timers) clearInterval(t);
  for (const s of slow) s.destroy();
  await stop(child);
}

await posts();
await idleAndSlow();
fs.rmSync(NO_LIBS, { recursive: true, force: true });
