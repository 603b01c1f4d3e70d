// The drag surfaces (drag.js) and the lock control (lock.js) over small
// stand-ins for the document, the window, page storage and the page API.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const SOURCE = process.env.TESSIVANE_SOURCE || join(import.meta.dirname, '..', '..');
const drag = await import(pathToFileURL(join(SOURCE, 'web', 'drag.js')));
const lock = await import(pathToFileURL(join(SOURCE, 'web', 'lock.js')));

// ---- stand-ins ------------------------------------------------------------------

// Elements with a tag, attributes and a parent; closest() understands the
// selector lists the modules use (tag names and [attribute]).
function el(tag, attrs = {}, parent = null) {
  const e = {
    tag, attrs, parent, listeners: {}, textContent: '', title: '',
    matches(sel) {
      return sel.split(',').map((s) => s.trim()).some((s) =>
        (s.startsWith('[') ? Object.hasOwn(this.attrs, s.slice(1, -1)) : s === this.tag));
    },
    closest(sel) {
      for (let n = this; n; n = n.parent) if (n.matches(sel)) return n;
      return null;
    },
    contains(other) {
      for (let n = other; n; n = n.parent) if (n === this) return true;
      return false;
    },
    addEventListener(type, fn) { (this.listeners[type] ||= []).push(fn); },
    fire(type, ev = {}) { for (const fn of this.listeners[type] || []) fn(ev); },
  };
  return e;
}

let invoked, answers, listeners, observers, stored, win, doc, consoleErrors;

function install({ ratio = 1, readyState = 'complete', storage = {}, storageBroken = false, controls = [] } = {}) {
  invoked = [];
  listeners = {};
  observers = [];
  consoleErrors = [];
  stored = { ...storage };
  const body = el('body');
  body.classList = {
    set: new Set(),
    toggle(c, on) { if (on) this.set.add(c); else this.set.delete(c); },
    contains(c) { return this.set.has(c); },
  };
  doc = el('#document');
  Object.assign(doc, { body, readyState, querySelectorAll: () => controls });
  win = el('window');
  win.devicePixelRatio = ratio;
  globalThis.document = doc;
  globalThis.window = win;
  globalThis.localStorage = {
    getItem(k) { if (storageBroken) throw new Error('denied'); return Object.hasOwn(stored, k) ? stored[k] : null; },
    setItem(k, v) { if (storageBroken) throw new Error('denied'); stored[k] = String(v); },
  };
  globalThis.MutationObserver = class {
    constructor(fn) { this.fn = fn; observers.push(this); }
    observe(target, opts) { this.target = target; this.opts = opts; }
  };
  globalThis.__QVX__ = {
    label: 'box',
    invoke(name, args) {
      invoked.push({ name, args });
      const a = answers[name];
      if (a && Object.hasOwn(a, 'error')) return Promise.reject(a.error);
      return Promise.resolve(a === undefined ? null : a);
    },
    listen(event, fn) { (listeners[event] ||= []).push(fn); return Promise.resolve(() => {}); },
  };
}

beforeEach(() => {
  answers = {};
  console.error = (...a) => consoleErrors.push(a.join(' '));
});

const settle = () => new Promise((r) => setTimeout(r, 0));
const sent = (name) => invoked.filter((c) => c.name === name).map((c) => c.args);
const control = (rect, laidOut = true) => Object.assign(el('button'), {
  offsetParent: laidOut ? {} : null, getBoundingClientRect: () => rect,
});

// ---- drag.js ----------------------------------------------------------------------

test('a left press on a surface begins a drag of this window; controls and other buttons do not', () => {
  install();
  const bar = el('div', { 'data-qvx-drag': '' });
  const title = el('span', { 'data-qvx-drag': '' }, bar);
  const inner = el('b', {}, title);
  const close = el('button', {}, bar);
  const glyph = el('span', {}, close);
  const exempt = el('div', { 'data-no-drag': '' }, bar);
  const outside = el('div');
  const cases = [
    [bar, 0, true], [title, 0, true], [inner, 0, true],
    [bar, 2, false], [bar, 1, false], [close, 0, false], [glyph, 0, false], [exempt, 0, false],
    [el('a', {}, bar), 0, false], [el('input', {}, bar), 0, false], [el('select', {}, bar), 0, false],
    [el('textarea', {}, bar), 0, false], [el('label', {}, bar), 0, false], [outside, 0, false],
  ];
  for (const [target, button, starts] of cases) {
    invoked = [];
    drag.onPress({ target, button });
    assert.deepEqual(sent('begin_manual_drag'), starts ? [{ label: 'box' }] : [], `${target.tag} button ${button}`);
  }
  // A press without a target element or without the page API is ignored.
  drag.onPress({ target: null, button: 0 });
  delete globalThis.__QVX__;
  assert.doesNotThrow(() => drag.onPress({ target: bar, button: 0 }));
});

// ---- lock.js ----------------------------------------------------------------------

