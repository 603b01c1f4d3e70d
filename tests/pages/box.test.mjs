// The reading box page in headless Chromium with the fake page API: the read
// request and its answers, the flyout hand-off, the timing report, the bar's
// notes and update offer, auto-read, sleep and wake, and the looks.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPages, until } from './lib/browser.mjs';

let h;
before(async () => { h = await startPages(); });
after(async () => { await h?.stop(); });

const IMAGE = 'data:image/png;base64,iVBORw0KGgo=';
const CHANGED = { changed: true, image: IMAGE };
const PLACED = { x: 808, y: 100, side: 'right', options: ['right', 'below'] };
const LADDER = { de: { name: 'German', colour: '#e0524f', seat: 1 }, fr: { name: 'French', colour: '#e08a3c', seat: 2 } };
const PREFS = { uiLang: 'en', langs: ['de', 'fr'], ladder: LADDER, auto: false, autoSecs: 3, winAlpha: 97 };
const SIGNED_IN = { 'qvx.activation.v5': { token: 'tok-1', storedAt: 1 }, 'qvx.prefs.v5': PREFS };

const current = (byLang, srcLines) => ({ ok: true, by_lang: byLang, ...(srcLines ? { src_lines: srcLines } : {}) });

// A box page whose read endpoint answers from `answers` in turn (the last
// repeats); every request the page made is in `sent`.
async function openBox({ storage = SIGNED_IN, answers = {}, reads = [current({})], extraFetch } = {}) {
  const sent = [];
  let n = 0;
  const fetch = async (req) => {
    const body = req.body ? JSON.parse(req.body) : null;
    sent.push({ path: req.path, headers: req.headers, body });
    if (extraFetch) { const r = await extraFetch(req); if (r) return r; }
    if (req.path !== '/api/tessivane/read') return { status: 200, body: { ok: true } };
    const a = reads[Math.min(n++, reads.length - 1)];
    return a && (a.status !== undefined || a.throw !== undefined) ? a : { status: 200, body: a };
  };
  const p = await h.open('box.html', {
    label: 'box', storage, fetch, viewport: { width: 420, height: 260 },
    answers: { 'invoke:capture_box': CHANGED, 'invoke:place_flyout': PLACED, 'invoke:set_auto_read': true, ...answers },
  });
  await until(p.page, () => document.readyState === 'complete');
  // The module's state, reachable from the synchronous waits below.
  await p.page.evaluate(async () => { window.__box = await import('/box.js'); });
  p.sent = sent;
  p.reads = () => sent.filter((s) => s.path === '/api/tessivane/read');
  // Runs one read as the named event would start it and waits for its end.
  p.read = async (event = 'qvx:read', ms = 5000) => {
    await p.clearCalls();
    await p.push(event, {});
    await until(p.page, () => window.__qvxFake.calls.some((c) => c.name === 'capture_box') || document.getElementById('title').textContent === 'sign in first', null, ms);
    await until(p.page, () => !window.__box.state.busy, null, ms);
    return p.calls();
  };
  p.title = () => p.page.evaluate(() => document.getElementById('title').textContent);
  p.panel = () => p.page.evaluate(() => { const o = document.getElementById('out'); return { hidden: o.hidden, text: o.textContent, html: o.innerHTML }; });
  p.state = () => p.page.evaluate(async () => JSON.parse(JSON.stringify((await import('/box.js')).state, (k, v) => (k.endsWith('Timer') ? undefined : v))));
  return p;
}

const invoked = (calls, name) => calls.filter((c) => c.kind === 'invoke' && c.name === name).map((c) => c.args);
const emitted = (calls, event) => calls.filter((c) => c.kind === 'emit' && c.event === event).map((c) => c.payload);
const realErrors = (p) => p.errors.filter((e) => !/\[read\] (failed|threw)/.test(e));

