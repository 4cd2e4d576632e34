// The volts-amperes meter served alone: the canvas is `run --png` pixel for
// pixel, the gate, the controls a token gets, and the tooltip.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  DIST_DIR, NO_LIBS, canvasPixels, differences, launch, open, panelhostPng, result, scratch, serve, setToken,
} from './support.mjs';

const VA = path.join(DIST_DIR, 'QV_VornVA.gau');
const run = (sets) => panelhostPng('run', [VA, '--library-dir', NO_LIBS, ...sets.flatMap((s) => ['--set', s])]);

describe('volts-amperes meter', () => {
  let browser, server, page;
  before(async () => {
    browser = await launch();
    server = await serve([VA, '--library-dir', NO_LIBS]);
    page = await open(browser, server.url);
  });
  after(async () => {
    await browser?.close();
    assert.equal(await server?.stop(), 0, 'serve ends cleanly on SIGTERM');
  });

  test('with 566=1 the canvas equals run --png at 0, 20 and 40 V', async () => {
    await setToken(page, 566, 1);
    for (const volts of [0, 20, 40]) {
      await setToken(page, 752, volts);
      const d = differences(await canvasPixels(page), run(['566=1', `752=${volts}`]));
      assert.equal(d.count, 0, `${volts} V: first difference ${d.first}`);
      assert.equal(await result(page, 'QV_VornVA.gau', 2), String(volts));
    }
  });

  test('with 566=0 and 364=0 the volts needle rests on 0', async () => {
    await setToken(page, 752, 28);
    await setToken(page, 566, 0);
    await setToken(page, 364, 0);
    const canvas = await canvasPixels(page);
    assert.equal(differences(canvas, run(['566=0', '364=0', '752=28'])).count, 0);
    const d = differences(canvas, run(['566=1', '752=0']));
    assert.equal(d.count, 0, `not on the 0 mark: ${d.first}`);
    assert.equal(await result(page, 'QV_VornVA.gau', 2), '0');
  });

  test('each token read gets a number field and the special values; a needle source a slider over its table', async () => {
    const tokens = await page.locator('.control').evaluateAll((rows) => rows.map((r) => ({
      token: Number(r.dataset.token),
      slider: r.querySelector('.slider') ? [r.querySelector('.slider').min, r.querySelector('.slider').max] : null,
      buttons: [...r.querySelectorAll('button')].map((b) => b.textContent),
    })));
    assert.deepEqual(tokens.map((t) => t.token), [364, 566, 752, 762]);
    assert.deepEqual(tokens.find((t) => t.token === 752).slider, ['0', '40']);
    assert.deepEqual(tokens.find((t) => t.token === 762).slider, ['-20', '60']);
    assert.equal(tokens.find((t) => t.token === 566).slider, null, 'a module variable has no range of its own');
    for (const t of tokens) assert.deepEqual(t.buttons, ['NaN', '+inf', '-inf', '-0']);
    // The slider moves the needle like the field does.
    await page.locator('.control[data-token="566"] .number').fill('1');
    await page.locator('.control[data-token="566"] .number').press('Enter');
    await page.locator('.control[data-token="752"] .slider').fill('30');
    await page.waitForFunction(() => Number(document.getElementById('picture').dataset.applied) >=
                                     Number(document.body.dataset.requested));
    await page.waitForTimeout(150);
    assert.equal(await result(page, 'QV_VornVA.gau', 2), '30');
  });

  test('the tooltip appears after the pointer rests 500 ms and hides when it leaves', async () => {
    const tooltip = page.locator('#tooltip');
    await page.mouse.move(5, 5);
    const box = await page.locator('#picture').boundingBox();
    await page.mouse.move(box.x + 120, box.y + 130);
    await page.waitForTimeout(200);
    assert.equal(await tooltip.isVisible(), false, 'not before the pointer has rested');
    await page.waitForTimeout(500);
    assert.equal(await tooltip.isVisible(), true);
    assert.equal(await tooltip.textContent(), 'Volts-Amperes Meter');
    const tip = await tooltip.boundingBox();
    assert.ok(Math.abs(tip.x - (box.x + 132)) < 4 && Math.abs(tip.y - (box.y + 146)) < 4, 'next to the pointer');
    await page.mouse.move(box.x + box.width + 40, box.y + 10);
    await page.waitForTimeout(100);
    assert.equal(await tooltip.isVisible(), false);
  });
});

// A module's tooltip that looks like HTML is shown as the text it is.
test('module strings go into the page as text, not HTML', async () => {
  const dir = scratch('html');
  const bytes = fs.readFileSync(VA);
  const at = bytes.indexOf('Volts-Amperes Meter');
  assert.ok(at > 0);
  bytes.write('<u>Volts</u>-Meter!', at, 'latin1');   // the same 19 characters
  fs.writeFileSync(path.join(dir, 'Html.gau'), bytes);
  const browser = await launch();
  const server = await serve([path.join(dir, 'Html.gau'), '--library-dir', NO_LIBS]);
  try {
    const page = await open(browser, server.url);
    const box = await page.locator('#picture').boundingBox();
    await page.mouse.move(box.x + 100, box.y + 100);
    await page.waitForTimeout(800);
    assert.equal(await page.locator('#tooltip').textContent(), '<u>Volts</u>-Meter!');
    assert.equal(await page.locator('#tooltip u').count(), 0);
  } finally {
    await browser.close();
    await server.stop();
  }
});
