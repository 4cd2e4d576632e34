// What the browser tests share: paths, `panelhost serve` started on a free
// port, Debian's Chromium driven by Playwright, the canvas's pixels and
// panelhost's own PNGs to compare them with.
//
// Every wait is for a condition the page shows (its data attributes, see
// app.js), never for a fixed time, and has a limit of its own (WAIT). What
// a test file starts (servers, browsers) is ended when its tests are done,
// pass or fail. A test that fails says at which step, where a screenshot of
// each open page is, and what `panelhost serve` wrote to stderr.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before as nodeBefore, test as nodeTest } from 'node:test';
import { fileURLToPath } from 'node:url';
import { PNG } from 'pngjs';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const SOURCE_DIR = process.env.SOURCE_DIR ?? path.resolve(here, '../..');
export const DIST_DIR = process.env.DIST_DIR ?? path.join(SOURCE_DIR, 'dist');
export const FIXTURE_DIR = process.env.FIXTURE_DIR ?? path.join(SOURCE_DIR, 'build/modules/fixtures');
export const PANELHOST = process.env.PANELHOST ?? path.join(DIST_DIR, 'panelhost');
export const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium';

// The limit of any one wait: a page that loads, a picture that updates, a
// server that starts or stops. A test as a whole gets TEST_LIMIT.
export const WAIT = 5000;
const TEST_LIMIT = 20000;

export function scratch(name) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `panelhost-browser-${name}-`));
}

// An empty folder for --library-dir: no sound library, as in the previews.
export const NO_LIBS = scratch('no-libs');

// ------------------------------------------------------------ steps and failures

const servers = new Set();
const browsers = new Set();
let currentStep = 'starting';
// Once a server did not start or a page did not open, the file's later
// tests fail at once with that reason instead of waiting out the same.
let broken = null;
const notTried = () => {
  if (broken) throw new Error(`not tried: an earlier test of this file found ${broken}`);
};

// Names what the test is doing now, for the report if it fails.
export function step(name) {
  currentStep = name;
}

async function explain(error) {
  const lines = [`failed at step: ${currentStep}`];
  const dir = scratch('failure');
  let n = 0;
  for (const browser of browsers)
    for (const page of browser.pages().filter((p) => p.url() !== 'about:blank')) {
      const file = path.join(dir, `page${++n}.png`);
      try {
        await page.screenshot({ path: file, fullPage: true, timeout: WAIT });
        lines.push(`screenshot: ${file}`);
      } catch (e) {
        lines.push(`no screenshot (${e.message.split('\n')[0]})`);
      }
    }
  for (const server of servers) {
    const ended = server.child.exitCode !== null || server.child.signalCode !== null;
    lines.push(`panelhost serve (${ended ? `ended: ${server.child.exitCode ?? server.child.signalCode}` : 'running'}) ` +
               `stderr: ${server.stderr() || '(nothing)'}`);
  }
  const wrapped = error instanceof Error ? error : new Error(String(error));
  wrapped.message = `${wrapped.message}\n  ${lines.join('\n  ')}`;
  return wrapped;
}

const explained = (fn) => async (...args) => {
  try {
    return await fn(...args);
  } catch (e) {
    throw await explain(e);
  }
};

// Ends what was started since `browsersBefore` and `serversBefore` (sets
// of what ran then).
async function endSince(browsersBefore, serversBefore) {
  for (const browser of [...browsers]) if (!browsersBefore.has(browser)) await browser.close().catch(() => {});
  for (const server of [...servers]) if (!serversBefore.has(server)) await server.stop();
}

// node:test's test and before, with a limit and the report above. What a
// test starts is ended when it ends, pass or fail; what a before hook
// starts, when the file's tests are done.
export function test(name, fn) {
  return nodeTest(name, { timeout: TEST_LIMIT }, async (t) => {
    const browsersBefore = new Set(browsers);
    const serversBefore = new Set(servers);
    try {
      await explained(async () => {
        step('starting');
        await fn(t);
      })();
    } finally {
      await endSince(browsersBefore, serversBefore);
    }
  });
}
export function before(fn) {
  return nodeBefore(explained(fn), { timeout: TEST_LIMIT });
}

// Whatever is still running when the file's tests are done.
after(async () => {
  for (const browser of [...browsers]) await browser.close().catch(() => {});
  for (const server of [...servers]) await server.stop();
});

// ------------------------------------------------------------ panelhost