test('a read posts the image, languages and overlap with the bearer token, and hands the lines to the flyout', async () => {
  const p = await openBox({ reads: [current({ de: { lines: [{ src: 'Hallo', out: 'Hello' }, { src: 'gg', out: ' gg ' }] } }, ['Hallo', 'gg'])] });
  const calls = await p.read();
  assert.deepEqual(invoked(calls, 'capture_box'), [{ force: true }]);
  const [req] = p.reads();
  assert.equal(req.headers.authorization, 'Bearer tok-1');
  assert.match(req.headers['content-type'], /^application\/json/);
  assert.deepEqual(req.body, { image: IMAGE, into: 'en', targets: ['de', 'fr'], source: 'auto', since: [] });
  assert.deepEqual(invoked(calls, 'show_flyout'), [{ show: true }]);
  assert.deepEqual(invoked(calls, 'place_flyout'), [{ prefer: null }]);
  assert.deepEqual(emitted(calls, 'qvx:flyout-placed'), [PLACED]);
  // "gg" reads the same before and after translation: it is dropped.
  assert.deepEqual(emitted(calls, 'qvx:translations'), [{
    by_lang: { de: { lines: [{ src: 'Hallo', out: 'Hello' }] } },
    langs: [{ code: 'de', name: 'German', colour: '#e0524f' }],
    src_lines: ['Hallo', 'gg'],
  }]);
  // The order of the hand-off: shown, placed, announced.
  const order = calls.filter((c) => ['show_flyout', 'place_flyout'].includes(c.name) || ['qvx:flyout-placed', 'qvx:translations'].includes(c.event))
    .map((c) => c.name || c.event);
  assert.deepEqual(order, ['show_flyout', 'place_flyout', 'qvx:flyout-placed', 'qvx:translations']);
  assert.match(await p.title(), /^1 language → en · \d\.\ds$/);
  assert.deepEqual((await p.state()).lastSeen, ['Hallo', 'gg']);
  const buttons = await p.page.evaluate(() => document.getElementById('read').disabled);
  assert.equal(buttons, false);
  assert.deepEqual(realErrors(p), []);
  await p.close();
});

test('the timing report: the event, the log line and the usage request with its record', async () => {
  const p = await openBox({ reads: [current({ de: { lines: [{ src: 'a', out: 'b' }] }, fr: { lines: [{ src: 'c', out: 'd' }] } }, ['a', 'c'])] });
  const calls = await p.read();
  const [timing] = emitted(calls, 'qvx:read-timing');
  assert.deepEqual(Object.keys(timing), ['kind', 'duration_ms', 'capture_ms', 'network_ms', 'langs', 'into', 'region', 'default_lang', 'quiet']);
  assert.equal(timing.kind, 'read');
  assert.deepEqual(timing.langs, ['de', 'fr']);
  assert.equal(timing.into, 'en');
  assert.equal(timing.default_lang, 'en');
  assert.equal(timing.quiet, false);
  for (const k of ['duration_ms', 'capture_ms', 'network_ms']) assert.ok(Number.isInteger(timing[k]) && timing[k] >= 0, k);
  assert.equal(typeof timing.region, 'string');
  const logged = invoked(calls, 'log_js').find((a) => a.msg.startsWith('[read-timing] '));
  assert.deepEqual(logged && { level: logged.level, window: logged.window, rec: JSON.parse(logged.msg.slice(14)) }, { level: 'info', window: 'box', rec: timing });
  await until(p.page, () => true);
  const ping = p.sent.find((s) => s.path === '/api/tessivane/usage-ping');
  assert.ok(ping, 'the usage request went out');
  assert.equal(ping.headers.authorization, 'Bearer tok-1');
  assert.deepEqual(ping.body, timing);
  assert.match(await p.title(), /^2 languages → en · /);
  await p.close();
});

test('an unchanged automatic read sends nothing and leaves the bar as it was', async () => {
  const p = await openBox({ answers: { 'invoke:capture_box': { changed: false, image: null } } });
  const calls = await p.read('qvx:auto-read');
  assert.deepEqual(invoked(calls, 'capture_box'), [{ force: false }]);
  assert.deepEqual(p.reads(), []);
  assert.equal(await p.title(), 'Tessivane™');
  assert.deepEqual(emitted(calls, 'qvx:read-timing'), []);
  await p.close();
});

test('every line unchanged: the flyout hides, "nothing to translate", lastSeen still advances', async () => {
  const p = await openBox({ reads: [current({ de: { lines: [{ src: 'gg', out: 'gg' }, { src: ' ok', out: 'ok ' }] } }, ['gg', 'ok'])] });
  const calls = await p.read();
  assert.deepEqual(invoked(calls, 'show_flyout'), [{ show: false }]);
  assert.deepEqual(invoked(calls, 'place_flyout'), []);
  assert.deepEqual(emitted(calls, 'qvx:translations'), []);
  assert.equal(await p.title(), 'nothing to translate');
  assert.deepEqual((await p.state()).lastSeen, ['gg', 'ok']);
  await p.read();
  assert.deepEqual(p.reads()[1].body.since, ['gg', 'ok']);
  await p.close();
});

