// The volts-amperes meter served alone: the canvas is `run --png` pixel for
// pixel, the gate, the controls a token gets (named by the tokens file
// beside the module, else by number), a value the server refuses, the zoom,
// the tooltip, and a page that loads without an error.
import { after, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { PNG } from 'pngjs';
import {
  DIST_DIR, NO_LIBS, before, canvasPixels, differences, launch, open, panelhostPng, polled, restAt, result, scratch,
  serve, change, setToken, step, test, tooltipText,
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

  // The rows of the token controls as the page shows them.
  const controls = (page) => page.locator('.control').evaluateAll((rows) => rows.map((r) => {
    const label = r.querySelector('label');
    const slider = r.querySelector('.slider');
    return {
      token: Number(r.dataset.token),
      label: label.textContent,
      labels: label.htmlFor === r.querySelector('.number').id &&
              (!slider || slider.getAttribute('aria-labelledby') === label.id),
      slider: slider ? [slider.min, slider.max, slider.step] : null,
      hint: r.querySelector('.hint')?.textContent ?? null,
      buttons: [...r.querySelectorAll('button')].map((b) => b.textContent),
    };
  }));

  test('the tokens file beside the module names each token; labels name their fields; descriptions are hints', async () => {
    const tokens = await controls(page);
    assert.deepEqual(tokens.map((t) => [t.token, t.label]),
                     [[364, 'volts_gate (364)'], [566, 'generator (566)'], [752, 'volts (752) V'], [762, 'amps (762) A']]);
    for (const t of tokens) {
      assert.ok(t.labels, `${t.token}: the label is tied to its field and slider`);
      assert.deepEqual(t.buttons, ['NaN', '+inf', '-inf', '-0']);
    }
    // The tokens file's ranges and steps (566 and 364 move by 1), else a
    // power of ten for 100 to 1000 steps.
    assert.deepEqual(tokens.find((t) => t.token === 752).slider, ['0', '40', '0.1']);
    assert.deepEqual(tokens.find((t) => t.token === 762).slider, ['-20', '60', '0.1']);
    assert.deepEqual(tokens.find((t) => t.token === 566).slider, ['0', '1', '1']);
    assert.equal(tokens.find((t) => t.token === 752).hint, 'Bus voltage: the volts needle of the volts-amperes meter');
    // As assistive technology reads them: the field and the slider by the label's text.
    assert.equal(await page.getByRole('textbox', { name: 'volts (752) V', exact: true }).count(), 1);
    assert.equal(await page.getByRole('slider', { name: 'volts (752) V', exact: true }).count(), 1);
    assert.equal(await page.getByLabel('generator (566)', { exact: true }).first().getAttribute('aria-describedby'),
                 'hint-566');
  });

  test('a slider moves the needle in whole steps of its token', async () => {
    await setToken(page, 566, 1);
    const slider = page.locator('.control[data-token="752"] .slider');
    const box = await slider.boundingBox();
    // A click at an uneven place along the slider: the value is still a
    // multiple of 0.1, never 14.83783783783784.
    await change(page, 'click the slider of 752 at 37%',
                 () => page.mouse.click(box.x + box.width * 0.37, box.y + box.height / 2));
    const value = await page.locator('.control[data-token="752"] .number').inputValue();
    assert.match(value, /^\d+(\.\d)?$/, `752 reads ${value}`);
    assert.ok(Number(value) > 5 && Number(value) < 30, `752 reads ${value}`);
    assert.equal(await result(page, 'QV_VornVA.gau', 2), value);
    await change(page, 'move the slider of 752 to 30', () => slider.fill('30'));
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

  test('zoom: 2x and 4x show each pixel as a square of 2 and 4 screen pixels, unblurred', async (t) => {
    await setToken(page, 566, 1);
    await setToken(page, 752, 27);
    const canvas = await canvasPixels(page);
    t.after(() => page.selectOption('#zoom', '1x'));
    for (const z of [4, 2]) {
      step(`zoom ${z}x`);
      await page.selectOption('#zoom', `${z}x`);
      assert.equal(await page.locator('#picture').getAttribute('data-zoom'), String(z));
      const box = await page.locator('#picture').boundingBox();
      assert.deepEqual([box.width, box.height], [256 * z, 256 * z]);
      // Each opaque pixel of the picture is a square of its own colour on
      // the screen: no smoothing blends it with its neighbours. The canvas
      // lies on whole screen pixels (its box, rounded); the picture's top
      // left corner, 512 screen pixels each way, fits in the window.
      const n = 512 / z;
      const clip = { x: Math.round(box.x), y: Math.round(box.y), width: n * z, height: n * z };
      const shot = PNG.sync.read(await page.screenshot({ clip }));
      let squares = 0;
      let wrong = null;
      for (let y = 0; y < n && !wrong; y += 3)
        for (let x = 0; x < n && !wrong; x += 3) {
          const i = 4 * (y * 256 + x);
          if (canvas.data[i + 3] !== 255) continue;
          squares++;
          for (let dy = 0; dy < z; dy++)
            for (let dx = 0; dx < z; dx++) {
              const j = 4 * ((y * z + dy) * shot.width + x * z + dx);
              for (let k = 0; k < 3; k++)
                if (Math.abs(shot.data[j + k] - canvas.data[i + k]) > 1 && !wrong)
                  wrong = `picture pixel (${x}, ${y}) is ${[...canvas.data.slice(i, i + 3)]}, ` +
                          `screen (${x * z + dx}, ${y * z + dy}) ${[...shot.data.slice(j, j + 3)]}`;
            }
        }
      assert.equal(wrong, null, `${z}x`);
      assert.ok(squares > 1000, `${z}x: ${squares} opaque pixels checked`);
    }
    // The tooltip finds the gauge under the pointer at 2x too.
    await restAt(page, 120, 130);
    assert.equal(await tooltipText(page), 'Volts-Amperes Meter');
    await page.selectOption('#zoom', '1x');
    assert.equal((await page.locator('#picture').boundingBox()).width, 256);
  });

  test('a fresh page loads without an error, its icon included', async () => {
    const fresh = await open(browser, server.url);
    await polled(fresh, 3);
    step('fetch the icon');
    const icon = await fresh.evaluate(async () => {
      const href = document.querySelector('link[rel="icon"]').href;
      const answers = await Promise.all([href, '/favicon.ico'].map((u) => fetch(u)));
      return answers.map((a) => [a.status, a.headers.get('Content-Type')]);
    });
    assert.deepEqual(icon, [[200, 'image/svg+xml'], [200, 'image/svg+xml']]);
    assert.deepEqual(fresh.problems, []);
    await fresh.close();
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

  // No tokens file beside this module: tokens by number, a needle's source
  // gets a slider over its table, a module variable none.
  step('the controls without a tokens file');
  const tokens = await page.locator('.control').evaluateAll((rows) => rows.map((r) => [
    r.querySelector('label').textContent,
    r.querySelector('.slider') ? [r.querySelector('.slider').min, r.querySelector('.slider').max, r.querySelector('.slider').step] : null,
    r.querySelector('.hint'),
  ]));
  assert.deepEqual(tokens, [['364', null, null], ['566', null, null], ['752', ['0', '40', '0.1'], null],
                            ['762', ['-20', '60', '0.1'], null]]);
  await browser.close();
  await server.stop();
});
