// What the browser tests share: paths, `panelhost serve` started on a free
// port, Debian's Chromium driven by Playwright, the canvas's pixels and
// panelhost's own PNGs to compare them with.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { PNG } from 'pngjs';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const SOURCE_DIR = process.env.SOURCE_DIR ?? path.resolve(here, '../..');
export const DIST_DIR = process.env.DIST_DIR ?? path.join(SOURCE_DIR, 'dist');
export const FIXTURE_DIR = process.env.FIXTURE_DIR ?? path.join(SOURCE_DIR, 'build/modules/fixtures');
export const PANELHOST = process.env.PANELHOST ?? path.join(DIST_DIR, 'panelhost');
export const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium';

export function scratch(name) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `panelhost-browser-${name}-`));
}

// An empty folder for --library-dir: no sound library, as in the previews.
export const NO_LIBS = scratch('no-libs');

// Starts `panelhost serve ARGS --port 0` and resolves with its URL once it
// prints it.
export function serve(args) {
  const child = spawn(PANELHOST, ['serve', ...args, '--port', '0'], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stderr.on('data', (d) => { err += d; });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`panelhost serve printed no URL: ${out}${err}`)), 20000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/http:\/\/127\.0\.0\.1:\d+\//);
      if (m) {
        clearTimeout(timer);
        resolve({ url: m[0], child, stderr: () => err, stop: () => stop(child) });
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`panelhost serve ended (${code}): ${out}${err}`));
    });
  });
}

function stop(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null) return resolve(child.exitCode);
    child.removeAllListeners('exit');
    child.on('exit', (code) => resolve(code));
    child.kill('SIGTERM');
  });
}

// A fresh profile each time (Playwright passes it as --user-data-dir). The
// context has newPage() and close() like a browser.
export async function launch() {
  return chromium.launchPersistentContext(scratch('profile'), {
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
           '--disable-sync', '--no-first-run'],
  });
}

// Opens the page and waits for its first picture.
export async function open(browser, url) {
  const page = await browser.newPage();
  await page.goto(url);
  await page.waitForFunction(() => Number(document.getElementById('picture').dataset.frame) > 0);
  return page;
}

// Sets a token through its number field, as a person would (type, Enter),
// and waits until the picture shows it.
export async function setToken(page, token, value) {
  const field = page.locator(`.control[data-token="${token}"] .number`);
  await field.fill(String(value));
  await field.press('Enter');
  await settled(page);
}

// Presses one of a token's buttons (NaN, +inf, -inf, -0) and waits.
export async function pressButton(page, token, label) {
  await page.locator(`.control[data-token="${token}"] button`, { hasText: label }).click();
  await settled(page);
}

// Until the picture reflects every token change the page has asked for.
export async function settled(page) {
  await page.waitForFunction(() => {
    const wanted = Number(document.body.dataset.requested ?? 0);
    return wanted > 0 && Number(document.getElementById('picture').dataset.applied) >= wanted;
  });
  // The lists are refreshed by the poll after the picture.
  await page.waitForTimeout(120);
}

// Every pixel of the canvas, RGBA as the page holds it.
export async function canvasPixels(page) {
  const { width, height, data } = await page.evaluate(() => {
    const canvas = document.getElementById('picture');
    const context = canvas.getContext('2d', { colorType: 'float16' }) ?? canvas.getContext('2d');
    const image = context.getImageData(0, 0, canvas.width, canvas.height);
    return { width: canvas.width, height: canvas.height, data: Array.from(image.data) };
  });
  return { width, height, data: Uint8Array.from(data) };
}

// panelhost's own picture: `panelhost VERB ARGS --png FILE`, decoded.
export function panelhostPng(verb, args) {
  const file = path.join(scratch('png'), 'frame.png');
  const r = spawnSync(PANELHOST, [verb, ...args, '--png', file], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`panelhost ${verb} ${args.join(' ')} failed: ${r.stderr}`);
  const png = PNG.sync.read(fs.readFileSync(file));
  return { width: png.width, height: png.height, data: new Uint8Array(png.data) };
}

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
