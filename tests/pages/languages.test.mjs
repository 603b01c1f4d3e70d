// Account languages in the settings panel: the ladder and its colours, the
// Home list, default and output rules, each failure sentence, the empty-list
// retry, the wizard's pending picks, serialised saves, and the output colour
// following a shifted ladder.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPages, until } from './lib/browser.mjs';
import { startServer } from '../server/server.mjs';

let h, s;
before(async () => { s = await startServer({ port: 0 }); h = await startPages(); });
after(async () => { await h?.stop(); await s?.stop(); });

const SETUP = { 'qvx.setup.v5': { done: true, termsVersion: 'qvx-terms-v1', acceptedAt: 1 } };
const signedIn = (token, extra = {}) => ({ ...SETUP, 'qvx.activation.v5': { token, storedAt: 1 }, ...extra });
const RUNGS = [['#e0524f', 1], ['#e08a3c', 2], ['#e0c33c', 3], ['#5fbf6a', 4], ['#3fb5b0', 5], ['#4f8fe0', 6],
  ['#5a5fd0', 7], ['#8a6fe0', 8], ['#a95fd0', 9], ['#e070a8', 0]];
const GOLD = '#e8bd4f';

const codes = (n) => Array.from({ length: n }, (_, i) => `l${i}`);
const avail = (list) => list.map((c) => ({ code: c, name: `Lang ${c}` }));
const prefs = async (p) => JSON.parse(await p.storage('qvx.prefs.v5'));
const emits = (calls, event) => calls.filter((c) => c.kind === 'emit' && c.event === event);
const posts = () => s.received().filter((r) => r.path === '/api/tessivane/languages' && r.method === 'POST');

// Opens a signed-in panel whose account has `langs` on the stand-in.
async function openWith(langs, extra = {}, opts = {}) {
  s.reset();
  const token = 'tok-' + Math.random().toString(36).slice(2);
  s.account.grant(token, 'ana');
  if (langs) s.account.setLanguages('ana', langs);
  const p = await h.open('index.html', { storage: signedIn(token, extra), server: s.origin, fetch: { origin: s.origin, caFile: s.caFile }, ...opts });
  await until(p.page, () => document.querySelector('#langpicks, .lang-msg') && !/Asking/.test(document.getElementById('body').textContent));
  return p;
}

test('the ladder: rung i mod 10, seats 1-9 then 0, the default wears gold and has no rung', async () => {
  for (const n of [1, 10, 11]) {
    const chosen = codes(n);
    const p = await openWith({ available: avail([...chosen, 'en']), chosen, default: 'en' });
    const st = await prefs(p);
    assert.deepEqual(st.langs, chosen);
    assert.equal(st.uiLang, 'en');
    assert.deepEqual(Object.keys(st.ladder), chosen, 'one entry per chosen language, in order');
    chosen.forEach((c, i) => assert.deepEqual(st.ladder[c], { name: `Lang ${c}`, colour: RUNGS[i % 10][0], seat: RUNGS[i % 10][1] }, `${n}: ${c}`));
    assert.equal(await p.storage('qvx.pagelang'), 'en');
    const seats = await p.page.$$eval('#langpicks .langpick', (rows) => rows.map((r) => {
      const seat = r.querySelector('.seat');
      return [r.getAttribute('data-lang'), getComputedStyle(seat).backgroundColor, r.className];
    }));
    assert.equal(seats[0][0], 'en');
    assert.equal(seats[0][2], 'langpick is-on is-default');
    assert.equal(seats[0][1], 'rgb(200, 150, 42)', 'the default circle wears the panel gold');
    assert.equal(seats.length, n + 1);
    await p.close();
  }
});

test('the LADDER table and its colours at the page root', async () => {
  const p = await openWith(null);
  const got = await p.page.evaluate(async () => {
    const l = await import('/languages.js');
    const root = getComputedStyle(document.documentElement);
    return l.LADDER.map((r) => [r.seat, r.name, root.getPropertyValue(r.css).trim()]);
  });
  const names = ['Red', 'Orange', 'Yellow', 'Green', 'Teal', 'Blue', 'Indigo', 'Violet', 'Purple', 'Pink'];
  assert.deepEqual(got, RUNGS.map(([c, seat], i) => [seat, names[i], c]));
  await p.close();
});

