// The gear lamps served alone: which lamp of a window shows at 15001, 14999,
// exactly 15000 and NaN; the canvas is `run --png` each time.
import { after, describe } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import {
  DIST_DIR, NO_LIBS, before, canvasPixels, differences, flags, launch, open, panelhostPng, pixel, pressButton, serve,
  setToken, test,
} from './support.mjs';

const GEAR = path.join(DIST_DIR, 'QV_Vorn_GearCtrls.gau');
const LABEL = 'QV_Vorn_GearCtrls.gau';
// Element 2 is the left red lamp, element 4 the left green one; the centres
// of their discs in the frame.
const RED = { element: 2, at: [43, 81], colour: [238, 56, 0, 255] };
const GREEN = { element: 4, at: [45, 116], colour: [105, 221, 1, 255] };

describe('gear lamps', () => {
  let browser, server, page;
  before(async () => {
    browser = await launch();
    server = await serve([GEAR, '--library-dir', NO_LIBS]);
    page = await open(browser, server.url);
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  const shows = async (value, want) => {
    const canvas = await canvasPixels(page);
    const d = differences(canvas, panelhostPng('run', [GEAR, '--library-dir', NO_LIBS, '--set', `333=${value}`]));
    assert.equal(d.count, 0, `333=${value}: ${d.first}`);
    for (const lamp of [RED, GREEN]) {
      const lit = want === lamp;
      assert.equal((await flags(page, LABEL, lamp.element)).includes('hidden'), !lit, `333=${value}`);
      assert.equal(JSON.stringify(pixel(canvas, ...lamp.at)) === JSON.stringify(lamp.colour), lit, `333=${value}`);
    }
  };

  test('green above 15000, red below', async () => {
    await setToken(page, 333, 15001);
    await shows(15001, GREEN);
    await setToken(page, 333, 14999);
    await shows(14999, RED);
  });

  test('neither lamp at exactly 15000 or at NaN', async () => {
    await setToken(page, 333, 15000);
    await shows(15000, null);
    await setToken(page, 333, 0);
    await pressButton(page, 333, 'NaN');
    await shows('nan', null);
    await pressButton(page, 333, '+inf');
    await shows('inf', GREEN);
  });
});
