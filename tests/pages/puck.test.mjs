// The puck page in headless Chromium with the fake page API and a paused
// clock: press, drag and click with their order of precedence, the right
// click on the settings window, the translate key, sign-in and the output
// colour, the talk states, the working ring and read timing, the update look
// and checks, and the link probe against the stand-in server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPages, until, DEFAULT_SERVER } from './lib/browser.mjs';
import { startServer } from '../server/server.mjs';

let h, server;
before(async () => { [h, server] = await Promise.all([startPages(), startServer({ port: 0 })]); });
after(async () => { await h?.stop(); await server?.stop(); });

const RING_C = 2 * Math.PI * 45;
const ALL = ['puck', 'main', 'box', 'flyout', 'snip'];
const SIGNED_IN = { 'qvx.activation.v5': { token: 'tok-1', storedAt: 1 } };
const AWAKE = 'Left Click read and Translate\nRight Click Open Menu';
const ASLEEP = 'Asleep — Right Click Open Menu, drag to move';
const STATUS_PAGE = `${DEFAULT_SERVER}/tessivane/status.html`;
const UP = async () => ({ status: 200, body: { ok: true, status: 'up' } });
const T0 = 1e12 + 100000;

// A puck page loaded under a paused clock, so no timer runs unless a test
// moves the clock. `fetch` answers the shell's fetch (a function, or a
// stand-in server).
async function freshPuck({ storage = SIGNED_IN, answers = {}, fetch = UP } = {}) {
  const p = await h.open('__harness/blank.html', {
    label: 'puck', storage, fetch, viewport: { width: 124, height: 124 }, clock: { time: 1e12 },
    answers: {
      'shell:window:get_all_windows': ALL, 'invoke:show_box': false, 'invoke:focus_attached': false,
      'invoke:update_check': 'none', ...answers,
    },
  });
  // Paused before the puck loads: no timer of the page runs unless a test
  // moves the clock.
  await p.page.clock.pauseAt(T0);
  // A fresh puck in the same context (storage kept, canned answers as opened).
  p.load = async () => {
    await p.page.goto(`${h.origin}/puck.html`);
    await p.page.evaluate(async () => { window.__puck = await import('/puck.js'); });
    await p.clearCalls();
  };
  await p.load();
  p.tick = async (ms) => { await p.page.clock.runFor(ms); await p.settle(); };
  p.settle = () => p.page.evaluate(async () => { for (let i = 0; i < 40; i++) await Promise.resolve(); });
  p.answer = (key, value) => p.page.evaluate(([k, v]) => {
    if (v === undefined) delete window.__qvxFake.answers[k]; else window.__qvxFake.answers[k] = v;
  }, [key, value]);
  p.run = async (fn, arg) => { const r = await p.page.evaluate(fn, arg); await p.settle(); return r; };
  p.event = async (event, payload) => { await p.push(event, payload); await p.settle(); };
  p.look = () => p.page.evaluate(() => {
    const el = document.getElementById('puck');
    const arc = document.querySelector('.puck-arc');
    const upd = document.getElementById('puck-upd');
    return {
      cls: [...el.classList].filter((c) => c !== 'puck' && c !== 'is-pulse').sort(),
      tip: el.title,
      word: upd.hidden ? null : document.getElementById('puck-upd-word').textContent,
      meta: document.getElementById('puck-upd-meta').textContent,
      timer: document.getElementById('puck-timer').textContent,
      timerShown: getComputedStyle(document.getElementById('puck-timer')).display !== 'none',
      ring: Number(arc.style.strokeDashoffset || getComputedStyle(arc).strokeDashoffset.replace('px', '')),
      border: el.style.borderColor, shadow: el.style.boxShadow, ringVar: el.style.getPropertyValue('--ring'),
      drag: document.body.classList.contains('is-drag'),
      pulses: window.__puck.state.pulses,
    };
  });
  p.pulses = () => p.page.evaluate(() => window.__puck.state.pulses);
  p.click = async (button = 'left') => { await p.page.mouse.click(62, 62, { button }); await p.settle(); };
  // The page's command and window calls since the last clear, as short names.
  p.did = async () => (await p.calls()).filter((c) => c.kind !== 'shell' || c.op.startsWith('window:') && c.op !== 'window:get_all_windows' && c.op !== 'window:is_visible' && c.op !== 'window:is_minimized')
    .filter((c) => !(c.kind === 'invoke' && c.name === 'log_js'))
    .map((c) => (c.kind === 'invoke' ? c.name : c.kind === 'emit' ? c.event : `${c.op}:${c.args.label}`));
  return p;
}

// Cases with the default storage and fetch share one page, loaded afresh for
// each: a new context costs seconds on a loaded machine.
let shared = null;
async function openPuck(opts = {}) {
  if (Object.keys(opts).length) return freshPuck(opts);
  if (shared) await shared.load();
  else {
    shared = await freshPuck();
    shared.close = async () => {};
  }
  return shared;
}

