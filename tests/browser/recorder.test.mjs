// The page's recorder: a session on the example gauge recorded from the
// page (a token set, the switch clicked, a failure switched on, the knob
// turned, the token set back), downloaded through the page's links, and
// replayed by `panelhost replay` to the picture the page shows.
import { describe } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { PNG } from 'pngjs';
import {
  DIST_DIR, NO_LIBS, PANELHOST, WAIT, canvasPixels, differences, launch, open, scratch, screenAt, serve, setToken, step,
  test,
} from './support.mjs';

const EXAMPLE = path.join(DIST_DIR, 'examples', 'ExampleControls.gau');
const SWITCH = [40, 54];   // picture pixels: the switch's click area
const KNOB = [136, 134];

async function shows(page, element, text) {
  step(`wait for element ${element} to show ${text}`);
  await page.waitForFunction(([e, want]) => {
    const cell = document.querySelector(`table[data-gauge="ExampleControls.gau"] tr[data-element="${e}"] .result`);
    return cell?.textContent === want;
  }, [element, text]);
}

// Saves what a download link of the page gives.
async function download(page, link, file) {
  step(`download ${link}`);
  const [saved] = await Promise.all([page.waitForEvent('download'), page.click(link)]);
  await saved.saveAs(file);
  return fs.readFileSync(file, 'utf8');
}

// The time of a timeline's last row, to the millisecond below it.
function lastRowTime(csv) {
  const rows = csv.split('\n').filter((l) => l.trim() !== '' && !l.startsWith('#'));
  const t = Number(rows[rows.length - 1].split(',')[0]);
  return (Math.floor(t * 1000) / 1000).toFixed(3);
}

describe('the page recorder', () => {
  test('a recorded session replays to the picture the page shows', async () => {
    const browser = await launch();
    const server = await serve([EXAMPLE, '--library-dir', NO_LIBS]);
    const page = await open(browser, server.url);

    step('start recording');
    await page.click('#record-start');
    await page.waitForSelector('#recorder[data-on="true"]');
    await setToken(page, 901, 1);
    await shows(page, 2, '1');   // the lamp
    step('click the switch');
    await page.mouse.click(...await screenAt(page, SWITCH));
    await shows(page, 2, '0');
    step('fail key 17');
    await page.locator('.failure[data-key="17"] input').check();
    await page.waitForSelector('.failure[data-key="17"][data-on="true"]');
    step('turn the knob two notches up');
    await page.mouse.move(...await screenAt(page, KNOB));
    for (let i = 0; i < 2; i++) await page.mouse.wheel(0, -100);
    await shows(page, 3, '2');
    await shows(page, 4, '0');   // the needle, frozen
    // Back to the value the timeline gave it first, after the switch's
    // event changed it: the recording must set it again.
    await setToken(page, 901, 1);
    await shows(page, 2, '1');
    step('stop recording');
    await page.click('#record-stop');
    await page.waitForSelector('#recorder[data-on="false"][data-ready="1"]');

    const dir = scratch('recorded');
    const csv = await download(page, '#record-timeline', path.join(dir, 'session.csv'));
    const actions = await download(page, '#record-actions', path.join(dir, 'session.actions'));
    assert.match(actions, / fail 17\n/);
    assert.match(actions, / click 40 54 left_press @0\n/);
    assert.match(actions, / set 901=1\n/);

    step('replay the recording');
    const frames = path.join(dir, 'frames');
    const r = spawnSync(PANELHOST, ['replay', EXAMPLE, '--library-dir', NO_LIBS, '--timeline', path.join(dir, 'session.csv'),
                                    '--actions', path.join(dir, 'session.actions'), '--frames', frames,
                                    '--at', lastRowTime(csv)], { encoding: 'utf8', timeout: 2 * WAIT });
    assert.equal(r.status, 0, r.stderr);
    assert.doesNotMatch(r.stderr, /did not run/);   // every action lies within the flight
    const [file] = fs.readdirSync(frames);
    const png = PNG.sync.read(fs.readFileSync(path.join(frames, file)));
    const d = differences(await canvasPixels(page), { width: png.width, height: png.height, data: new Uint8Array(png.data) });
    assert.equal(d.count, 0, d.first);
    assert.deepEqual(page.problems, []);
  });
});
