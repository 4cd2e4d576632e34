// A module rebuilt on disk is picked up without a restart, once the file has
// stopped changing (polled, or followed with --watch, where a broken rebuild
// shows its error and the next good one clears it); a gauge that faults
// shows its message and the page goes on.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  DIST_DIR, FIXTURE_DIR, NO_LIBS, canvasPixels, differences, launch, open, panelhostPng, polled, result, scratch,
  serve, setToken, step, test,
} from './support.mjs';

test('a module replaced on disk is picked up', async () => {
  const dir = scratch('reload');
  const live = path.join(dir, 'Live.gau');
  fs.copyFileSync(path.join(DIST_DIR, 'QV_VornGenerWng.gau'), live);
  const browser = await launch();
  const server = await serve([live, '--library-dir', NO_LIBS]);
  const page = await open(browser, server.url);
  assert.equal((await canvasPixels(page)).width, 128);

  // A rebuild writes the new module in pieces: half, a pause shorter than
  // the rest the engine waits for, then the rest. Only the whole is loaded.
  step('write the gear module over it in two halves');
  const gear = fs.readFileSync(path.join(DIST_DIR, 'QV_Vorn_GearCtrls.gau'));
  const fd = fs.openSync(live, 'w');
  fs.writeSync(fd, gear, 0, gear.length >> 1);
  await new Promise((r) => setTimeout(r, 300));
  fs.writeSync(fd, gear, gear.length >> 1);
  fs.closeSync(fd);

  step('wait for the reload');
  await page.waitForFunction(() => document.getElementById('status').dataset.reloads === '1');
  await setToken(page, 333, 15001);
  const d = differences(await canvasPixels(page),
                        panelhostPng('run', [live, '--library-dir', NO_LIBS, '--set', '333=15001']));
  assert.equal(d.count, 0, d.first);
  assert.equal(await page.locator('table tr[data-element]').count(), 5, 'the gear gauge has five elements');
  assert.match(await page.locator('#status').textContent(), /reloaded 1x/);
  await browser.close();
  await server.stop();
});

test('serve --watch follows a module renamed over, broken, then fixed', async () => {
  const dir = scratch('watch');
  const live = path.join(dir, 'Live.gau');
  const generator = fs.readFileSync(path.join(DIST_DIR, 'QV_VornGenerWng.gau'));
  const gear = fs.readFileSync(path.join(DIST_DIR, 'QV_Vorn_GearCtrls.gau'));
  fs.writeFileSync(live, generator);
  // As a linker writes it: a new file beside it, renamed over it.
  const rebuild = (bytes) => {
    fs.writeFileSync(`${live}.tmp`, bytes);
    fs.renameSync(`${live}.tmp`, live);
  };
  const browser = await launch();
  const server = await serve([live, '--library-dir', NO_LIBS, '--watch']);
  const page = await open(browser, server.url);
  const status = page.locator('#status');
  await setToken(page, 566, 1);

  step('rebuild as the gear module');
  rebuild(gear);
  await page.waitForFunction(() => document.getElementById('status').dataset.reloads === '1');
  assert.equal(await page.locator('table tr[data-element]').count(), 5, 'the gear gauge has five elements');
  await setToken(page, 333, 15001);

  step('a broken rebuild');
  rebuild(Buffer.from('MZ and nothing else'));
  await page.waitForFunction(() => /reload failed/.test(document.getElementById('status').textContent));
  assert.equal(await status.getAttribute('class'), 'error');
  assert.equal(await page.locator('table tr[data-element]').count(), 5, 'the gear gauge still runs');

  step('a fixed rebuild');
  rebuild(generator);
  await page.waitForFunction(() => document.getElementById('status').dataset.reloads === '2');
  await page.waitForFunction(() => !/reload failed/.test(document.getElementById('status').textContent));
  assert.equal(await status.getAttribute('class'), '');
  // The generator warning lamp as the token value set before the rebuilds leaves it.
  await polled(page, 2);
  const d = differences(await canvasPixels(page), panelhostPng('run', [live, '--library-dir', NO_LIBS, '--set', '566=1']));
  assert.equal(d.count, 0, `the token value is kept: ${d.first}`);
  await browser.close();
  await server.stop();
});

test('a faulting gauge shows its fault and the others keep working', async () => {
  const dir = scratch('fault');
  fs.copyFileSync(path.join(FIXTURE_DIR, 'faulty_loop.gau'), path.join(dir, 'faulty_loop.gau'));
  fs.writeFileSync(path.join(dir, 'fault.cfg'), '[Window00]\nsize_mm=300,140\n' +
    'gauge00=faulty_loop!faulty_loop, 0, 0\ngauge01=QV_VornGenerWng!QV_VornGenerWng, 150, 0\n');
  const browser = await launch();
  const server = await serve([path.join(dir, 'fault.cfg'), '--module-dir', DIST_DIR, '--library-dir', NO_LIBS]);
  const page = await open(browser, server.url);
  const fault = page.locator('#faults li');
  step('wait for the fault');
  await fault.first().waitFor();
  assert.match(await fault.first().textContent(), /gauge00 \(faulty_loop\.gau\): .*instruction budget exceeded/);
  await setToken(page, 566, 1);
  assert.equal(await result(page, 'gauge01', 1), '0');
  await setToken(page, 566, 0);
  assert.equal(await result(page, 'gauge01', 1), '1');
  assert.equal(await fault.count(), 1, 'the loop is tried again after the change and faults again');
  await browser.close();
  await server.stop();
});