test('the Home list: default row, chosen first by name, show-all, classes and attributes', async () => {
  const p = await openWith({
    available: [{ code: 'fr', name: 'French' }, { code: 'de', name: 'German' }, { code: 'es', name: 'Español' },
      { code: 'en', name: 'English' }, { code: 'ja', name: 'Japanese' }],
    chosen: ['fr', 'de'], default: 'en',
  }, { 'qvx.prefs.v5': { out: 'fr' } });
  const rows = () => p.page.$$eval('#langpicks .langpick', (rs) => rs.map((r) => ({
    lang: r.dataset.lang, cls: r.className, title: r.title,
    tick: r.querySelector('[data-langpick]') ? r.querySelector('[data-langpick]').checked : null,
    star: !!r.querySelector('.star'), seatTitle: r.querySelector('.seat').title, seatOn: !r.querySelector('.seat').disabled,
    out: r.querySelector('.seat').classList.contains('is-out'), nm: r.querySelector('.nm').textContent,
  })));
  let got = await rows();
  assert.deepEqual(got.map((r) => r.lang), ['en', 'fr', 'de'], 'only the chosen while show-all is off');
  assert.deepEqual(got[0], { lang: 'en', cls: 'langpick is-on is-default', title: 'English — your language, always available', tick: null, star: true,
    seatTitle: 'English — speak in your own language. Click to make it the output.', seatOn: true, out: false, nm: 'English' });
  assert.deepEqual(got[1], { lang: 'fr', cls: 'langpick is-on', title: 'French', tick: true, star: false,
    seatTitle: 'French — Red. Click to send in this language.', seatOn: true, out: true, nm: 'French out' });
  assert.equal(got[2].seatTitle, 'German — Orange. Click to send in this language.');
  assert.equal(await p.page.textContent('[data-langs-more]'), 'Show all languages — 2 more');
  assert.equal(await p.page.textContent('#foot-out'), 'Output: fr');
  await p.page.click('[data-langs-more]');
  got = await rows();
  assert.deepEqual(got.map((r) => r.lang), ['en', 'fr', 'de', 'es', 'ja'], 'then the rest, by name ignoring accents');
  assert.deepEqual([got[3].tick, got[3].seatOn, got[3].seatTitle, got[3].cls], [false, false, 'Tick it first', 'langpick']);
  assert.equal(await p.page.textContent('[data-langs-more]'), 'Show only the ones I use');
  assert.deepEqual(await p.page.$$eval('select[data-langdefault] option', (os) => os.map((o) => [o.value, o.selected])),
    [['fr', false], ['de', false], ['es', false], ['en', true], ['ja', false]]);
  // The map picker's toolbar sits in its host, once, above the list.
  assert.equal(await p.page.$$eval('#qvx-lang-toolbar-host.qvx-lang-toolbar-host', (e) => e.length), 1);
  assert.equal(await p.page.$$eval('#qvx-lang-toolbar-host > .qvx-langmap-open #qvx-langmap-open-btn', (e) => e.length), 1);
  await p.close();
});

test('the language list is a grid of three cells of at least 128 px in the 460 px panel', async () => {
  const p = await openWith({ available: avail(codes(9)), chosen: [], default: null });
  const cols = await p.page.$eval('#langpicks', (g) => getComputedStyle(g).gridTemplateColumns.split(' ').map(parseFloat));
  assert.equal(cols.length, 3, String(cols));
  assert.ok(cols.every((w) => w >= 128), String(cols));
  await p.close();
});

test('unticking the first of three shifts the ladder, and a chosen output follows its new colour', async () => {
  const p = await openWith({ available: avail(['a', 'b', 'c', 'en']), chosen: ['a', 'b', 'c'], default: 'en' },
    { 'qvx.prefs.v5': { out: 'c', outColour: '#e0c33c' } });
  await p.clearCalls();
  await p.page.click('[data-langpick="a"]');
  await until(p.page, () => !document.querySelector('[data-langpick="a"]:checked') && document.getElementById('lang-note').textContent === '');
  assert.deepEqual(posts().at(-1).body, { languages: ['b', 'c'] }, 'the default is not sent');
  const st = await prefs(p);
  assert.deepEqual(st.langs, ['b', 'c']);
  assert.deepEqual([st.ladder.b.colour, st.ladder.c.colour], ['#e0524f', '#e08a3c']);
  assert.equal(st.out, 'c', 'the output language itself stays');
  assert.equal(st.outColour, '#e08a3c');
  assert.deepEqual(emits(await p.calls(), 'qvx:output').map((c) => c.payload), [{ lang: 'c', colour: '#e08a3c' }]);
  await p.close();
});

