// The shipped panel served: one token store for the three gauges, the canvas
// equal to `panel --png`, the tooltip over the meter alone, clicks that do
// nothing, and the screenshot docs/serve.md shows.
import { after, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { PNG } from 'pngjs';
import {
  DIST_DIR, NO_LIBS, SOURCE_DIR, before, canvasPixels, differences, launch, open, panelhostPng, pixel, polled, restAt,
  result, scratch, serve, setToken, step, test, tooltipText,
} from './support.mjs';

const PANEL = path.join(SOURCE_DIR, 'aircraft', 'panel.cfg');
const where = ['--module-dir', DIST_DIR, '--library-dir', NO_LIBS];
const panelPng = (sets) => panelhostPng('panel', [PANEL, ...where, ...sets.flatMap((s) => ['--set', s])]);

describe('the shipped panel', () => {
  let browser, server, page;
  before(async () => {
    browser = await launch();
    // No --tokens: the tokens file beside the panel file names the tokens.
    server = await serve([PANEL, ...where]);
    page = await open(browser, server.url);
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test('the tokens file beside the panel file names the tokens of all three gauges', async () => {
    const labels = await page.locator('.control label').allTextContents();
    assert.deepEqual(labels, ['left_gear (333)', 'right_gear (334)', 'volts_gate (364)', 'generator (566)',
                              'volts (752) V', 'amps (762) A']);
    assert.match(await page.locator('#hint-333').textContent(), /^Left gear: green lamp above 15000/);
  });

  test('566 from 0 to 1 brings the volts needle to 28 and darkens the generator lamp', async () => {
    await setToken(page, 364, 0);
    await setToken(page, 752, 28);
    await setToken(page, 566, 0);
    const before = await canvasPixels(page);
    assert.equal(differences(before, panelPng(['364=0', '752=28', '566=0'])).count, 0);
    assert.equal(await result(page, 'gauge00', 2), '0');
    assert.equal(await result(page, 'gauge02', 1), '1');

    await setToken(page, 566, 1);
    const after = await canvasPixels(page);
    const d = differences(after, panelPng(['364=0', '752=28', '566=1']));
    assert.equal(d.count, 0, d.first);
    assert.equal(await result(page, 'gauge00', 2), '28');
    assert.equal(await result(page, 'gauge02', 1), '0');
    // The lamp's lens (the generator lamp stands at 480, 76) loses its glow.
    const lens = [480 + 45, 76 + 63];
    assert.ok(pixel(after, ...lens)[0] < pixel(before, ...lens)[0] - 30, `${pixel(before, ...lens)} -> ${pixel(after, ...lens)}`);
  });

  test('the tooltip shows over the meter only; a click, which no shipped gauge takes, changes nothing', async () => {
    const over = async (x, y) => {
      await restAt(page, x, y);
      return tooltipText(page);
    };
    assert.equal(await over(140, 140), 'Volts-Amperes Meter');
    assert.equal(await over(284 + 90, 50 + 90), null, 'gear lamps');
    assert.equal(await over(480 + 64, 76 + 64), null, 'generator lamp');
    assert.equal(await over(600, 20), null, 'the window between gauges');

    const posts = [];
    page.on('request', (r) => { if (r.method() !== 'GET') posts.push(r.url()); });
    const frame = await page.locator('#picture').getAttribute('data-frame');
    const box = await page.locator('#picture').boundingBox();
    step('click on each gauge');
    for (const [x, y] of [[140, 140], [374, 140], [544, 140]]) await page.mouse.click(box.x + x, box.y + y);
    // Each press and release goes to the gauge under it, which takes none.
    step('wait for the last release to be done');
    await page.waitForFunction(() => document.getElementById('pointer-status').textContent ===
                                     'gauge02: no area takes left_release at 64,64');
    await polled(page, 2);
    assert.equal(posts.length, 6);
    assert.ok(posts.every((url) => url.endsWith('/api/pointer')), posts.join(' '));
    assert.equal(await page.locator('#picture').getAttribute('data-frame'), frame);
  });

  test('screenshot of the served panel', async () => {
    await setToken(page, 566, 1);
    await setToken(page, 752, 28);
    await setToken(page, 762, 20);
    await setToken(page, 333, 20000);
    await restAt(page, 150, 150);
    await page.locator('#tooltip').waitFor();
    step('take the screenshot');
    const shot = await page.screenshot({ fullPage: true });
    const png = PNG.sync.read(shot);
    assert.ok(png.width >= 620 && png.height >= 280);
    // The picture of docs/serve.md: SCREENSHOT=docs/served-panel.png.
    const out = process.env.SCREENSHOT ?? path.join(scratch('shot'), 'served-panel.png');
    fs.writeFileSync(out, shot);
  });
});

// A window whose background picture is partly transparent: the canvas holds
// every alpha value and must still be `panel --png` exactly.
test('half-transparent pixels reach the canvas unchanged', async () => {
  const dir = scratch('alpha');
  const back = new PNG({ width: 300, height: 160 });
  for (let y = 0; y < 160; y++)
    for (let x = 0; x < 300; x++) {
      const i = 4 * (y * 300 + x);
      back.data.set([(x * 7) & 255, (y * 13) & 255, (x * y) & 255, (x + y) & 255], i);
    }
  fs.writeFileSync(path.join(dir, 'back.png'), PNG.sync.write(back));
  fs.writeFileSync(path.join(dir, 'alpha.cfg'), '[Window00]\nsize_mm=300,160\nfile=back.png\n' +
    'gauge00=QV_VornVA!QV_VornVA, -20, 10, 150\ngauge01=QV_VornGenerWng!QV_VornGenerWng, 170, 20, 200\n');
  const want = panelhostPng('panel', [path.join(dir, 'alpha.cfg'), ...where]);
  let half = 0;
  for (let i = 3; i < want.data.length; i += 4) half += want.data[i] > 0 && want.data[i] < 255;
  assert.ok(half > 10000, `${half} half-transparent pixels`);

  const browser = await launch();
  const server = await serve([path.join(dir, 'alpha.cfg'), ...where]);
  const page = await open(browser, server.url);
  const d = differences(await canvasPixels(page), want);
  assert.equal(d.count, 0, d.first);
  await browser.close();
  await server.stop();
});