test('the flyout is placed only on the first read with something to show', async () => {
  const same = current({ de: { lines: [{ src: 'gg', out: 'gg' }] } }, ['gg']);
  const some = current({ de: { lines: [{ src: 'Hallo', out: 'Hello' }] } }, ['Hallo']);
  const p = await openBox({ reads: [same, some, some] });
  const placements = [];
  for (let i = 0; i < 3; i++) placements.push(invoked(await p.read(), 'place_flyout').length);
  assert.deepEqual(placements, [0, 1, 0]);
  assert.equal((await p.state()).flyoutPlaced, true);
  await p.close();
});

test('a language outside the ladder shows its code and the ladder blue', async () => {
  const p = await openBox({ reads: [current({ xx: { lines: [{ src: 'q', out: 'r' }] }, fr: { lines: [{ src: 's', out: 't' }] } })] });
  const [tr] = emitted(await p.read(), 'qvx:translations');
  assert.deepEqual(tr.langs, [{ code: 'xx', name: 'xx', colour: '#4f8fe0' }, { code: 'fr', name: 'French', colour: '#e08a3c' }]);
  assert.deepEqual(tr.src_lines, [], 'a missing src_lines goes out as an empty list');
  assert.deepEqual((await p.state()).lastSeen, [], 'and lastSeen is not changed by it');
  await p.close();
});

test('winAlpha gives the flyout its alpha: 5 -> 0.15, missing -> 0.97', async () => {
  const rows = await (async () => {
    const p = await openBox({ storage: { 'qvx.prefs.v5': { winAlpha: 5 } } });
    const out = await p.page.evaluate(async () => {
      const m = await import('/box.js');
      return [5, undefined, 0, 50, 250, 'abc', null].map((v) => m.alphaOf(v));
    });
    const atLoad = emitted(await p.calls(), 'qvx:alpha');
    await p.close();
    return { out, atLoad };
  })();
  assert.deepEqual(rows.out, [0.15, 0.97, 0.97, 0.5, 1, 0.97, 0.97]);
  assert.deepEqual(rows.atLoad, [{ alpha: 0.15 }]);
  const p = await openBox({ storage: { 'qvx.prefs.v5': {} } });
  assert.deepEqual(emitted(await p.calls(), 'qvx:alpha'), [{ alpha: 0.97 }]);
  await p.clearCalls();
  await p.push('qvx:prefs', { auto: false, autoSecs: 3, winAlpha: 40, hue: 120, autoInstall: true });
  await until(p.page, () => window.__qvxFake.calls.some((c) => c.event === 'qvx:alpha'));
  assert.deepEqual(emitted(await p.calls(), 'qvx:alpha'), [{ alpha: 0.4 }]);
  assert.equal(await p.page.evaluate(() => document.documentElement.style.getPropertyValue('--rune-col')), 'hsl(120, 90%, 58%)');
  await p.close();
});

test('a server refusal: its sentence on the bar and in the panel; a bodiless one names the status', async () => {
  const cases = [
    [{ status: 402, body: { ok: false, error: 'No reads left on this plan today.', code: 'quota' } }, 'No reads left on this plan today.', /\[read\] failed: 402 code=quota error=No reads left on this plan today\. type=application\/json targets=\["de","fr"\]/],
    [{ status: 502, headers: { 'content-type': 'text/html' }, body: '<html><body>Bad gateway</body></html>' }, 'The server refused the read (502).', /\[read\] failed: 502 code=- error=- type=text\/html targets=/],
    [{ status: 200, body: { ok: true } }, 'The server answered without any lines.', /\[read\] failed: 200/],
    [{ status: 200, body: [1, 2] }, 'The server refused the read (200).', /\[read\] failed: 200/],
    [{ status: 200, headers: { 'content-type': 'text/plain' }, body: 'fine' }, 'The server refused the read (200).', /type=text\/plain/],
  ];
  for (const [answer, sentence, logged] of cases) {
    const p = await openBox({ reads: [answer] });
    const calls = await p.read();
    assert.equal(await p.title(), sentence);
    assert.deepEqual(await p.panel().then((x) => [x.hidden, x.text]), [false, sentence]);
    assert.ok(p.errors.some((e) => logged.test(e)), p.errors.join('\n'));
    assert.ok(invoked(calls, 'log_js').some((a) => a.level === 'console' && a.msg.startsWith('[read] failed:')), 'it reaches the page log');
    assert.deepEqual(emitted(calls, 'qvx:translations'), []);
    assert.equal((await p.state()).busy, false);
    await p.close();
  }
});