test('a stored lock is handed back at load with the live rectangles in physical pixels', async () => {
  install({
    ratio: 1.5, storage: { 'qvx.lock.box': '1' },
    controls: [control({ left: 3, top: 1, width: 20.333, height: 7 }), control({ left: 9, top: 9, width: 9, height: 9 }, false),
      control({ left: -1, top: 0.3, width: 1e10, height: 2 })],
  });
  const button = el('button');
  const l = lock.makeLock('box', '#read, #clear, #lock', button);
  await l.ready;
  assert.deepEqual(sent('locked_windows'), [{}]);
  assert.deepEqual(sent('set_window_lock'), [{
    label: 'box', locked: true,
    live: [{ x: 5, y: 2, w: 30, h: 11 }, { x: -1, y: 0, w: 2147483647, h: 3 }],
  }]);
  assert.equal(button.textContent, lock.LOCKED_TEXT);
  assert.equal(button.title, 'Locked — clicks pass through to the game. Click to unlock.');
  assert.ok(doc.body.classList.contains('is-locked'));
  assert.equal(stored['qvx.lock.box'], '1');
});

test('the core\'s list locks a frame that storage forgot; a broken storage reads as unlocked', async () => {
  for (const [opts, core, locked] of [
    [{}, ['box'], true], [{}, ['flyout'], false], [{ storageBroken: true }, [], false],
    [{ storageBroken: true }, ['box'], true], [{ storage: { 'qvx.lock.box': '0' } }, [], false],
  ]) {
    install(opts);
    answers.locked_windows = core;
    const button = el('button');
    await lock.makeLock('box', '#read', button).ready;
    assert.equal(sent('set_window_lock')[0].locked, locked, JSON.stringify([opts, core]));
    assert.equal(button.textContent, locked ? '🔒' : '🔓');
    assert.equal(button.title, locked ? lock.LOCKED_TIP : 'Lock: seen but clicked through');
  }
  // A failed question leaves the stored choice.
  install({ storage: { 'qvx.lock.box': '1' } });
  answers.locked_windows = { error: 'lock state unreadable' };
  await lock.makeLock('box', '#read', el('button')).ready;
  assert.equal(sent('set_window_lock')[0].locked, true);
});

test('a click flips the lock; a refused lock is logged and the choice still shows', async () => {
  install({ controls: [control({ left: 1, top: 2, width: 3, height: 4 })] });
  const button = el('button');
  const l = lock.makeLock('box', '#read', button);
  await l.ready;
  answers.set_window_lock = { error: 'no window called box' };
  button.fire('click');
  await settle();
  assert.deepEqual(sent('set_window_lock').at(-1), { label: 'box', locked: true, live: [{ x: 1, y: 2, w: 3, h: 4 }] });
  assert.deepEqual(consoleErrors, ['[lock] failed: no window called box']);
  assert.equal(button.textContent, '🔒');
  assert.equal(stored['qvx.lock.box'], '1');
  delete answers.set_window_lock;
  button.fire('click');
  await settle();
  assert.deepEqual(sent('set_window_lock').at(-1), { label: 'box', locked: false, live: [] });
  assert.equal(stored['qvx.lock.box'], '0');
  assert.ok(!doc.body.classList.contains('is-locked'));
});

test('"qvx:locks" sets the state; locked frames re-send on resize and DOM changes, not on their own relabel', async () => {
  install();
  const button = el('button');
  button.parent = doc.body;
  const l = lock.makeLock('box', '#read', button);
  await l.ready;
  const count = () => sent('set_window_lock').length;
  assert.equal(count(), 1);
  win.fire('resize');
  observers[0].fn([{ target: doc.body }]);
  await settle();
  assert.equal(count(), 1, 'unlocked: nothing to re-send');
  assert.deepEqual(observers[0].opts, { childList: true, subtree: true });

  for (const fn of listeners['qvx:locks']) fn({ event: 'qvx:locks', payload: { locked: true } });
  await settle();
  assert.equal(count(), 2);
  assert.equal(l.isLocked(), true);
  win.fire('resize');
  await settle();
  assert.equal(count(), 3);
  observers[0].fn([{ target: doc.body }]);
  await settle();
  assert.equal(count(), 4);
  observers[0].fn([{ target: button }, { target: el('#text', {}, button) }]);
  await settle();
  assert.equal(count(), 4, 'the button\'s own text change sends nothing');

  for (const fn of listeners['qvx:locks']) fn({ event: 'qvx:locks', payload: {} });
  await settle();
  assert.equal(l.isLocked(), false, 'absent means false');
  assert.deepEqual(sent('set_window_lock').at(-1), { label: 'box', locked: false, live: [] });
});

test('a page still loading is measured only after its load event', async () => {
  install({ readyState: 'loading', storage: { 'qvx.lock.box': '1' } });
  const l = lock.makeLock('box', '#read', el('button'));
  await settle();
  assert.equal(sent('set_window_lock').length, 0);
  win.fire('load');
  await l.ready;
  assert.equal(sent('set_window_lock').length, 1);
});