// Starts `panelhost serve ARGS --port 0` and resolves once it prints its
// URL; rejects, with what it wrote to stderr, if it ends first or says
// nothing within WAIT.
export function serve(args) {
  step(`start panelhost serve ${args.map((a) => path.basename(a)).join(' ')}`);
  notTried();
  const child = spawn(PANELHOST, ['serve', ...args, '--port', '0'], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  const server = { child, stderr: () => err, stop: () => stop(server) };
  servers.add(server);
  child.stderr.on('data', (d) => { err += d; });
  return new Promise((resolve, reject) => {
    // The error says what it wrote; it is not reported again. (Once it has
    // started, an end is for the test to notice.)
    let done = false;
    const fail = (why) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      servers.delete(server);
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
      broken = `that panelhost serve ${why}`;
      reject(new Error(`panelhost serve ${why}: ${out}${err}`));
    };
    const timer = setTimeout(() => fail(`printed no URL within ${WAIT} ms`), WAIT);
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/http:\/\/127\.0\.0\.1:\d+\//);
      if (m && !done) {
        done = true;
        clearTimeout(timer);
        resolve({ ...server, url: m[0] });
      }
    });
    child.on('error', (e) => fail(`did not start (${e.message})`));
    child.on('exit', (code, signal) => fail(`ended (${code ?? signal})`));
  });
}

// SIGTERM, then SIGKILL if it has not ended within WAIT; the exit code.
function stop(server) {
  servers.delete(server);
  const { child } = server;
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve(child.exitCode);
    const kill = setTimeout(() => child.kill('SIGKILL'), WAIT);
    child.removeAllListeners('exit');
    child.on('exit', (code) => {
      clearTimeout(kill);
      resolve(code);
    });
    child.kill('SIGTERM');
  });
}

// panelhost's own picture: `panelhost VERB ARGS --png FILE`, decoded.
export function panelhostPng(verb, args) {
  step(`panelhost ${verb} ${args.map((a) => path.basename(a)).join(' ')} --png`);
  const file = path.join(scratch('png'), 'frame.png');
  const r = spawnSync(PANELHOST, [verb, ...args, '--png', file], { encoding: 'utf8', timeout: WAIT });
  if (r.status !== 0) throw new Error(`panelhost ${verb} ${args.join(' ')} failed (${r.status ?? r.signal}): ${r.stderr}`);
  const png = PNG.sync.read(fs.readFileSync(file));
  return { width: png.width, height: png.height, data: new Uint8Array(png.data) };
}

// ------------------------------------------------------------ the browser

// A fresh profile each time (Playwright passes it as --user-data-dir). The
// context has newPage() and close() like a browser; every wait in it has
// WAIT as its limit.
export async function launch() {
  step('launch Chromium');
  const browser = await chromium.launchPersistentContext(scratch('profile'), {
    executablePath: CHROMIUM,
    headless: true,
    timeout: 3 * WAIT,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
           '--disable-sync', '--no-first-run'],
  });
  browser.setDefaultTimeout(WAIT);
  browsers.add(browser);
  browser.on('close', () => browsers.delete(browser));
  return browser;
}

// Opens the page and waits for its first picture. What went wrong while
// it loaded and ran (console errors, answers of 400 and above) is kept in
// page.problems.
export async function open(browser, url) {
  step(`open ${url}`);
  notTried();
  const page = await browser.newPage();
  page.problems = [];
  page.on('console', (m) => { if (m.type() === 'error') page.problems.push(`console: ${m.text()}`); });
  page.on('pageerror', (e) => page.problems.push(`error: ${e.message}`));
  page.on('response', (r) => { if (r.status() >= 400) page.problems.push(`${r.status()} ${r.url()}`); });
  try {
    await page.goto(url);
    await page.waitForFunction(() => Number(document.getElementById('picture').dataset.frame) > 0);
  } catch (e) {
    broken = `that the page did not show a picture (${e.message.split('\n')[0]})`;
    throw e;
  }
  return page;
}

// Does what asks the server for a token change (`action`), and waits until
// the server has taken it and the picture and the lists show it.
export async function change(page, what, action) {
  step(what);
  const before = Number(await page.evaluate(() => document.body.dataset.requested ?? 0));
  await action();
  await page.waitForFunction((since) => {
    const wanted = Number(document.body.dataset.requested ?? 0);
    return wanted > since && Number(document.getElementById('picture').dataset.applied) >= wanted &&
           Number(document.body.dataset.listed) >= wanted;
  }, before);
}