const ringOf = (p) => RING_C * (1 - p);
const near = (a, b, msg) => assert.ok(Math.abs(a - b) < 0.01, `${msg}: ${a} vs ${b}`);

test('at load: asleep without a token, awake with one; the counter takes the stored hue, cyan without', async () => {
  const out = await openPuck({ storage: {} });
  const look = await out.look();
  assert.deepEqual([look.cls, look.tip], [['is-asleep'], ASLEEP]);
  assert.equal(await out.page.evaluate(() => document.body.style.getPropertyValue('--timer-col')), '#00e5ff');
  assert.deepEqual(await out.page.evaluate(() => [document.body.className, document.title]), ['puckwin', 'Tessivane™']);
  assert.deepEqual(out.errors, []);
  await out.close();

  const p = await openPuck({ storage: { ...SIGNED_IN, 'qvx.prefs.v5': { hue: 200 } } });
  const l = await p.look();
  assert.deepEqual([l.cls, l.tip, l.word, l.timer, l.border], [[], AWAKE, null, '', '']);
  assert.deepEqual(await p.page.evaluate(() => [document.body.style.getPropertyValue('--timer-col'),
    document.documentElement.style.getPropertyValue('--rune-col')]), ['hsl(200, 100%, 66%)', 'hsl(200, 100%, 66%)']);
  // The face: the mark at 39 x 39 inside a 58 px circle, ring hidden.
  const geo = await p.page.evaluate(() => {
    const r = (s) => { const b = document.querySelector(s).getBoundingClientRect(); return [b.width, b.height]; };
    return { puck: r('#puck'), mark: r('.puck-mark'), ring: r('.puck-ring'), ringOpacity: getComputedStyle(document.querySelector('.puck-ring')).opacity };
  });
  assert.deepEqual(geo, { puck: [58, 58], mark: [39, 39], ring: [68, 68], ringOpacity: '0' });
  assert.deepEqual(p.errors, []);
  await p.close();
});

test('a press that moves 4 px is a click; 5 px starts a drag whose release does not read', async () => {
  const p = await openPuck();
  const m = p.page.mouse;
  for (const [dx, dy] of [[4, 0], [0, -4], [4, 4]]) {
    await p.clearCalls();
    await m.move(62, 62); await m.down(); await m.move(62 + dx, 62 + dy); await m.up();
    await p.settle();
    assert.deepEqual(await p.did(), ['show_box', 'focus_attached'], `${dx},${dy}`);
  }
  for (const [dx, dy] of [[5, 0], [0, 5], [-5, 0]]) {
    await p.clearCalls();
    await m.move(62, 62); await m.down(); await m.move(62 + dx, 62 + dy);
    await p.settle();
    assert.equal((await p.look()).drag, true);
    await m.move(62 + 2 * dx, 62 + 2 * dy);  // further moves start nothing more
    await m.up();
    await p.settle();
    const calls = await p.calls();
    assert.deepEqual(calls.filter((c) => c.name === 'begin_manual_drag').map((c) => c.args), [{ label: 'puck' }]);
    assert.deepEqual(await p.did(), ['begin_manual_drag'], `${dx},${dy}: the release does not read`);
    assert.equal((await p.look()).drag, false);
    await p.tick(60);
  }
  // 60 ms after the drag the puck clicks again.
  await p.clearCalls();
  await p.click();
  assert.deepEqual(await p.did(), ['show_box', 'focus_attached']);
  // A right press does not drag.
  await p.clearCalls();
  await m.move(62, 62); await m.down({ button: 'right' }); await m.move(80, 80); await m.up({ button: 'right' });
  await p.settle();
  assert.ok(!(await p.did()).includes('begin_manual_drag'));
  await p.close();
});

test('the first click shows the box without reading; the next reads and hands the focus back', async () => {
  const p = await openPuck();
  await p.click();
  assert.deepEqual(await p.did(), ['show_box', 'focus_attached']);
  await p.answer('invoke:show_box', true);
  await p.clearCalls();
  await p.click();
  assert.deepEqual(await p.did(), ['show_box', 'qvx:read', 'focus_attached']);
  const read = (await p.calls()).find((c) => c.event === 'qvx:read');
  assert.deepEqual(read.payload, {});
  assert.equal(await p.pulses(), 0);
  // A failing show_box pulses and still gives the focus back; a failing
  // focus_attached is ignored.
  await p.answer('invoke:show_box', { error: 'the box is not open' });
  await p.answer('invoke:focus_attached', { error: 'attach state unreadable' });
  await p.clearCalls();
  await p.click();
  assert.deepEqual(await p.did(), ['show_box', 'focus_attached']);
  assert.equal(await p.pulses(), 1);
  assert.deepEqual(p.errors, []);
  await p.close();
});

