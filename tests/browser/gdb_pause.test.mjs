// serve --gdb: while gdb-multiarch holds the gauges at a breakpoint the
// page goes on answering and says it is paused; once gdb lets them run,
// the page says so too.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import net from 'node:net';
import path from 'node:path';
import { DIST_DIR, NO_LIBS, WAIT, launch, open, serve, step, test } from './support.mjs';

// A port nothing listens on now.
function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.on('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

test('serve --gdb: the page says it is paused while gdb holds the gauges', async () => {
  const port = await freePort();
  // gdb retries its connection until serve listens; it stops at the amps
  // needle's callback in the first cycle, lets it run, and holds the
  // second, then waits for more on its input.
  step('start gdb-multiarch');
  const gdb = spawn('gdb-multiarch', ['-q', '-nx', '-ex', 'set breakpoint pending on',
                                      '-ex', `target remote 127.0.0.1:${port}`,
                                      '-ex', 'break (anonymous namespace)::AmpsNeedleCallback',
                                      '-ex', 'continue', '-ex', 'continue'],
                    { stdio: ['pipe', 'pipe', 'pipe'] });
  let said = '';
  gdb.stdout.on('data', (d) => { said += d; });
  gdb.stderr.on('data', (d) => { said += d; });
  try {
    const server = await serve([path.join(DIST_DIR, 'QV_VornVA.gau'), '--library-dir', NO_LIBS,
                                '--gdb', String(port)]);
    const browser = await launch();
    const page = await open(browser, server.url);
    const status = page.locator('#status');

    step('the page while gdb holds the gauges');
    await page.waitForFunction(() => document.getElementById('status').dataset.paused === 'true');
    assert.match(await status.textContent(), /^paused: gdb holds the gauges/);
    assert.match(said, /Breakpoint 1, [^\n]*AmpsNeedleCallback[\s\S]*Breakpoint 1, [^\n]*AmpsNeedleCallback/);

    step('gdb lets the gauges run');
    gdb.stdin.write('delete\ncontinue\n');
    await page.waitForFunction(() => document.getElementById('status').dataset.paused === 'false');
    assert.doesNotMatch(await status.textContent(), /paused/);
    assert.deepEqual(page.problems, []);

    step('serve ends: gdb is told');
    assert.equal(await server.stop(), 0);
    const deadline = Date.now() + WAIT;
    while (!/exited normally/.test(said) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    assert.match(said, /\[Inferior 1 \(Remote target\) exited normally\]/);
  } catch (e) {
    e.message += `\n  gdb said: ${said}`;
    throw e;
  } finally {
    gdb.stdin.end();
    gdb.kill('SIGKILL');
  }
});
