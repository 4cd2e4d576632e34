// A recorded flight played live on the page (`serve --timeline --actions`):
// it plays from the start; Pause holds it; the slider seeks, and the picture
// is then `run --set` of the timeline's values there; at 4x it plays to the
// end, running the actions on the way.
import { describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  DIST_DIR, NO_LIBS, canvasPixels, differences, launch, open, panelhostPng, polled, scratch, serve, step, test,
} from './support.mjs';

const EXAMPLE = path.join(DIST_DIR, 'examples', 'ExampleControls.gau');

async function lamp(page, text) {
  step(`wait for the lamp to show ${text}`);
  await page.waitForFunction((want) => {
    const cell = document.querySelector('table[data-gauge="ExampleControls.gau"] tr[data-element="2"] .result');
    return cell?.textContent === want;
  }, text);
}

async function position(page) {
  return Number(await page.evaluate(() => document.getElementById('player').dataset.position));
}

// Until the picture shows what the state does.
async function settled(page) {
  await polled(page, 2);
  await page.waitForFunction(() => Number(document.getElementById('picture').dataset.frame) > 0 &&
                                   Number(document.getElementById('picture').dataset.applied) >=
                                   Number(document.body.dataset.listed));
}

describe('the flight player', () => {
  test('play, pause, seek with the slider and play to the end at 4x', async () => {
    const dir = scratch('flight');
    fs.writeFileSync(path.join(dir, 'flight.csv'), 'time,switch\n0,0\n1,1\n2,0\n3,1\n');
    fs.writeFileSync(path.join(dir, 'flight.actions'), '2.5 fail 17\n');
    const browser = await launch();
    const server = await serve([EXAMPLE, '--library-dir', NO_LIBS, '--timeline', path.join(dir, 'flight.csv'),
                                '--actions', path.join(dir, 'flight.actions')]);
    const page = await open(browser, server.url);
    assert.equal(await page.locator('#flight').isVisible(), true);

    step('it plays from the start');
    await page.waitForFunction(() => Number(document.getElementById('player').dataset.position) > 0.1);
    step('pause');
    await page.click('#play');
    await page.waitForSelector('#player[data-playing="false"]');
    const held = await position(page);
    await polled(page, 5);
    assert.equal(await position(page), held);

    step('seek to 1.5 s');
    await page.locator('#play-position').fill('1.5');
    await page.waitForSelector('#player[data-position="1.5"]');
    await lamp(page, '1');
    await settled(page);
    let d = differences(await canvasPixels(page), panelhostPng('run', [EXAMPLE, '--library-dir', NO_LIBS, '--set', '901=1']));
    assert.equal(d.count, 0, d.first);

    step('seek to 2.2 s');
    await page.locator('#play-position').fill('2.2');
    await page.waitForSelector('#player[data-position="2.2"]');
    await lamp(page, '0');
    await settled(page);
    d = differences(await canvasPixels(page), panelhostPng('run', [EXAMPLE, '--library-dir', NO_LIBS, '--set', '901=0']));
    assert.equal(d.count, 0, d.first);
    assert.equal(await page.locator('.failure[data-key="17"]').getAttribute('data-on'), 'false');

    step('play to the end at 4x');
    await page.selectOption('#play-speed', '4');
    await page.click('#play');
    await page.waitForSelector('#player[data-playing="false"][data-position="3"]');
    await lamp(page, '1');
    // The action at 2.5 s ran on the way.
    await page.waitForSelector('.failure[data-key="17"][data-on="true"]');
    assert.deepEqual(page.problems, []);
  });
});