test('a request that throws: its text on the bar and in the panel, busy clears', async () => {
  const p = await openBox({ reads: [{ throw: 'Could not connect to server' }] });
  const calls = await p.read();
  assert.match(await p.title(), /Could not connect to server/);
  assert.match((await p.panel()).text, /Could not connect to server/);
  assert.ok(p.errors.some((e) => /\[read\] threw:/.test(e)));
  assert.equal((await p.state()).busy, false);
  assert.ok(invoked(calls, 'capture_box').length === 1);
  await p.close();
});

test('after a failed read the next automatic read forces the capture once', async () => {
  const ok = current({ de: { lines: [{ src: 'Hallo', out: 'Hello' }] } }, ['Hallo']);
  const p = await openBox({ reads: [{ status: 500, body: { ok: false, error: 'down' } }, ok, ok] });
  await p.read('qvx:auto-read');
  assert.equal((await p.state()).forceNext, true);
  const second = await p.read('qvx:auto-read');
  assert.deepEqual(invoked(second, 'capture_box'), [{ force: true }]);
  assert.equal(emitted(second, 'qvx:translations').length, 1, 'the lines of the failed read arrive');
  const third = await p.read('qvx:auto-read');
  assert.deepEqual(invoked(third, 'capture_box'), [{ force: false }]);
  await p.close();
});

test('the result panel is hidden and painted hidden before the capture, and comes back when nothing changed', async () => {
  const older = { ok: true, lines: [{ src: 'Hallo', out: 'Hello' }], aligned: true, engine: { translator: 'stand-in' } };
  const p = await openBox({ reads: [older] });
  await p.read();
  assert.equal((await p.panel()).hidden, false);
  // Count animation frames from the moment the panel hides to the capture call.
  await p.page.evaluate(() => {
    window.__frames = 0;
    const f = () => { window.__frames++; requestAnimationFrame(f); };
    requestAnimationFrame(f);
    const out = document.getElementById('out');
    new MutationObserver(() => { if (out.hidden && window.__hidAt === undefined) window.__hidAt = window.__frames; })
      .observe(out, { attributes: true, attributeFilter: ['hidden'] });
    const calls = window.__qvxFake.calls;
    const push = calls.push.bind(calls);
    calls.push = (c) => { if (c.name === 'capture_box') { c.args = { ...c.args, hidden: out.hidden, frames: window.__frames - window.__hidAt }; } return push(c); };
  });
  await p.clearCalls();
  const calls = await p.page.evaluate(async () => {
    window.__qvxFake.answers['invoke:capture_box'] = { changed: false, image: null };
    window.__QVX__.__deliver(JSON.stringify({ event: 'qvx:auto-read', payload: {} }));
    return null;
  }).then(async () => { await until(p.page, () => window.__qvxFake.calls.some((c) => c.name === 'capture_box') && !window.__box.state.busy); return p.calls(); });
  const [cap] = invoked(calls, 'capture_box');
  assert.equal(cap.hidden, true);
  assert.ok(cap.frames >= 2, `frames painted between hiding and capturing: ${cap.frames}`);
  const panel = await p.panel();
  assert.equal(panel.hidden, false, 'unchanged: the panel is back');
  assert.match(panel.text, /Hello/);
  await p.close();
});