test('output circles: a chosen rung colour, the default in root gold', async () => {
  const p = await openWith({ available: avail(['a', 'b', 'en']), chosen: ['a', 'b'], default: 'en' });
  for (const [code, colour] of [['b', '#e08a3c'], ['en', GOLD]]) {
    await p.clearCalls();
    await p.page.click(`[data-outlang="${code}"]`);
    await until(p.page, (c) => document.getElementById('foot-out').textContent === 'Output: ' + c, code);
    assert.deepEqual(emits(await p.calls(), 'qvx:output').map((c) => c.payload), [{ lang: code, colour }]);
    const st = await prefs(p);
    assert.deepEqual([st.out, st.outColour], [code, colour]);
  }
  await p.close();
});

test('a new default carries an output that was the old default, with colour null; a chosen output stays', async () => {
  for (const [out, moves] of [['en', true], [null, true], ['a', false]]) {
    const p = await openWith({ available: avail(['a', 'b', 'en', 'pt']), chosen: ['a', 'b'], default: 'en' },
      { 'qvx.prefs.v5': { out } });
    await p.clearCalls();
    await p.page.selectOption('select[data-langdefault]', 'pt');
    await until(p.page, () => document.getElementById('lang-note').textContent === '' && document.querySelector('select[data-langdefault]').value === 'pt');
    assert.deepEqual(posts().at(-1).body, { languages: ['a', 'b'], default: 'pt' });
    const st = await prefs(p);
    assert.equal(st.uiLang, 'pt');
    assert.equal(await p.storage('qvx.pagelang'), 'pt');
    const outs = emits(await p.calls(), 'qvx:output').map((c) => c.payload);
    if (moves) {
      assert.equal(st.out, 'pt');
      assert.equal(st.outColour, null);
      assert.deepEqual(outs, [{ lang: 'pt', colour: null }]);
    } else {
      assert.equal(st.out, 'a');
      assert.deepEqual(outs, []);
    }
    await p.close();
  }
});

test('the first load sets an unset output to the default, without an event', async () => {
  const p = await openWith({ available: avail(['a', 'en']), chosen: ['a'], default: 'en' });
  const st = await prefs(p);
  assert.deepEqual([st.out, st.outColour], ['en', null]);
  assert.deepEqual(emits(await p.calls(), 'qvx:output'), []);
  assert.equal(await p.page.textContent('#foot-out'), 'Output: en');
  await p.close();
});

// Answers of the languages endpoint and the sentence each shows.
const SENTENCES = [
  ['HTML page with 200', { status: 200, headers: { 'content-type': 'text/html' }, body: '<html>hi</html>' },
    'This server does not have the languages endpoint yet — it needs a restart.'],
  ['JSON type, broken body', { status: 502, headers: { 'content-type': 'application/json' }, body: '{"ok":tr' }, 'Server answered 502 with nothing usable.'],
  ['JSON type, empty body', { status: 200, headers: { 'content-type': 'application/json; charset=utf-8' }, body: '' }, 'Server answered 200 with nothing usable.'],
  ['ok:false with error', { status: 403, body: { ok: false, error: 'Your plan has no <b>languages</b>.', code: 'PLAN' } }, 'Your plan has no <b>languages</b>.'],
  ['ok:false without error', { status: 500, body: { ok: false } }, 'Server answered 500.'],
  ['ok not exactly true', { status: 200, body: { ok: 'true', available: [] } }, 'Server answered 200.'],
  ['a request that fails', { throw: 'connect ECONNREFUSED' }, 'connect ECONNREFUSED'],
];

test('each failed load shows its sentence in place of the list, as text', async () => {
  for (const [name, answer, sentence] of SENTENCES) {
    const p = await h.open('index.html', { storage: signedIn('tok'), fetch: () => answer });
    await until(p.page, () => document.querySelector('.lang-msg') && !/Asking/.test(document.querySelector('.lang-msg').textContent));
    assert.equal(await p.page.textContent('.lang-msg'), sentence, name);
    assert.equal(await p.page.$$eval('.lang-msg b', (b) => b.length), 0, `${name}: markup stays text`);
    assert.deepEqual(p.errors.filter((e) => /pageerror/.test(e)), [], name);
    await p.close();
  }
});