// Sets a token through its number field, as a person would (type, Enter).
export async function setToken(page, token, value) {
  const field = page.locator(`.control[data-token="${token}"] .number`);
  await change(page, `set ${token} to ${value}`, async () => {
    await field.fill(String(value));
    await field.press('Enter');
  });
}

// Presses one of a token's buttons (NaN, +inf, -inf, -0).
export async function pressButton(page, token, label) {
  await change(page, `press ${label} of ${token}`,
               () => page.locator(`.control[data-token="${token}"] button`, { hasText: label }).click());
}

// Until the page has read `n` more answers of the state.
export async function polled(page, n) {
  const now = Number(await page.evaluate(() => document.body.dataset.polls ?? 0));
  await page.waitForFunction((until) => Number(document.body.dataset.polls ?? 0) >= until, now + n);
}

// Moves the pointer off the picture, then to (x, y) in its pixels (at
// whatever zoom it is shown), and waits until it has rested there (the page
// has decided on the tooltip). Returns the milliseconds from the move to
// the rest.
export async function restAt(page, x, y) {
  step(`rest the pointer at ${x}, ${y}`);
  const box = await page.locator('#picture').boundingBox();
  const scale = box.width / await page.evaluate(() => document.getElementById('picture').width);
  await page.mouse.move(box.x + box.width + 40, box.y + 2);
  const rests = Number(await page.evaluate(() => document.body.dataset.rests ?? 0));
  const started = Date.now();
  await page.mouse.move(box.x + x * scale + (scale - 1) / 2, box.y + y * scale + (scale - 1) / 2);
  // The page counts in whole pixels of the picture: within one of (x, y).
  await page.waitForFunction(([at, before]) => {
    const [rx, ry] = (document.body.dataset.rested ?? '').split(',').map(Number);
    return Number(document.body.dataset.rests) > before && Math.abs(rx - at[0]) <= 1 && Math.abs(ry - at[1]) <= 1;
  }, [[x, y], rests]);
  return Date.now() - started;
}

// The tooltip's text, or null when none shows.
export async function tooltipText(page) {
  const tooltip = page.locator('#tooltip');
  return (await tooltip.isVisible()) ? tooltip.textContent() : null;
}

// Every pixel of the canvas, RGBA as the page holds it.
export async function canvasPixels(page) {
  step('read the canvas');
  const { width, height, data } = await page.evaluate(() => {
    const canvas = document.getElementById('picture');
    const context = canvas.getContext('2d', { colorType: 'float16' }) ?? canvas.getContext('2d');
    const bytes = context.getImageData(0, 0, canvas.width, canvas.height).data;
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    return { width: canvas.width, height: canvas.height, data: btoa(text) };
  });
  return { width, height, data: new Uint8Array(Buffer.from(data, 'base64')) };
}

// ------------------------------------------------------------ pictures and lists

// The pixels that differ (all four channels compared), and the first one.
export function differences(a, b) {
  if (a.width !== b.width || a.height !== b.height)
    return { count: Infinity, first: `sizes ${a.width}x${a.height} and ${b.width}x${b.height}` };
  let count = 0;
  let first = null;
  for (let i = 0; i < a.data.length; i += 4) {
    if (a.data[i] !== b.data[i] || a.data[i + 1] !== b.data[i + 1] || a.data[i + 2] !== b.data[i + 2] ||
        a.data[i + 3] !== b.data[i + 3]) {
      if (!first) {
        const p = i / 4;
        first = `(${p % a.width}, ${Math.floor(p / a.width)}): ${[...a.data.slice(i, i + 4)]} vs ${[...b.data.slice(i, i + 4)]}`;
      }
      count++;
    }
  }
  return { count, first };
}

export function pixel(image, x, y) {
  const i = 4 * (y * image.width + x);
  return [...image.data.slice(i, i + 4)];
}

// The text of an element's result cell in the page's element list.
export async function result(page, gauge, element) {
  return page.locator(`table[data-gauge="${gauge}"] tr[data-element="${element}"] .result`).textContent();
}

export async function flags(page, gauge, element) {
  return page.locator(`table[data-gauge="${gauge}"] tr[data-element="${element}"] .flags`).textContent();
}

// Where a picture pixel lies on the screen, at whatever zoom it is shown.
export async function screenAt(page, [x, y]) {
  const box = await page.locator('#picture').boundingBox();
  const scale = box.width / await page.evaluate(() => document.getElementById('picture').width);
  return [box.x + (x + 0.5) * scale, box.y + (y + 0.5) * scale];
}
