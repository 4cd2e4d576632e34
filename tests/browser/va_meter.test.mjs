// The volts-amperes meter served alone: the canvas is `run --png` pixel for
// pixel, the gate, the controls a token gets, a value the server refuses,
// and the tooltip.
import { after, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  DIST_DIR, NO_LIBS, before, canvasPixels, differences, launch, open, panelhostPng, restAt, result, scratch, serve,
  change, setToken, step, test, tooltipText,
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
    await setToken(page, 566, 1);
    await change(page, 'move the slider of 752 to 30', () => page.locator('.control[data-token="752"] .slider').fill('30'));
    assert.equal(await result(page, 'QV_VornVA.gau', 2), '30');
  });

  test("a value the server refuses: its reason beside the field and in the status line", async () => {
    await setToken(page, 752, 12);
    const frame = await page.locator('#picture').getAttribute('data-frame');
    const row = page.locator('.control[data-token="752"]');
    step('type abc into 752 and press Enter');
    await row.locator('.number').fill('abc');
    await row.locator('.number').press('Enter');
    await row.locator('.error').filter({ hasText: 'abc' }).waitFor();
    assert.match(await row.locator('.error').textContent(), /bad value "abc" \(not a number\)/);
    assert.equal(await row.locator('.number').getAttribute('aria-invalid'), 'true');
    assert.equal(await row.locator('.number').inputValue(), 'abc', 'the field keeps what was typed');
    const status = page.locator('#status');
    assert.match(await status.textContent(), /token 752: bad value "abc"/);
    assert.equal(await status.getAttribute('class'), 'error');
    assert.equal(await page.locator('#picture').getAttribute('data-frame'), frame, 'the picture did not change');
    // Shown until the token is set again.
    await setToken(page, 752, 13);
    assert.equal(await row.locator('.error').textContent(), '');
    assert.equal(await row.locator('.number').getAttribute('aria-invalid'), 'false');
    assert.doesNotMatch(await status.textContent(), /abc/);
    assert.notEqual(await status.getAttribute('class'), 'error');
  });

  test('the tooltip appears after the pointer rests 500 ms and hides when it leaves', async () => {
    const waited = await restAt(page, 120, 130);
    assert.ok(waited >= 500, `shown after ${waited} ms: not before the pointer has rested`);
    assert.equal(await tooltipText(page), 'Volts-Amperes Meter');
    const box = await page.locator('#picture').boundingBox();
    const tip = await page.locator('#tooltip').boundingBox();
    assert.ok(Math.abs(tip.x - (box.x + 132)) < 4 && Math.abs(tip.y - (box.y + 146)) < 4, 'next to the pointer');
    step('move the pointer off the picture');
    await page.mouse.move(box.x + box.width + 40, box.y + 10);
    await page.locator('#tooltip').waitFor({ state: 'hidden' });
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
  const page = await open(browser, server.url);
  await restAt(page, 100, 100);
  assert.equal(await tooltipText(page), '<u>Volts</u>-Meter!');
  assert.equal(await page.locator('#tooltip u').count(), 0);
  await browser.close();
  await server.stop();
});
