// The error bridge: four levels, the message forms, the window label, and no
// loop when the log command itself is refused.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fakePage, withPage, recordingApi } from './fake-window.mjs';

const tick = () => new Promise((r) => setImmediate(r));

test('the four levels and their message forms', async () => {
  const { calls, api } = recordingApi({ label: 'box' });
  const page = fakePage({ api });
  await withPage(page, ['errlog.js'], async () => {
    const boom = new TypeError('bad thing');
    boom.stack = 'TypeError: bad thing\n    at box.js:3:9';
    page.fire('error', { target: page.window, message: 'Uncaught TypeError: bad thing', filename: 'qvx://localhost/box.js', lineno: 3, colno: 9, error: boom });
    page.fire('unhandledrejection', { reason: { code: 7, why: 'nope' } });
    console.error('read failed', new Error('x'));
    console.warn('slow', 42);
    console.log('not forwarded');
    await tick();
  });
  const rows = calls.map((c) => [c.name, c.args.level, c.args.window, c.args.msg]);
  assert.equal(rows.length, 4);
  for (const r of rows) assert.equal(r[0], 'log_js');
  for (const r of rows) assert.equal(r[2], 'box');
  assert.deepEqual(rows.map((r) => r[1]), ['error', 'rejection', 'console', 'warn']);
  assert.equal(rows[0][3], 'Uncaught TypeError: bad thing qvx://localhost/box.js:3:9 TypeError: bad thing\nTypeError: bad thing\n    at box.js:3:9');
  assert.equal(rows[1][3], '{"code":7,"why":"nope"}');
  assert.match(rows[2][3], /^read failed Error: x\nError: x\n/);
  assert.equal(rows[3][3], 'slow 42');
  // Still shown in the page's own console.
  assert.deepEqual(page.shown.map(([k, a]) => [k, a[0]]), [['error', 'read failed'], ['warn', 'slow'], ['log', 'not forwarded']]);
});

test('parts that are not errors or strings', async () => {
  const { calls, api } = recordingApi();
  const page = fakePage({ api });
  const cyclic = {};
  cyclic.self = cyclic;
  await withPage(page, ['errlog.js'], async () => {
    console.warn(undefined, null, cyclic, 10n, ['a', 1]);
    const noStack = new RangeError('r');
    noStack.stack = undefined;
    console.error(noStack);
  });
  assert.equal(calls[0].args.msg, 'undefined null [object Object] 10 ["a",1]');
  assert.equal(calls[1].args.msg, 'RangeError: r\n');
});

test('the label is "unknown" when the page API cannot say', async () => {
  for (const api of [undefined, { get label() { throw new Error('gone'); }, invoke: () => Promise.resolve(null) }]) {
    const page = fakePage({ api });
    let sent = null;
    if (api) api.invoke = (n, a) => { sent = a; return Promise.resolve(null); };
    await withPage(page, ['errlog.js'], async () => {
      // Without a page API there is nowhere to send: nothing throws.
      assert.doesNotThrow(() => console.warn('w'));
    });
    if (api) assert.equal(sent.window, 'unknown');
  }
});

test('a refused log call is one call and nothing more', async () => {
  for (const answer of [() => Promise.reject('log_js not allowed'), () => { throw new Error('no bridge'); }]) {
    const { calls, api } = recordingApi({ answer });
    const page = fakePage({ api });
    const unhandled = [];
    const onUnhandled = (r) => unhandled.push(r);
    process.on('unhandledRejection', onUnhandled);
    await withPage(page, ['errlog.js'], async () => {
      page.fire('error', { target: page.window, message: 'boom', filename: 'f.js', lineno: 1, colno: 1, error: null });
      await tick();
      await tick();
    });
    process.off('unhandledRejection', onUnhandled);
    assert.equal(calls.length, 1);
    assert.deepEqual(unhandled, []);
    assert.equal(page.shown.length, 0, 'the bridge reports nothing of its own');
  }
});

test('a console call made while sending is not echoed back', async () => {
  let page;
  const { calls, api } = recordingApi({ answer: () => { page.window.console_in_api?.(); console.error('inside the bridge'); return Promise.resolve(null); } });
  page = fakePage({ api });
  await withPage(page, ['errlog.js'], async () => { console.warn('once'); });
  assert.equal(calls.length, 1);
  assert.equal(calls[0].args.msg, 'once');
});

test('a resource that fails to load is reported by name', async () => {
  const { calls, api } = recordingApi();
  const page = fakePage({ api });
  await withPage(page, ['errlog.js'], async () => {
    page.fire('error', { target: { tagName: 'SCRIPT', src: 'qvx://localhost/missing.js' } });
  });
  assert.equal(calls[0].args.level, 'error');
  assert.equal(calls[0].args.msg, 'failed to load qvx://localhost/missing.js');
});