test('without a token no languages request is made', async () => {
  const p = await h.open('index.html', { storage: SETUP, fetch: () => ({ status: 500 }) });
  await until(p.page, () => document.getElementById('foot-size').textContent.includes('v'));
  const got = await p.page.evaluate(async () => {
    const l = await import('/languages.js');
    const r = [];
    for (const f of [() => l.readLanguages(), () => l.saveLanguages(['de'])]) {
      try { await f(); r.push('resolved'); } catch (e) { r.push(e.message); }
    }
    return r;
  });
  assert.deepEqual(got, ['Sign in first.', 'Sign in first.']);
  assert.equal((await p.calls()).filter((c) => c.op === 'http:fetch').length, 0);
  await p.close();
});

test('an empty list shows lang.none and is asked again, at most fifteen times in a row', async () => {
  let gets = 0;
  const p = await h.open('index.html', {
    storage: signedIn('tok'),
    fetch: ({ method }) => { if (method === 'GET') gets += 1; return { status: 200, body: { ok: true, available: [], chosen: [], default: null } }; },
  });
  await until(p.page, () => document.querySelector('.lang-msg') && !/Asking/.test(document.querySelector('.lang-msg').textContent));
  assert.equal(await p.page.textContent('.lang-msg'), 'This server has no translation languages installed yet.');
  const policy = await p.page.evaluate(async () => {
    const m = await import('/app.js');
    const was = { ...m.EMPTY_RETRY };
    m.EMPTY_RETRY.ms = 20;
    return was;
  });
  assert.deepEqual(policy, { ms: 4000, max: 15 });
  // The first retry still waits its 4000 ms; after that each comes in 20 ms.
  await new Promise((r) => setTimeout(r, 4000 + 20 * 15 + 1500));
  assert.equal(gets, 16, 'the first load and fifteen retries; the sixteenth empty answer schedules none');
  await p.close();
});

test('pending wizard picks: applied once, kept after a failed save, dropped when the account has languages', async () => {
  const PENDING = { 'qvx.lang.pending.v1': { codes: ['es', 'zz', 'de', 'es'], at: '2024-01-01T00:00:00.000Z' } };
  // A failed save keeps them.
  s.reset();
  s.account.grant('tok-p', 'ana');
  s.account.setLanguages('ana', { available: avail(['de', 'es', 'en']), chosen: [], default: 'en' });
  let fail = true;
  const flaky = async (req) => {
    if (req.method === 'POST' && fail) return { status: 503, body: { ok: false, error: 'The translator is busy.' } };
    return null;
  };
  const forward = { origin: s.origin, caFile: s.caFile };
  const p = await h.open('index.html', {
    storage: signedIn('tok-p', PENDING), server: s.origin,
    fetch: async (req) => (await flaky(req)) || forwardTo(forward, req),
  });
  await until(p.page, () => document.getElementById('lang-note') && document.getElementById('lang-note').textContent === 'The translator is busy.');
  assert.notEqual(await p.storage('qvx.lang.pending.v1'), null, 'a failed save keeps the picks');
  // The next load applies them, once, with the offered codes in pick order.
  fail = false;
  await p.page.evaluate(async () => { const m = await import('/app.js'); await m.loadLanguages(); });
  await until(p.page, () => document.querySelectorAll('[data-langpick]:checked').length === 2);
  assert.equal(await p.storage('qvx.lang.pending.v1'), null);
  assert.deepEqual(posts().map((r) => r.body), [{ languages: ['es', 'de'] }]);
  await p.page.evaluate(async () => { const m = await import('/app.js'); await m.loadLanguages(); });
  assert.equal(posts().length, 1, 'applied once');
  await p.close();

  // An account that already has languages keeps them and drops the picks.
  const q = await openWith({ available: avail(['de', 'es', 'en']), chosen: ['de'], default: 'en' }, PENDING);
  await until(q.page, async () => localStorage.getItem('qvx.lang.pending.v1') === null);
  assert.equal(posts().length, 0);
  await q.close();

  // Picks that name no offered language remove the record and save nothing.
  const r = await openWith({ available: avail(['de', 'en']), chosen: [], default: 'en' },
    { 'qvx.lang.pending.v1': { codes: ['zz', 'mzbin'] } });
  await until(r.page, async () => localStorage.getItem('qvx.lang.pending.v1') === null);
  assert.equal(posts().length, 0);
  await r.close();
});