test('click precedence: ready, updating, offline, no server, asleep, no box', async () => {
  const cases = [
    ['offline', async (p) => p.run(() => window.__puck.showLink('offline')), [], 1],
    ['no server', async (p) => p.run(() => window.__puck.showLink('noserver')), ['open_url'], 0],
    ['no server, the browser refuses', async (p) => {
      await p.answer('invoke:open_url', { error: 'no browser is associated with web links on this machine' });
      await p.run(() => window.__puck.showLink('noserver'));
    }, ['open_url'], 1],
    ['updating', async (p) => p.event('qvx:update', { state: 'checking' }), [], 0],
    ['asleep', async (p) => p.event('qvx:sleep', {}), ['window:unminimize:main', 'window:show:main', 'window:set_focus:main'], 1],
    ['asleep without a settings window', async (p) => {
      await p.answer('shell:window:get_all_windows', ['puck', 'box']);
      await p.event('qvx:sleep', {});
    }, [], 1],
    ['no box', async (p) => p.answer('shell:window:get_all_windows', ['puck', 'main']), [], 1],
    // The updating look outranks the link state, the link state outranks sleep.
    ['offline and asleep', async (p) => { await p.event('qvx:sleep', {}); await p.run(() => window.__puck.showLink('offline')); }, [], 1],
    ['updating while offline', async (p) => {
      await p.run(() => window.__puck.showLink('offline'));
      await p.event('qvx:update', { state: 'checking' });
    }, [], 0],
  ];
  const p = await openPuck();
  for (const [name, arrange, did, pulses] of cases) {
    await p.load();
    await arrange(p);
    await p.clearCalls();
    const before = await p.pulses();
    await p.click();
    assert.deepEqual(await p.did(), did, name);
    assert.equal(await p.pulses() - before, pulses, name);
    if (name.startsWith('no server')) {
      const [open] = (await p.calls()).filter((c) => c.name === 'open_url');
      assert.deepEqual(open.args, { url: STATUS_PAGE });
    }
  }
  await p.close();
});

test('a click on Ready finishes the update look and probes the link', async () => {
  const p = await openPuck();
  await p.event('qvx:update', { state: 'installed', version: '5.2.0' });
  await p.clearCalls();
  await p.click();
  const look = await p.look();
  assert.deepEqual([look.cls, look.word, look.tip], [[], null, AWAKE]);
  near(look.ring, ringOf(0), 'ring');
  const calls = await p.calls();
  assert.ok(calls.some((c) => c.op === 'http:fetch' && c.args.url === `${DEFAULT_SERVER}/api/tessivane/status`), 'probed');
  assert.ok(!calls.some((c) => c.name === 'show_box'));
  await p.close();
});

test('right click: hides a shown panel, brings back a hidden or minimised one, nothing while updating', async () => {
  const cases = [
    ['shown', { visible: true, minimized: false }, ['window:hide:main']],
    ['hidden', { visible: false, minimized: false }, ['window:unminimize:main', 'window:show:main', 'window:set_focus:main']],
    ['minimised (reports visible)', { visible: true, minimized: true }, ['window:unminimize:main', 'window:show:main', 'window:set_focus:main']],
    ['unminimise refused', { visible: false, minimized: false, unminimize: { error: 'window not found: main' } },
      ['window:unminimize:main', 'window:show:main', 'window:set_focus:main']],
    ['updating', { visible: true, minimized: false, arrange: (p) => p.event('qvx:update', { state: 'checking' }) }, []],
    ['ready', { visible: true, minimized: false, arrange: (p) => p.event('qvx:update', { state: 'installed', version: '5.2.0' }) }, []],
    ['asleep', { visible: false, minimized: false, arrange: (p) => p.event('qvx:sleep', {}) },
      ['window:unminimize:main', 'window:show:main', 'window:set_focus:main']],
  ];
  const p = await openPuck();
  for (const [name, c, did] of cases) {
    await p.load();
    await p.answer('shell:window:is_visible', c.visible);
    await p.answer('shell:window:is_minimized', c.minimized);
    if (c.unminimize) await p.answer('shell:window:unminimize', c.unminimize);
    if (c.arrange) await c.arrange(p);
    await p.clearCalls();
    await p.click('right');
    assert.deepEqual(await p.did(), did, name);
  }
  // No settings window any more: a pulse says so.
  await p.load();
  await p.answer('shell:window:get_all_windows', ['puck', 'box']);
  await p.click('right');
  assert.deepEqual([await p.did(), await p.pulses()], [[], 1]);
  await p.close();
});

test('the translate key reads whatever show_box answered, without refocusing; it pulses when the puck cannot read', async () => {
  const p = await openPuck();
  for (const shown of [false, true]) {
    await p.load();
    await p.answer('invoke:show_box', shown);
    await p.event('qvx:translate', {});
    assert.deepEqual(await p.did(), ['show_box', 'qvx:read'], String(shown));
  }
  await p.answer('invoke:show_box', { error: 'box state unreadable' });
  await p.clearCalls();
  await p.event('qvx:translate', {});
  assert.deepEqual([await p.did(), await p.pulses()], [['show_box'], 1]);
  const refusals = [
    ['asleep', (p) => p.event('qvx:sleep', {})],
    ['offline', (p) => p.run(() => window.__puck.showLink('offline'))],
    ['no server', (p) => p.run(() => window.__puck.showLink('noserver'))],
    ['updating', (p) => p.event('qvx:update', { state: 'checking' })],
    ['ready', (p) => p.event('qvx:update', { state: 'installed', version: '5.2.0' })],
  ];
  for (const [name, arrange] of refusals) {
    await p.load();
    await arrange(p);
    await p.clearCalls();
    const before = await p.pulses();
    await p.event('qvx:translate', {});
    assert.deepEqual([await p.did(), await p.pulses() - before], [[], 1], name);
  }
  await p.close();
});