test('the older answer shape fills the panel; markup from the server stays text', async () => {
  const evil = '<img src=x onerror="window.__owned=1"><b>bold</b>';
  const cases = [
    [{ ok: true, lines: [{ src: 'Hallo', out: evil }, { src: 'שלום', out: 'مرحبا' }], aligned: true, engine: { translator: 'stand-in' } },
      /^2 lines · en · stand-in · \d\.\ds$/, false],
    [{ ok: true, lines: [{ src: 'a', out: 'b' }], aligned: false, degraded: true, notice: '<i>slow</i>' }, /^read · en · \d\.\ds$/, true],
  ];
  for (const [answer, noteRe, block] of cases) {
    const p = await openBox({ reads: [answer] });
    const calls = await p.read();
    assert.match(await p.title(), noteRe);
    const dom = await p.page.evaluate(() => {
      const out = document.getElementById('out');
      return {
        imgs: out.querySelectorAll('img, b, i').length, owned: window.__owned === 1,
        rows: [...out.querySelectorAll('p:not(.msg)')].map((r) => ({ cls: r.className, tr: r.querySelector('.tr').textContent, dirs: [...r.querySelectorAll('[dir]')].map((s) => s.dir) })),
        msg: [...out.querySelectorAll('p.msg')].map((m) => m.textContent),
      };
    });
    assert.equal(dom.imgs, 0);
    assert.equal(dom.owned, false);
    assert.ok(dom.rows.every((r) => r.dirs.join() === 'auto,auto'));
    assert.ok(dom.rows.every((r) => r.cls === (block ? 'block' : '')));
    if (block) assert.deepEqual(dom.msg, ['<i>slow</i>']);
    else assert.equal(dom.rows[0].tr, evil);
    assert.deepEqual(emitted(calls, 'qvx:read-timing')[0].langs, ['de', 'fr']);
    assert.deepEqual((await p.state()).lastSeen, []);
    await p.close();
  }
  const p = await openBox({ reads: [{ ok: true, lines: [] }] });
  await p.read();
  assert.equal(await p.title(), 'nothing to read');
  assert.equal((await p.panel()).text, 'Nothing readable in the box.');
  await p.close();
});

test('bad answers: huge, odd lines, right-to-left text; the page never throws and busy clears', async () => {
  const many = Array.from({ length: 70000 }, (_, i) => ({ src: `line ${i} ` + 'x'.repeat(60), out: `Zeile ${i} ` + 'y'.repeat(60) }));
  const answers = [
    current({ de: { lines: many } }, many.map((l) => l.src)),
    current({ de: { lines: [null, 5, { src: 3, out: ['x'] }, { out: 'only out' }, { src: 'only src' }] }, fr: 'nope', ar: { lines: [{ src: 'hi', out: 'مرحبا بالعالم' }] } }),
    current({ he: { lines: [{ src: 'mixed', out: 'שלום world 123' }] } }),
    { ok: true, by_lang: 'nope' },
  ];
  const p = await openBox({ reads: answers });
  const first = await p.read('qvx:read', 90000);
  const [big] = emitted(first, 'qvx:translations');
  assert.equal(big.by_lang.de.lines.length, 70000);
  const second = emitted(await p.read('qvx:read', 30000), 'qvx:translations')[0];
  assert.deepEqual(second.by_lang, {
    de: { lines: [{ src: '', out: 'only out' }, { src: 'only src', out: '' }] },
    ar: { lines: [{ src: 'hi', out: 'مرحبا بالعالم' }] },
  });
  assert.equal(emitted(await p.read(), 'qvx:translations')[0].by_lang.he.lines[0].out, 'שלום world 123');
  const fourth = await p.read();
  assert.deepEqual(emitted(fourth, 'qvx:translations'), []);
  assert.equal(await p.title(), 'The server answered without any lines.');
  assert.deepEqual(p.errors.filter((e) => /pageerror/.test(e)), []);
  assert.equal((await p.state()).busy, false);
  await p.close();
});

test('without a token nothing is captured or sent', async () => {
  const p = await openBox({ storage: { 'qvx.prefs.v5': PREFS } });
  const calls = await p.read();
  assert.deepEqual(invoked(calls, 'capture_box'), []);
  assert.deepEqual(p.sent, []);
  assert.equal(await p.title(), 'sign in first');
  await p.close();
});

test('a flyout command that fails is said on the bar and the read goes on', async () => {
  const p = await openBox({
    reads: [current({ de: { lines: [{ src: 'Hallo', out: 'Hello' }] } }, ['Hallo'])],
    answers: { 'invoke:place_flyout': { error: 'the flyout is not open' } },
  });
  const calls = await p.read();
  assert.equal(emitted(calls, 'qvx:translations').length, 1);
  assert.equal(emitted(calls, 'qvx:flyout-placed').length, 0);
  assert.equal((await p.state()).flyoutPlaced, false, 'the next read tries the placement again');
  assert.match(await p.title(), /^1 language → en/);
  await p.close();
});

