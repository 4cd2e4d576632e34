// The server itself, without a browser: where it listens, whom it answers,
// what it sends.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import path from 'node:path';
import { DIST_DIR, NO_LIBS, serve } from './support.mjs';

let server;
before(async () => { server = await serve([path.join(DIST_DIR, 'QV_VornGenerWng.gau'), '--library-dir', NO_LIBS]); });
after(async () => { await server?.stop(); });

function request(pathname, { host, method = 'GET', type, body } = {}) {
  const url = new URL(pathname, server.url);
  return new Promise((resolve, reject) => {
    const headers = { Host: host ?? url.host };
    if (type) headers['Content-Type'] = type;
    const req = http.request({ host: '127.0.0.1', port: url.port, path: url.pathname, method, headers }, (res) => {
      let data = '';
      res.on('data', (d) => { data += d; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: data }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

test('listens on 127.0.0.1 and answers only to its own name', async () => {
  assert.match(server.url, /^http:\/\/127\.0\.0\.1:\d+\/$/);
  const port = new URL(server.url).port;
  assert.equal((await request('/')).status, 200);
  assert.equal((await request('/', { host: `localhost:${port}` })).status, 200);
  for (const host of ['evil.example', `evil.example:${port}`, `127.0.0.1:${Number(port) + 1}`, '127.0.0.1'])
    assert.equal((await request('/api/state', { host })).status, 403, host);
});

test('the page loads nothing from elsewhere', async () => {
  const page = await request('/');
  assert.match(page.headers['content-security-policy'], /default-src 'self'/);
  assert.doesNotMatch(page.body, /https?:\/\//);
  for (const file of ['/app.js', '/style.css']) {
    const r = await request(file);
    assert.equal(r.status, 200);
    assert.doesNotMatch(r.body, /https?:\/\//, file);
  }
});

test('token changes: JSON only, values as --set takes them', async () => {
  const set = (body, type = 'application/json') => request('/api/set', { method: 'POST', type, body });
  assert.equal((await set('{"token":566,"value":"1"}', 'text/plain')).status, 400);
  assert.equal((await set('token=566&value=1', 'application/x-www-form-urlencoded')).status, 400);
  assert.equal((await set('{"token":566,"value":"one"}')).status, 400);
  assert.equal((await set('{"token":-1,"value":"1"}')).status, 400);
  const ok = await set('{"token":566,"value":"-0"}');
  assert.equal(ok.status, 200);
  assert.ok(JSON.parse(ok.body).request >= 1);
});