test('wake, sleep and the output colour', async () => {
  const p = await openPuck({ storage: {} });
  await p.event('qvx:wake', {});
  assert.deepEqual([(await p.look()).cls, (await p.look()).tip], [[], AWAKE]);
  await p.event('qvx:output', { lang: 'de', colour: '#5fbf6a' });
  let l = await p.look();
  assert.equal(l.border, 'rgb(95, 191, 106)');
  assert.match(l.shadow, /rgb\(95, 191, 106\) 0px 0px 20px -2px/);
  assert.match(l.shadow, /rgba\(0, 0, 0, 0\.65\) 0px 5px 16px/);
  assert.equal(l.ringVar, '#5fbf6a');
  assert.equal(l.tip, `de\n${AWAKE}`);
  // Without a colour the event is ignored.
  await p.event('qvx:output', { lang: 'fr', colour: null });
  assert.equal((await p.look()).tip, `de\n${AWAKE}`);
  await p.event('qvx:sleep', {});
  l = await p.look();
  assert.deepEqual([l.cls, l.tip, l.border, l.shadow], [['is-asleep'], ASLEEP, '', '']);
  // An output colour wakes the look again.
  await p.event('qvx:output', { lang: 'fr', colour: '#e08a3c' });
  assert.deepEqual((await p.look()).cls, []);
  // Hue from the preferences event; one without a hue changes nothing.
  await p.event('qvx:prefs', { hue: 120, auto: false });
  await p.event('qvx:prefs', { auto: true });
  assert.equal(await p.page.evaluate(() => document.body.style.getPropertyValue('--timer-col')), 'hsl(120, 100%, 66%)');
  await p.close();
});

test('talk states: classes, tooltips and pulses', async () => {
  const HINT = 'Press your talk key again or Enter to send · Escape to clear';
  const cases = [
    [{ state: 'listening' }, ['is-listening', 'is-working'], AWAKE, 0],
    [{ state: 'thinking' }, ['is-thinking', 'is-working'], AWAKE, 0],
    [{ state: 'holding', text: '/g hello there', heard: 'hello there' }, ['is-holding'], `/g hello there\n\n${HINT}`, 0],
    [{ state: 'holding' }, ['is-holding'], `\n\n${HINT}`, 0],
    [{ state: 'sent', how: 'typed', mode: 'type' }, [], 'Typed', 1],
    [{ state: 'sent', how: 'pasted', mode: 'paste' }, [], 'Pasted', 1],
    [{ state: 'sent', how: 'pasted', mode: 'clipboard' }, [], 'Pasted — also on the clipboard', 1],
    [{ state: 'blocked', window: 'Guild Wars 2' }, [], 'Attached to Guild Wars 2 — bring it to the front to talk', 1],
    [{ state: 'blocked', window: null }, [], 'Attached to another window', 1],
    [{ state: 'error', message: 'the microphone is busy' }, [], 'the microphone is busy', 1],
    [{ state: 'error' }, [], 'That did not work', 1],
    [{ state: 'asleep', reason: 'Asleep — sign in to talk' }, ['is-asleep'], 'Asleep — sign in to talk', 1],
    [{ state: 'asleep' }, ['is-asleep'], 'Asleep — sign in to talk', 1],
    [{ state: 'idle', cleared: true }, [], AWAKE, 0],
  ];
  const p = await openPuck();
  for (const [payload, cls, tipText, pulses] of cases) {
    await p.load();
    await p.event('qvx:output', { lang: 'en', colour: '#4f8fe0' });
    await p.run(() => { document.getElementById('puck').title = 'Left Click read and Translate\nRight Click Open Menu'; });
    await p.event('qvx:talk-state', payload);
    const l = await p.look();
    assert.deepEqual([l.cls, l.tip, l.pulses], [cls, tipText, pulses], JSON.stringify(payload));
    if (payload.state === 'asleep') assert.deepEqual([l.border, l.shadow], ['', ''], 'asleep clears the colour');
    if (payload.state === 'listening') {
      assert.equal(l.timer, '0');
      assert.equal(await p.page.evaluate(() => getComputedStyle(document.getElementById('puck')).boxShadow.includes('rgb(79, 143, 224) 0px 0px 0px 3px')), true, 'the collar wears the output colour');
    }
  }
  // Any state but holding drops the collar; the talk client's sequence.
  await p.load();
  for (const s of ['listening', 'thinking', 'holding']) await p.event('qvx:talk-state', { state: s });
  assert.deepEqual((await p.look()).cls, ['is-holding']);
  await p.event('qvx:talk-state', { state: 'sent', how: 'typed', mode: 'type' });
  assert.deepEqual((await p.look()).cls, []);
  await p.event('qvx:talk-state', { nothing: true });  // no state: ignored
  assert.deepEqual((await p.look()).tip, 'Typed');
  await p.close();
});