test('auto-read follows the preferences; without the native command a local timer reads', async () => {
  const p = await openBox({ storage: { ...SIGNED_IN, 'qvx.prefs.v5': { ...PREFS, auto: true, autoSecs: 1 } } });
  assert.deepEqual(invoked(await p.calls(), 'set_auto_read'), [{ enabled: true, intervalSecs: 2 }]);
  await p.clearCalls();
  await p.page.evaluate(() => localStorage.setItem('qvx.prefs.v5', JSON.stringify({ auto: false })));
  await p.push('qvx:output', { lang: 'de', colour: '#e0524f' });
  await until(p.page, () => window.__qvxFake.calls.some((c) => c.name === 'set_auto_read'));
  assert.deepEqual(invoked(await p.calls(), 'set_auto_read'), [{ enabled: false, intervalSecs: 3 }]);
  const looks = await p.page.evaluate(() => ({ edge: document.documentElement.style.getPropertyValue('--edge'), title: document.title }));
  assert.deepEqual(looks, { edge: '#e0524f', title: 'Tessivane™ — de' });
  await p.close();

  const q = await openBox({
    storage: { ...SIGNED_IN, 'qvx.prefs.v5': { ...PREFS, auto: true, autoSecs: 2 } },
    answers: { 'invoke:set_auto_read': { error: 'Command set_auto_read not found' }, 'invoke:capture_box': { changed: false, image: null } },
  });
  await until(q.page, () => window.__qvxFake.calls.filter((c) => c.name === 'capture_box').length >= 1);
  assert.deepEqual(invoked(await q.calls(), 'capture_box')[0], { force: false });
  await q.close();
});

test('sleep and wake', async () => {
  const p = await openBox();
  await p.clearCalls();
  await p.push('qvx:sleep', null);
  const asleep = await p.page.evaluate(() => ({ read: document.getElementById('read').disabled, title: document.getElementById('title').textContent, out: document.getElementById('out').hidden }));
  assert.deepEqual(asleep, { read: true, title: 'asleep — sign in first', out: true });
  assert.deepEqual(invoked(await p.calls(), 'set_auto_read'), [{ enabled: false }]);
  await p.clearCalls();
  await p.push('qvx:wake', null);
  await until(p.page, () => window.__qvxFake.calls.some((c) => c.name === 'set_auto_read'));
  const awake = await p.page.evaluate(() => ({ read: document.getElementById('read').disabled, title: document.getElementById('title').textContent }));
  assert.deepEqual(awake, { read: false, title: 'ready' });
  await p.close();
});

// A sign-out while a read is on its way: once during the capture, once while
// the request is out (the server answers only after the sign-out). Either way
// the read ends without showing or sending anything more.
test('a read that ends after a sign-out shows nothing and sends nothing more', async () => {
  const answer = current({ de: { lines: [{ src: 'Hallo', out: 'Hello' }] } }, ['Hallo']);
  for (const during of ['capture', 'request']) {
    let release;
    const held = new Promise((r) => { release = r; });
    const p = await openBox({
      reads: [answer],
      extraFetch: async (req) => { if (req.path === '/api/tessivane/read') await held; return null; },
    });
    await p.clearCalls();
    if (during === 'capture') {
      // The sleep arrives before the capture's answer does.
      await p.page.evaluate(() => {
        window.__box.read(false);
        window.__QVX__.__deliver(JSON.stringify({ event: 'qvx:sleep', payload: {} }));
      });
      release();
    } else {
      await p.page.evaluate(() => { window.__box.read(false); });
      await until(p.page, () => window.__qvxFake.calls.some((c) => c.kind === 'shell' && c.op === 'http:fetch'));
      await p.push('qvx:sleep', {});
      release();
    }
    await until(p.page, () => !window.__box.state.busy);
    // Give a late answer every chance to land.
    await p.page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
    const calls = await p.calls();
    assert.deepEqual(invoked(calls, 'show_flyout'), [], during);
    assert.deepEqual(invoked(calls, 'place_flyout'), [], during);
    for (const ev of ['qvx:flyout-placed', 'qvx:translations', 'qvx:read-timing']) assert.deepEqual(emitted(calls, ev), [], `${during}: ${ev}`);
    assert.equal(p.sent.some((s) => s.path === '/api/tessivane/usage-ping'), false, `${during}: no usage request`);
    if (during === 'capture') assert.deepEqual(p.reads(), [], 'no read request after the sign-out');
    else assert.ok(calls.some((c) => c.kind === 'shell' && c.op === 'http:fetch_cancel'), 'the request in flight is cancelled');
    assert.equal(await p.title(), 'asleep — sign in first', during);
    assert.deepEqual(await p.panel(), { hidden: true, text: '', html: '' }, during);
    assert.equal(await p.page.evaluate(() => document.getElementById('read').disabled), true, during);
    assert.deepEqual((await p.state()).lastSeen, [], during);
    assert.deepEqual(p.errors, [], during);
    await p.close();
  }
});

