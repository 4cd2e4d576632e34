// The trace pane of the served page, on the shipped panel: Pause holds the
// lines while the gauges run on, the category boxes choose the lines shown,
// and pointing at a line that names an element, or at the slider of the
// token an element shows, outlines that element's gauge on the picture
// (where panel.cfg places it) and lights the element's row.
import { after, describe } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { DIST_DIR, NO_LIBS, SOURCE_DIR, before, launch, open, polled, serve, step, test } from './support.mjs';

const PANEL = path.join(SOURCE_DIR, 'aircraft', 'panel.cfg');
const where = ['--module-dir', DIST_DIR, '--library-dir', NO_LIBS];
// The gauges' top-left corners in aircraft/panel.cfg.
const PLACED = { gauge00: [12, 12], gauge01: [284, 50], gauge02: [480, 76] };

// The pane as the page shows it: each line's text and category.
const lines = (page) => page.$$eval('#trace .line', (rows) => rows.map((r) => ({
  text: r.textContent, category: r.dataset.category ?? null,
})));
const updates = (page) => page.$eval('#trace', (t) => Number(t.dataset.updates ?? 0));

// The outlines on the picture: gauge label -> [x, y] in picture pixels
// (measured against the canvas, at its zoom), and the lit element rows.
async function outlines(page) {
  return page.evaluate(() => {
    const picture = document.getElementById('picture');
    const canvas = picture.getBoundingClientRect();
    const scale = canvas.width / picture.width;
    const out = {};
    for (const box of document.querySelectorAll('#highlights .highlight')) {
      const r = box.getBoundingClientRect();
      out[box.dataset.gauge] = [Math.round((r.left - canvas.left) / scale), Math.round((r.top - canvas.top) / scale),
                                Math.round(r.width / scale), Math.round(r.height / scale)];
    }
    const lit = [...document.querySelectorAll('#elements tr.lit')].map(
      (tr) => `${tr.closest('table').dataset.gauge}:${tr.dataset.element}`);
    return { boxes: out, lit };
  });
}

describe('the trace pane', () => {
  let browser, server, page;
  before(async () => {
    browser = await launch();
    server = await serve([PANEL, ...where]);
    page = await open(browser, server.url);
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test('Pause holds the lines while the gauges run on; Resume follows them again', async () => {
    step('the pane follows the trace while not paused');
    const first = await updates(page);
    await polled(page, 3);
    assert.ok(await updates(page) > first, 'the pane did not follow the trace');

    step('pause');
    await page.click('#trace-pause');
    assert.equal(await page.getAttribute('#trace-pause', 'aria-pressed'), 'true');
    const held = await lines(page);
    const heldUpdates = await updates(page);
    assert.ok(held.length > 0);
    await polled(page, 5);
    assert.deepEqual(await lines(page), held);
    assert.equal(await updates(page), heldUpdates);

    step('resume');
    await page.click('#trace-pause');
    assert.equal(await page.getAttribute('#trace-pause', 'aria-pressed'), 'false');
    await polled(page, 2);
    assert.notDeepEqual(await lines(page), held);
  });

  test('the category boxes choose the lines shown, paused or not', async () => {
    await page.click('#trace-pause');
    try {
      const all = await lines(page);
      const life = all.filter((l) => l.category === 'life');
      assert.ok(life.length > 0, 'no life line in the pane');
      for (const l of all) assert.equal(l.category, JSON.parse(l.text).category);

      step('leave out life');
      await page.uncheck('#trace-filter input[value="life"]');
      assert.deepEqual(await lines(page), all.filter((l) => l.category !== 'life'));

      step('life alone');
      await page.check('#trace-filter input[value="life"]');
      for (const c of ['system', 'panel', 'watch', 'fault', 'error', 'input']) await page.uncheck(`#trace-filter input[value="${c}"]`);
      assert.deepEqual(await lines(page), life);

      step('every category again');
      for (const c of ['system', 'panel', 'watch', 'fault', 'error', 'input']) await page.check(`#trace-filter input[value="${c}"]`);
      assert.deepEqual(await lines(page), all);
    } finally {
      await page.click('#trace-pause');
    }
  });

  test('a line naming an element outlines its gauge and lights its row', async () => {
    await page.click('#trace-pause');
    try {
      // The gear gauge (the window's second instance) names its elements
      // in its callbacks.
      const line = page.locator('#trace .line[data-instance="1"][data-element]').last();
      const element = await line.getAttribute('data-element');
      step(`point at the trace line of gauge01's element ${element}`);
      await line.hover();
      const shown = await outlines(page);
      assert.deepEqual(Object.keys(shown.boxes), ['gauge01']);
      assert.deepEqual(shown.boxes.gauge01.slice(0, 2), PLACED.gauge01);
      assert.deepEqual(shown.lit, [`gauge01:${element}`]);

      step('point away');
      await page.mouse.move(1, 1);
      assert.deepEqual(await outlines(page), { boxes: {}, lit: [] });
    } finally {
      await page.click('#trace-pause');
    }
  });

  test("a token's slider outlines the gauges of the elements it drives, at any zoom", async () => {
    // 752 drives the volts needle (the meter's element 2); 333 the left gear
    // lamps (elements 2 and 4 of the gear gauge).
    for (const zoom of ['1', '2']) {
      await page.selectOption('#zoom', zoom);
      step(`point at token 752's slider at zoom ${zoom}`);
      await page.hover('.control[data-token="752"] .slider');
      let shown = await outlines(page);
      assert.deepEqual(Object.keys(shown.boxes), ['gauge00']);
      assert.deepEqual(shown.boxes.gauge00, [...PLACED.gauge00, 256, 256]);
      assert.deepEqual(shown.lit, ['gauge00:2']);

      step(`point at token 333's slider at zoom ${zoom}`);
      await page.hover('.control[data-token="333"] .slider');
      shown = await outlines(page);
      assert.deepEqual(Object.keys(shown.boxes), ['gauge01']);
      assert.deepEqual(shown.boxes.gauge01.slice(0, 2), PLACED.gauge01);
      assert.deepEqual(shown.lit, ['gauge01:2', 'gauge01:4']);

      await page.mouse.move(1, 1);
      assert.deepEqual(await outlines(page), { boxes: {}, lit: [] });
    }
    await page.selectOption('#zoom', '1');
  });
});