test('the working ring counts whole seconds, stops on another state and by itself at 60 s', async () => {
  const p = await openPuck();
  await p.event('qvx:talk-state', { state: 'listening' });
  await p.tick(999);
  assert.equal((await p.look()).timer, '0');
  await p.tick(251);
  assert.equal((await p.look()).timer, '1');
  await p.event('qvx:talk-state', { state: 'thinking' });  // the ring keeps running
  await p.tick(1000);
  assert.equal((await p.look()).timer, '2');
  await p.event('qvx:talk-state', { state: 'idle' });
  assert.deepEqual([(await p.look()).cls, (await p.look()).timer], [[], '']);
  await p.event('qvx:talk-state', { state: 'thinking' });
  await p.tick(59000);
  assert.equal((await p.look()).timer, '59');
  await p.tick(1000);
  const l = await p.look();
  assert.deepEqual([l.cls, l.timer], [['is-thinking'], ''], 'a lost report does not count for ever');
  await p.close();
});

test('read timing: 12 345 ms shows Read 12s and 12 for 1.6 s; languages, one decimal below 10 s', async () => {
  const p = await openPuck();
  await p.event('qvx:read-timing', { kind: 'read', duration_ms: 12345, langs: [], into: 'en' });
  let l = await p.look();
  assert.deepEqual([l.tip, l.timer, l.cls], ['Read 12s', '12', ['is-working']]);
  await p.tick(1500);
  assert.equal((await p.look()).timer, '12', 'the seconds stay pinned');
  await p.tick(100);
  l = await p.look();
  assert.deepEqual([l.timer, l.cls], ['', []]);
  const cases = [
    [{ duration_ms: 1234, langs: ['de', '', 'fr'], into: 'en' }, 'Read 1.2s · de, fr → en', '1.2'],
    [{ duration_ms: 3000, langs: ['auto'], into: 'de', kind: 'talk' }, 'Read 3.0s · auto → de', '3'],
    [{}, 'Read 0.0s', '0'],
    [{ duration_ms: 10000, langs: [null, 7] }, 'Read 10s', '10'],
  ];
  for (const [rec, tipText, centre] of cases) {
    await p.event('qvx:read-timing', rec);
    l = await p.look();
    assert.deepEqual([l.tip, l.timer], [tipText, centre], JSON.stringify(rec));
  }
  await p.tick(1600);
  // A recording that starts during the display takes the ring and keeps it.
  await p.event('qvx:read-timing', { duration_ms: 800 });
  await p.event('qvx:talk-state', { state: 'listening' });
  assert.equal((await p.look()).timer, '0');
  await p.tick(2000);
  l = await p.look();
  assert.deepEqual([l.cls, l.timer], [['is-listening', 'is-working'], '2']);
  await p.close();
});

test('formats of the download look', async () => {
  const p = await openPuck();
  const r = await p.page.evaluate(() => {
    const m = window.__puck;
    const n = [0, -5, 1, 999, 1000, 1500, 9999, 10000, 15499, 999999, 1000000, 1250000, 12345678];
    return {
      speed: n.map(m.speedText), size: n.map(m.sizeText),
      eta: [0, 0.4, 0.6, 1, 59, 59.6, 60, 61, 3599].map(m.etaText),
    };
  });
  assert.deepEqual(r.speed, ['', '', '1 B/s', '999 B/s', '1 KB/s', '2 KB/s', '10 KB/s', '10 KB/s', '15 KB/s', '1000 KB/s', '1.0 MB/s', '1.3 MB/s', '12.3 MB/s']);
  assert.deepEqual(r.size, ['', '', '1 B', '999 B', '1.0 KB', '1.5 KB', '10.0 KB', '10 KB', '15 KB', '1000 KB', '1.0 MB', '1.3 MB', '12.3 MB']);
  assert.deepEqual(r.eta, ['', '', '1s', '1s', '59s', '1m 0s', '1m 0s', '1m 1s', '59m 59s']);
  await p.close();
});

