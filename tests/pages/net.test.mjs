// httpFetch's two paths: the shell's native fetch, and the webview's own
// fetch when the shell offers none.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fakePage, withPage } from './fake-window.mjs';

const URL_ = 'https://api.example/api/tessivane/status';

test('with the native fetch: a [net] warning, then its result for the same arguments', async () => {
  const seen = [];
  const answer = { status: 200 };
  const api = { label: 'puck', invoke: () => Promise.resolve(null), fetch: (...a) => { seen.push(a); return Promise.resolve(answer); } };
  const page = fakePage({ api });
  page.window.fetch = () => assert.fail('the webview fetch must not be used');
  await withPage(page, ['net.js'], async ({ 'net.js': net }) => {
    const init = { method: 'POST', body: '{}' };
    assert.equal(await net.httpFetch(URL_, init), answer);
    assert.deepEqual(seen, [[URL_, init]]);
  });
  const warns = page.shown.filter(([k]) => k === 'warn').map(([, a]) => a.join(' '));
  assert.match(warns[0], /^\[net\] page API keys: label, invoke, fetch; fetch is a function$/);
  assert.equal(warns[1], `[net] via the native HTTP fetch -> ${URL_}`);
  assert.equal(page.shown.filter(([k]) => k === 'error').length, 0);
});

test('without the native fetch: a console error naming the page API, then the webview fetch', async () => {
  for (const api of [{ label: 'box', invoke: () => {} }, undefined]) {
    const seen = [];
    const page = fakePage({ api });
    page.window.fetch = (...a) => { seen.push(a); return Promise.resolve('webview'); };
    await withPage(page, ['net.js'], async ({ 'net.js': net }) => {
      assert.equal(await net.httpFetch(URL_, { method: 'GET' }), 'webview');
    });
    assert.deepEqual(seen, [[URL_, { method: 'GET' }]]);
    const lines = page.shown.map(([k, a]) => `${k} ${a.join(' ')}`);
    if (api) {
      assert.match(lines[0], /^warn \[net\] page API keys: label, invoke; fetch is not a function$/);
      assert.equal(lines[1], 'error [net] the shell offers no HTTP fetch; page API keys: label, invoke');
    } else {
      assert.equal(lines[0], 'warn [net] no page API here');
    }
    assert.equal(lines.at(-1), `warn [net] via webview fetch (CORS applies) -> ${URL_}`);
  }
});

test('a refusal of the native fetch comes back unchanged, with no retry', async () => {
  let count = 0;
  const refusal = new TypeError('http:fetch not allowed for this url');
  const api = { label: 'box', fetch: () => { count += 1; return Promise.reject(refusal); } };
  const page = fakePage({ api });
  await withPage(page, ['net.js'], async ({ 'net.js': net }) => {
    await assert.rejects(net.httpFetch('https://elsewhere.example/'), (e) => e === refusal);
  });
  assert.equal(count, 1);
});