test('the update offer takes the title while idle and opens the settings at the install button', async () => {
  const p = await openBox();
  const look = () => p.page.evaluate(() => ({ title: !document.getElementById('title').hidden, upd: document.getElementById('box-upd').hidden ? null : document.getElementById('box-upd').textContent }));
  await p.push('qvx:update', { state: 'checking' });
  assert.deepEqual(await look(), { title: true, upd: null });
  await p.push('qvx:update', { state: 'available', version: '5.2.0' });
  assert.deepEqual(await look(), { title: false, upd: 'Install available · 5.2.0' });
  await p.push('qvx:update', { state: 'checking' });
  assert.deepEqual(await look(), { title: false, upd: 'Install available · 5.2.0' });
  await p.clearCalls();
  await p.page.click('#box-upd');
  assert.deepEqual(emitted(await p.calls(), 'qvx:open-settings'), [{ anchor: 'qvx-update-install' }]);
  await p.page.click('#clear');
  assert.deepEqual(await look(), { title: true, upd: null }, 'a note shows instead');
  await p.push('qvx:update', { state: 'downloading', version: '5.2.0', received: 0, total: null, bps: 0 });
  await p.page.evaluate(async () => (await import('/box.js')).note('x'));
  await p.page.evaluate(async () => { const m = await import('/box.js'); m.state.noting = false; m.paintIdleUpdate(); });
  assert.deepEqual(await look(), { title: true, upd: null });
  await p.close();
});

test('close hides the flyout and the box; resize handles hand the gesture to the shell', async () => {
  const p = await openBox();
  await p.clearCalls();
  await p.page.click('#close');
  await until(p.page, () => window.__qvxFake.calls.some((c) => c.op === 'window:hide'));
  const calls = await p.calls();
  assert.deepEqual(invoked(calls, 'show_flyout'), [{ show: false }]);
  await p.clearCalls();
  const dirs = await p.page.evaluate(() => [...document.querySelectorAll('.rz')].map((e) => e.dataset.dir));
  assert.deepEqual(dirs, ['North', 'South', 'West', 'East', 'NorthWest', 'NorthEast', 'SouthWest', 'SouthEast']);
  const box = await p.page.locator('.rz-se').boundingBox();
  await p.page.mouse.move(box.x + 7, box.y + 7);
  await p.page.mouse.down();
  await p.page.mouse.up();
  const ops = (await p.calls()).filter((c) => c.op === 'window:start_resize_dragging').map((c) => c.args.direction);
  assert.deepEqual(ops, ['SouthEast']);
  await p.close();
});