test('the update look follows the update events', async () => {
  const p = await openPuck();
  await p.event('qvx:update', { state: 'checking' });
  let l = await p.look();
  assert.deepEqual([l.cls, l.word, l.meta, l.tip, l.timerShown], [['is-updating'], 'Updating', 'Looking…', 'Updating — looking', false]);
  near(l.ring, ringOf(0.04), 'checking');
  await p.clearCalls();
  await p.event('qvx:update', { state: 'available', version: '5.2.0' });
  l = await p.look();
  assert.deepEqual([l.meta, l.tip], ['Starting…', 'Updating 5.2.0']);
  near(l.ring, ringOf(0.08), 'available');
  // While that install runs, another offer asks for nothing more.
  await p.run(() => { window.__puck.state._updBusy = true; });
  await p.event('qvx:update', { state: 'available', version: '5.2.0' });
  assert.deepEqual((await p.calls()).filter((c) => c.name === 'update_check').map((c) => c.args), [{ install: true }], 'one install');
  const downloads = [
    [{ received: 3500000, total: 7000000, bps: 1200000 }, '3.5 MB / 7.0 MB · 1.2 MB/s · 3s', 'Updating · 1.2 MB/s · 3.5 MB / 7.0 MB', 0.46],
    [{ received: 0, total: null, bps: 0 }, 'Downloading', 'Updating', 0],
    [{ received: 2000000, total: null, bps: 0 }, '2.0 MB', 'Updating · 2.0 MB', 0.2 * 0.92],
    [{ received: 50000000, total: null, bps: 2500 }, '50.0 MB · 3 KB/s', 'Updating · 3 KB/s · 50.0 MB', (50 / 58) * 0.92],
    [{ received: 500000000, total: null, bps: 0 }, '500.0 MB', 'Updating · 500.0 MB', 0.9 * 0.92],
    [{ received: 0, total: 7000000, bps: 0 }, '0 B / 7.0 MB', 'Updating · 0 B / 7.0 MB', 0],
    [{ received: 7000000, total: 7000000, bps: 700000 }, '7.0 MB / 7.0 MB · 700 KB/s', 'Updating · 700 KB/s · 7.0 MB / 7.0 MB', 0.92],
  ];
  for (const [ev, meta, tipText, ring] of downloads) {
    await p.event('qvx:update', { state: 'downloading', version: '5.2.0', ...ev });
    l = await p.look();
    assert.deepEqual([l.cls, l.word, l.meta, l.tip], [['is-updating'], 'Updating', meta, tipText], JSON.stringify(ev));
    near(l.ring, ringOf(ring), JSON.stringify(ev));
  }
  await p.event('qvx:update', { state: 'installing', version: '5.2.0' });
  l = await p.look();
  assert.deepEqual([l.meta, l.tip], ['Installing', 'Updating — installing 5.2.0']);
  near(l.ring, ringOf(0.96), 'installing');
  await p.event('qvx:update', { state: 'installed', version: '5.2.0' });
  l = await p.look();
  assert.deepEqual([l.cls, l.word, l.meta, l.tip, l.timerShown], [['is-upd-ready'], 'Ready', '', 'Ready — click to start', false]);
  near(l.ring, 0, 'ready is a full ring');
  // Ready outranks a later failure and the link probe.
  await p.event('qvx:update', { state: 'error', detail: 'x' });
  await p.run(() => window.__puck.probeLink());
  assert.deepEqual((await p.look()).cls, ['is-upd-ready']);

  // none and error put the idle look back and probe again.
  const q = p;
  for (const end of [{ state: 'none' }, { state: 'error', detail: 'signature rejected' }]) {
    await q.load();
    await q.event('qvx:update', { state: 'checking' });
    await q.clearCalls();
    await q.event('qvx:update', end);
    const m = await q.look();
    assert.deepEqual([m.cls, m.word], [[], null], end.state);
    near(m.ring, ringOf(0), end.state);
    assert.ok((await q.calls()).some((c) => c.op === 'http:fetch'), `${end.state} probes`);
  }
  await p.close();
});

test('after an install: later looks keep Ready or the idle puck, a newer offer that fails goes back to Ready', async () => {
  const p = await openPuck();
  const ready = ['is-upd-ready'];
  await p.event('qvx:update', { state: 'installed', version: '5.2.0' });
  // The 20-minute look finds the pending restart: Ready stays, nothing else is asked.
  await p.clearCalls();
  for (const ev of [{ state: 'checking' }, { state: 'installed', version: '5.2.0' }]) {
    await p.event('qvx:update', ev);
    const l = await p.look();
    assert.deepEqual([l.cls, l.word, l.tip], [ready, 'Ready', 'Ready — click to start'], JSON.stringify(ev));
  }
  assert.deepEqual((await p.calls()).filter((c) => c.name === 'update_check'), []);
  // A newer version taken and failing: back to Ready, not the updating look.
  await p.answer('invoke:update_check', { error: 'the folder /opt cannot be written' });
  await p.event('qvx:update', { state: 'available', version: '5.3.0' });
  assert.deepEqual((await p.calls()).filter((c) => c.name === 'update_check').map((c) => c.args), [{ install: true }]);
  assert.deepEqual((await p.look()).cls, ready, 'the refused install');
  await p.event('qvx:update', { state: 'downloading', version: '5.3.0', received: 1, total: 2, bps: 1 });
  assert.deepEqual((await p.look()).cls, ['is-updating'], 'a download shows');
  await p.event('qvx:update', { state: 'error', detail: 'the folder /opt cannot be written' });
  let l = await p.look();
  assert.deepEqual([l.cls, l.word], [ready, 'Ready']);
  near(l.ring, 0, 'Ready is a full ring again');
  // Its click finishes Ready; the next looks leave the puck at work.
  await p.click();
  assert.deepEqual((await p.look()).cls, []);
  for (const ev of [{ state: 'checking' }, { state: 'installed', version: '5.2.0' }]) {
    await p.event('qvx:update', ev);
    l = await p.look();
    assert.deepEqual([l.cls, l.word], [[], null], JSON.stringify(ev));
  }
  await p.clearCalls();
  await p.click();
  assert.deepEqual(await p.did(), ['show_box', 'focus_attached']);
  await p.close();
});

