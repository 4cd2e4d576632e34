// The example gauge served alone, shown at twice its size: a click on the
// switch lights the lamp (the canvas is then `run --set 901=1 --png`), the
// cursor and the tooltip follow the areas under the pointer, the wheel
// turns the knob and the needle with it, a failure checkbox freezes the
// needle; a click handler's fault is shown under the picture.
import { after, describe } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import {
  DIST_DIR, FIXTURE_DIR, NO_LIBS, before, canvasPixels, differences, launch, open, panelhostPng, restAt, screenAt, serve,
  step, test, tooltipText,
} from './support.mjs';

const EXAMPLE = path.join(DIST_DIR, 'examples', 'ExampleControls.gau');
const LABEL = 'ExampleControls.gau';
const SWITCH = [40, 54];   // picture pixels: the switch's click area
const KNOB = [136, 134];   // the knob's
const LAMP = 2, KNOB_ELEMENT = 3, NEEDLE = 4;

// Waits until the element list shows `text` as the element's result.
async function shows(page, element, text) {
  step(`wait for element ${element} to show ${text}`);
  await page.waitForFunction(([label, e, want]) => {
    const cell = document.querySelector(`table[data-gauge="${label}"] tr[data-element="${e}"] .result`);
    return cell?.textContent === want;
  }, [LABEL, element, text]);
}

describe('example controls', () => {
  let browser, server, page;
  before(async () => {
    browser = await launch();
    // tokens.toml and events.toml lie beside the module: the switch's
    // event toggles token 901.
    server = await serve([EXAMPLE, '--library-dir', NO_LIBS]);
    page = await open(browser, server.url);
    step('zoom 2x');
    await page.selectOption('#zoom', '2');
    await page.waitForFunction(() => document.getElementById('picture').dataset.zoom === '2');
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test('a click on the switch lights the lamp', async () => {
    await shows(page, LAMP, '0');
    step('click the switch');
    await page.mouse.click(...await screenAt(page, SWITCH));
    await shows(page, LAMP, '1');
    // The line under the picture: the latest action, in the gauge's own
    // pixels (the zoom taken out).
    step('read the line under the picture');
    await page.waitForFunction(() => document.getElementById('pointer-status').textContent ===
                                     'ExampleControls.gau: no area takes left_release at 40,54');
    // The picture is panelhost's own with the switch on.
    await page.waitForFunction(() => Number(document.getElementById('picture').dataset.applied) >=
                                     Number(document.body.dataset.pointerSent));
    const d = differences(await canvasPixels(page), panelhostPng('run', [EXAMPLE, '--library-dir', NO_LIBS, '--set', '901=1']));
    assert.equal(d.count, 0, d.first);
    step('click it again');
    await page.mouse.click(...await screenAt(page, SWITCH));
    await shows(page, LAMP, '0');
  });

  test('the cursor and the tooltip follow the area under the pointer', async () => {
    const cursorAt = async (at) => {
      step(`move to ${at}`);
      await page.mouse.move(...await screenAt(page, at));
      return page.evaluate(() => [document.getElementById('picture').dataset.cursor,
                                  getComputedStyle(document.getElementById('picture')).cursor]);
    };
    assert.deepEqual(await cursorAt(SWITCH), ['hand', 'pointer']);
    assert.deepEqual(await cursorAt(KNOB), ['grab', 'grab']);
    assert.deepEqual(await cursorAt([5, 5]), ['arrow', 'default']);
    // The whole-gauge area carries the gauge's tooltip.
    await restAt(page, 100, 20);
    assert.match(await tooltipText(page), /^Example controls: click the switch/);
  });

  test('the wheel turns the knob, and a failure checkbox freezes the needle', async () => {
    step('turn the knob three notches up');
    await page.mouse.move(...await screenAt(page, KNOB));
    for (let i = 0; i < 3; i++) await page.mouse.wheel(0, -100);
    await shows(page, KNOB_ELEMENT, '3');
    await shows(page, NEEDLE, '3');

    step('fail key 17');
    const key17 = page.locator('.failure[data-key="17"]');
    assert.match(await key17.textContent(), /element 4: freeze/);
    await key17.locator('input').check();
    await page.waitForSelector('.failure[data-key="17"][data-on="true"]');
    step('turn the knob two notches up');
    await page.mouse.move(...await screenAt(page, KNOB));
    for (let i = 0; i < 2; i++) await page.mouse.wheel(0, -100);
    await shows(page, KNOB_ELEMENT, '5');
    await shows(page, NEEDLE, '3');   // frozen

    step('repair key 17');
    await key17.locator('input').uncheck();
    await page.waitForSelector('.failure[data-key="17"][data-on="false"]');
    await shows(page, NEEDLE, '5');
    assert.deepEqual(page.problems, []);
  });
});

describe('a faulting click handler', () => {
  test('its fault is shown under the picture, and the page goes on', async () => {
    const browser = await launch();
    const server = await serve([path.join(FIXTURE_DIR, 'hostile_click_fault.gau'), '--library-dir', NO_LIBS]);
    const page = await open(browser, server.url);
    step('click its area');
    await page.mouse.click(...await screenAt(page, [6, 6]));
    await page.waitForFunction(() => document.getElementById('pointer-status').className === 'error');
    assert.match(await page.locator('#pointer-status').textContent(), /click handler of area 1: write to unmapped memory/);
    const polls = Number(await page.evaluate(() => document.body.dataset.polls));
    await page.waitForFunction((n) => Number(document.body.dataset.polls) > n + 2, polls);
  });
});