test('box geometry equals the capture constants; the locked frame keeps its border width', async () => {
  const p = await openBox();
  const g = await p.page.evaluate(() => {
    const r = (s) => { const b = document.querySelector(s).getBoundingClientRect(); return [b.left, b.top, b.width, b.height]; };
    const cs = getComputedStyle(document.querySelector('.box'));
    const out = document.getElementById('out');
    out.hidden = false;
    const o = r('#out');
    out.hidden = true;
    return { box: r('.box'), bar: r('.box-bar'), out: o, borders: [cs.borderTopWidth, cs.borderLeftWidth, cs.borderRightWidth, cs.borderBottomWidth] };
  });
  assert.deepEqual(g.box, [12, 12, 396, 236]);
  assert.deepEqual(g.borders, ['0px', '3px', '3px', '3px']);
  assert.deepEqual(g.bar, [15, 12, 390, 28]);
  // The panel lies exactly over the hole the core reads: (15, 40) 390 x 205.
  assert.deepEqual(g.out, [15, 40, 390, 205]);
  await p.page.evaluate(() => document.body.classList.add('is-locked'));
  await until(p.page, () => document.querySelectorAll('.runes span').length > 0);
  const locked = await p.page.evaluate(() => {
    const cs = getComputedStyle(document.querySelector('.box'));
    const layer = document.querySelector('.runes');
    // Runes are drawn as strokes (the webview lays runic text out with no
    // width), braille stays text.
    const drawn = [...layer.children].every((s) => (s.querySelector('svg path')
      ? 'ᚠᚢᚦᚨᚱᚲᚷᚹᚺᚾᛁᛃᛇᛈᛉᛋᛏᛒᛖᛗ'.includes(s.dataset.glyph) && s.getBoundingClientRect().width > 0
      : '⠞⠑⠎⠎⠊⠧⠁⠝⠑⠞⠑⠇⠍⠿⠷⠮⠾⠻'.includes(s.textContent)));
    return { width: cs.borderLeftWidth, colour: cs.borderLeftColor, clip: layer.style.clipPath, glyphs: layer.children.length, drawn };
  });
  assert.equal(locked.drawn, true);
  assert.equal(locked.width, '3px');
  assert.equal(locked.colour, 'rgba(0, 0, 0, 0)');
  assert.match(locked.clip, /^polygon\(evenodd/);
  await p.close();
});

test('rune homes every 22 px on the stroke centre line; glyph pools and twinkle', async () => {
  const p = await openBox();
  const got = await p.page.evaluate(async () => {
    const m = await import('/box-runes.js');
    const homes = m.runeHomes({ left: 12, top: 12, right: 408, bottom: 248 }, { left: 3, right: 3, bottom: 3 });
    let i = 0;
    const seq = [0.1, 0, 0.5, 0.5, 0.5];
    const g = m.glyphFor(() => seq[i++ % seq.length]);
    return { n: homes.length, first: homes.slice(0, 2), lastTop: homes.filter((h) => h.y === 12).at(-1), sides: homes.filter((h) => h.x === 13.5).length, g, lo: m.opacityAt(0, { speed: 1, phase: -Math.PI / 2 }) };
  });
  // Top/bottom: x = 13.5, 35.5 … 387.5 (18 each); sides: y = 34 … 232 (10 each).
  assert.deepEqual(got.first, [{ x: 13.5, y: 12 }, { x: 13.5, y: 246.5 }]);
  assert.deepEqual(got.lastTop, { x: 387.5, y: 12 });
  assert.equal(got.n, 18 * 2 + 10 * 2);
  assert.equal(got.sides, 2 + 10);
  assert.equal(got.g.ch, '⠞');
  assert.ok(Math.abs(got.lo - 0.06) < 1e-9);
  await p.close();
});

test('a working read after a failed one takes the old error out of the panel over the chat', async () => {
  const ok = current({ de: { lines: [{ src: 'Hallo', out: 'Hello' }] } }, ['Hallo']);
  const same = current({ de: { lines: [{ src: 'gg', out: 'gg' }] } }, ['gg']);
  for (const [name, answer] of [['lines for the flyout', ok], ['nothing to translate', same]]) {
    const p = await openBox({ reads: [{ status: 500, body: { ok: false, error: 'down' } }, answer] });
    await p.read();
    assert.deepEqual(await p.panel().then((x) => [x.hidden, x.text]), [false, 'down'], name);
    await p.read();
    assert.deepEqual(await p.panel().then((x) => [x.hidden, x.text]), [true, ''], name);
    await p.close();
  }
});

test('the bar keeps its buttons in place whatever the title shows', async () => {
  const p = await openBox();
  const places = () => p.page.evaluate(() => ['read', 'lock', 'clear', 'close']
    .map((id) => { const r = document.getElementById(id).getBoundingClientRect(); return [id, r.left, r.top, r.width, r.height]; }));
  const idle = await places();
  const shows = [
    ['a short note', async () => p.page.evaluate(async () => (await import('/box.js')).note('ready'))],
    ['a long note', async () => p.page.evaluate(async () => (await import('/box.js')).note('The server refused the read because the account has no reads left today (402).', true))],
    ['the update offer', async () => {
      await p.page.evaluate(async () => { const m = await import('/box.js'); m.state.noting = false; m.paintIdleUpdate(); });
      await p.push('qvx:update', { state: 'available', version: '5.12.104-beta.7' });
    }],
  ];
  for (const [name, show] of shows) {
    await show();
    assert.deepEqual(await places(), idle, name);
  }
  // Every control is still whole inside the bar.
  const bar = await p.page.evaluate(() => document.querySelector('.box-bar').getBoundingClientRect().right);
  for (const [id, left, , width] of idle) assert.ok(left + width <= bar, `${id} inside the bar`);
  await p.close();
});