test('a failure in the middle of a download never leaves the updating look', async () => {
  const p = await openPuck();
  for (const last of ['downloading', 'installing', 'available']) {
    await p.load();
    await p.event('qvx:update', { state: 'checking' });
    await p.event('qvx:update', { state: 'available', version: '5.2.0' });
    if (last !== 'available') await p.event('qvx:update', { state: 'downloading', version: '5.2.0', received: 5, total: 10, bps: 1 });
    if (last === 'installing') await p.event('qvx:update', { state: 'installing', version: '5.2.0' });
    await p.event('qvx:update', { state: 'error', detail: 'the connection to the server was dropped' });
    const l = await p.look();
    assert.deepEqual([l.cls, l.word], [[], null], last);
    assert.equal(await p.page.evaluate(() => window.__puck.state._updBusy), false, last);
    await p.clearCalls();
    await p.click();
    assert.deepEqual(await p.did(), ['show_box', 'focus_attached'], last);
  }
  await p.close();
});

test('auto-install off: no look for a check, an offer drops the looks and asks for nothing', async () => {
  const p = await openPuck({ storage: { ...SIGNED_IN, 'qvx.prefs.v5': { autoInstall: false } } });
  await p.event('qvx:update', { state: 'checking' });
  assert.deepEqual((await p.look()).cls, []);
  await p.event('qvx:update', { state: 'available', version: '5.2.0' });
  const l = await p.look();
  assert.deepEqual([l.cls, l.word], [[], null]);
  assert.deepEqual((await p.calls()).filter((c) => c.name === 'update_check'), []);
  await p.close();
});

test('an install refused outright settles the look instead of holding every click', async () => {
  const p = await openPuck();
  await p.answer('invoke:update_check', { error: 'Command update_check not found' });
  await p.event('qvx:update', { state: 'available', version: '5.2.0' });
  await p.settle();
  assert.deepEqual((await p.look()).cls, []);
  assert.equal(await p.page.evaluate(() => window.__puck.state._updBusy), false);
  await p.clearCalls();
  await p.click();
  assert.deepEqual(await p.did(), ['show_box', 'focus_attached']);
  await p.close();
});

test('update checks: 1200 ms after load with the auto-install setting, then every 20 minutes without installing', async () => {
  const q = await openPuck({ storage: { ...SIGNED_IN, 'qvx.prefs.v5': {} } });
  for (const [prefs, install] of [[{}, true], [{ autoInstall: true }, true], [{ autoInstall: false }, false]]) {
    await q.page.evaluate((v) => localStorage.setItem('qvx.prefs.v5', JSON.stringify(v)), prefs);
    await q.load();
    const checks = async () => (await q.calls()).filter((c) => c.name === 'update_check').map((c) => c.args);
    await q.tick(1199);
    assert.deepEqual(await checks(), [], JSON.stringify(prefs));
    await q.tick(1);
    assert.deepEqual(await checks(), [{ install }], JSON.stringify(prefs));
  }
  await q.close();
  const p = await openPuck();
  await p.answer('invoke:update_check', { error: 'the manifest was not found' });
  const checks = async () => (await p.calls()).filter((c) => c.name === 'update_check').map((c) => c.args);
  await p.tick(1200);
  assert.equal(await p.page.evaluate(() => window.__puck.state._updBusy), false, 'a failure clears the mark');
  await p.tick(20 * 60 * 1000);
  assert.deepEqual(await checks(), [{ install: true }, { install: false }]);
  // While an update runs, the periodic look is skipped.
  await p.event('qvx:update', { state: 'downloading', version: '5.2.0', received: 1, total: 10, bps: 1 });
  await p.tick(20 * 60 * 1000);
  assert.deepEqual(await checks(), [{ install: true }, { install: false }]);
  await p.close();
});