// Forwards one request of the page to the stand-in and returns its answer.
async function forwardTo({ origin, caFile }, req) {
  const { request } = await import('node:https');
  const { readFileSync } = await import('node:fs');
  return new Promise((resolve) => {
    const q = request(new URL(req.path, origin), { method: req.method, headers: req.headers, ca: readFileSync(caFile) }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    q.on('error', (e) => resolve({ throw: e.message }));
    q.end(req.body || undefined);
  });
}

test('two quick ticks both reach the server, each save built on the last answer', async () => {
  const p = await openWith({ available: avail(['a', 'b', 'c', 'en']), chosen: [], default: 'en' });
  s.account.saveDelay(400);
  await p.page.check('[data-langpick="a"]');
  await p.page.check('[data-langpick="b"]');
  await until(p.page, () => document.querySelectorAll('[data-langpick]:checked').length === 2 && document.getElementById('lang-note').textContent === '');
  assert.deepEqual(posts().map((r) => r.body), [{ languages: ['a'] }, { languages: ['a', 'b'] }]);
  assert.deepEqual(s.account.languagesOf('ana').chosen, ['a', 'b']);
  assert.deepEqual((await prefs(p)).langs, ['a', 'b']);
  await p.close();
});

test('a failed save leaves the list, the ladder and the output as they were and shows the sentence', async () => {
  const p = await openWith({ available: avail(['a', 'b', 'en']), chosen: ['a'], default: 'en' }, { 'qvx.prefs.v5': { out: 'a', outColour: '#e0524f' } });
  const before = await prefs(p);
  s.account.switch('/api/tessivane/languages', 'okfalse');
  await p.page.click('[data-langs-more]');
  await p.page.check('[data-langpick="b"]');
  await until(p.page, () => document.getElementById('lang-note').textContent === 'The stand-in refuses on purpose.');
  assert.equal(await p.page.isChecked('[data-langpick="b"]'), false, 'the tick snaps back');
  const st = await prefs(p);
  for (const k of ['langs', 'ladder', 'out', 'outColour', 'uiLang']) assert.deepEqual(st[k], before[k], k);
  await p.close();
});

test('bad lists: unknown and duplicate codes, markup in names, a default nobody offers, 500 languages', async () => {
  const many = Array.from({ length: 500 }, (_, i) => ({ code: `x${i}`, name: `<img src=x onerror=alert(1)>${i}` }));
  const answer = {
    ok: true,
    available: [{ code: 'de', name: 'German' }, { code: 'de', name: 'Again' }, { code: '', name: 'Blank' }, { name: 'No code' }, null,
      { code: 'hx', name: '<b>Bold</b> & "q"' }, ...many],
    chosen: ['de', 'de', 'unknown', 'hx', 7],
    default: 'zz',
  };
  const p = await h.open('index.html', { storage: signedIn('tok'), fetch: () => ({ status: 200, body: answer }) });
  await until(p.page, () => document.getElementById('langpicks'));
  const got = await p.page.evaluate(() => {
    const rows = [...document.querySelectorAll('#langpicks .langpick')].map((r) => r.dataset.lang);
    return { rows, unique: new Set(rows).size, injected: document.querySelectorAll('#langpicks img, #langpicks b').length,
      hx: document.querySelector('[data-lang="hx"] .nm').textContent, def: document.querySelector('.is-default').dataset.lang };
  });
  assert.equal(got.unique, got.rows.length, 'no duplicate rows');
  assert.deepEqual(got.rows.slice(0, 3), ['zz', 'hx', 'de'], 'the default first, then the chosen by name');
  assert.equal(got.injected, 0);
  assert.equal(got.hx, '<b>Bold</b> & "q"');
  await p.page.click('[data-langs-more]');
  assert.equal(await p.page.$$eval('#langpicks .langpick', (r) => r.length), 503);
  const st = await prefs(p);
  assert.deepEqual(st.langs, ['de', 'unknown', 'hx', '7']);
  assert.deepEqual(st.ladder.unknown, { name: 'unknown', colour: '#e08a3c', seat: 2 });
  assert.deepEqual(p.errors.filter((e) => /pageerror/.test(e)), []);
  await p.close();
});