test('probe timing: 900 ms after load, then every 10 s; the offline signal at once, online probes again', async () => {
  let probes = 0;
  const p = await openPuck({ fetch: async (req) => { if (req.path === '/api/tessivane/status') probes++; return UP(); } });
  const fetches = async () => (await p.calls()).filter((c) => c.op === 'http:fetch').length;
  await p.tick(899);
  assert.equal(await fetches(), 0);
  await p.tick(1);
  await until(p.page, () => window.__puck.state.link === 'ok');
  assert.equal(await fetches(), 1);
  await p.tick(10000);
  await until(p.page, () => window.__qvxFake.calls.filter((c) => c.op === 'http:fetch').length === 2);
  await p.context.setOffline(true);
  await until(p.page, () => document.getElementById('puck').classList.contains('is-offline'));
  let l = await p.look();
  assert.deepEqual([l.cls, l.word, l.tip], [['is-offline'], 'Offline', 'Offline — check this machine']);
  near(l.ring, 0, 'full ring');
  // While the webview says it is offline no request goes out.
  await p.tick(10000);
  assert.equal(await fetches(), 2);
  assert.equal((await p.look()).word, 'Offline');
  await p.context.setOffline(false);
  await until(p.page, () => window.__puck.state.link === 'ok');
  l = await p.look();
  assert.deepEqual([l.cls, l.word, l.tip], [[], null, AWAKE]);
  assert.equal(probes, 3);
  await p.close();
});

test('the link probe against the stand-in: up, maintenance, refusals, a missing status endpoint and failures', async () => {
  const cases = [
    ['up', () => {}, 'ok'],
    ['maintenance', () => { server.status.mode = 'maintenance'; }, 'noserver'],
    ['ok false', () => { server.status.mode = 'okfalse'; }, 'noserver'],
    ['unreadable body', () => { server.status.mode = 'garbage'; }, 'ok'],
    ['404 with /health up', () => { server.status.mode = 'missing'; }, 'ok', ['/api/tessivane/status', '/health']],
    ['404 with /health down', () => { server.status.mode = 'missing'; server.status.health = 'down'; }, 'noserver', ['/api/tessivane/status', '/health']],
    ['500', () => { server.status.mode = '500'; }, 'noserver'],
    ['HTML page', () => { server.fail('/api/tessivane/status', 'html'); }, 'ok'],
    ['dropped', () => { server.fail('/api/tessivane/status', 'drop'); }, 'noserver'],
  ];
  const p = await openPuck({ fetch: { origin: server.origin, caFile: server.caFile } });
  for (const [name, arrange, link, paths = ['/api/tessivane/status']] of cases) {
    await p.load();
    server.reset();
    arrange();
    await p.run(() => window.__puck.probeLink());
    const l = await p.look();
    assert.equal(await p.page.evaluate(() => window.__puck.state.link), link, name);
    if (link === 'ok') assert.deepEqual([l.cls, l.word, l.tip], [[], null, AWAKE], name);
    else assert.deepEqual([l.cls, l.word, l.tip], [['is-noserver'], 'No Server', 'Under Maintenance, Please Wait'], name);
    const got = server.received();
    assert.deepEqual(got.map((r) => r.path), paths, name);
    assert.ok(got.every((r) => r.method === 'GET' && !r.headers.authorization), `${name}: no token`);
  }
  await p.close();
  server.reset();
});

test('a probe that never answers gives up after 4 s as no server', async () => {
  server.reset();
  server.fail('/api/tessivane/status', 'stall');
  const p = await openPuck({ fetch: { origin: server.origin, caFile: server.caFile } });
  await p.tick(900);  // the first probe
  await until(p.page, () => window.__qvxFake.calls.some((c) => c.op === 'http:fetch_send'));
  await p.tick(3999);
  assert.equal(await p.page.evaluate(() => window.__puck.state.link), null);
  await p.tick(1);
  await until(p.page, () => window.__puck.state.link === 'noserver');
  assert.equal((await p.look()).word, 'No Server');
  await p.close();
  server.reset();
});

test('probe results: asleep wording, recovery, and what a probe leaves alone', async () => {
  const answers = { mode: 'up' };
  const fetch = async () => (answers.mode === 'up' ? UP() : { status: 503, body: { ok: false } });
  const p = await openPuck({ storage: {}, fetch });
  const probe = () => p.run(() => window.__puck.probeLink());
  await probe();
  assert.equal((await p.look()).tip, 'Wake the puck — sign in to Tessivane™');
  answers.mode = 'down';
  await probe();
  assert.equal(await p.page.evaluate(() => window.__puck.state.link), 'noserver');
  answers.mode = 'up';
  await p.event('qvx:wake', {});
  await probe();
  let l = await p.look();
  assert.deepEqual([l.cls, l.word, l.tip], [[], null, AWAKE]);
  // A sentence waiting for its yes keeps its tooltip through the next probes.
  await p.event('qvx:talk-state', { state: 'holding', text: 'gg wp', heard: 'gg wp' });
  await probe();
  l = await p.look();
  assert.ok(l.tip.startsWith('gg wp\n\n'), l.tip);
  // Other tooltips give way to the idle one at the next probe.
  await p.event('qvx:talk-state', { state: 'sent', how: 'typed', mode: 'type' });
  assert.equal((await p.look()).tip, 'Typed');
  await probe();
  assert.equal((await p.look()).tip, AWAKE);
  // An update owns the puck: the probe does nothing.
  await p.event('qvx:update', { state: 'checking' });
  await p.clearCalls();
  await p.run(() => window.__puck.probeLink());
  assert.deepEqual((await p.calls()).filter((c) => c.op === 'http:fetch'), []);
  await p.close();
});
