// Interface texts against the stand-in: the English table's fingerprint, the
// text lookup and its fallbacks, the per-language cache and when it is
// asked again, every way the request can fail (English, a warning, nothing
// stored), overlapping loads, and the panel drawing the texts as plain text.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPages, until } from './lib/browser.mjs';
import { startServer } from '../server/server.mjs';

let h, s;
before(async () => { s = await startServer({ port: 0 }); h = await startPages(); });
after(async () => { await h?.stop(); await s?.stop(); });

const SETUP = { 'qvx.setup.v5': { done: true, termsVersion: 'qvx-terms-v1', acceptedAt: 1 } };
const PATH = '/api/tessivane/ui-strings';
const asked = () => s.received().filter((r) => r.path === PATH);

// An independent fold: BigInt arithmetic reduced to signed 32 bits at the end
// of each step, over the same joined text.
function refSignature(table) {
  const joined = Object.keys(table).sort().map((k) => k + table[k]).join('|');
  let h = 0n;
  for (let i = 0; i < joined.length; i++) h = BigInt.asIntN(32, h * 31n + BigInt(joined.charCodeAt(i)));
  return h.toString();
}

// A signed-out panel (no request of its own) with the module at hand, and
// the page's "[i18n]" warnings collected.
async function openPanel(storage = {}) {
  s.reset();
  const p = await h.open('index.html', { storage: { ...SETUP, ...storage }, server: s.origin, fetch: { origin: s.origin, caFile: s.caFile } });
  p.warnings = [];
  p.page.on('console', (m) => { if (m.type() === 'warning' && m.text().startsWith('[i18n]')) p.warnings.push(m.text()); });
  await until(p.page, () => document.getElementById('foot-size').textContent.includes('v'));
  // The body runs as an expression sent by the test driver (the page's own
  // policy forbids building code from text), with the module as `m`.
  p.ui = (src, arg) => p.page.evaluate(
    `(async () => { const m = await import('/i18n.js'); const a = ${arg === undefined ? 'undefined' : JSON.stringify(arg)}; ${src} })()`);
  return p;
}

const token = () => {
  const tok = 'tok-ui-' + Math.random().toString(36).slice(2);
  s.account.grant(tok, 'ana');
  return tok;
};

test('the fingerprint of the English table', async () => {
  const p = await openPanel();
  const long = Object.fromEntries(Array.from({ length: 40 }, (_, i) => [`k.${i}`, 'text ' + i]));
  const cases = [
    [{ a: 'b' }, '3105'],                              // "ab": 97 × 31 + 98
    [{}, '0'],
    [{ b: '1', a: '2' }, refSignature({ a: '2', b: '1' })], // keys sorted: "a2|b1"
    [{ B: 'x', a: 'y' }, refSignature({ B: 'x', a: 'y' })], // code-unit order: "B" before "a"
    [{ 'k.é': 'ü—…' }, refSignature({ 'k.é': 'ü—…' })],
    [long, refSignature(long)],
  ];
  for (const [table, want] of cases) assert.equal(await p.ui('return m.signature(a);', table), want, JSON.stringify(table).slice(0, 40));
  assert.equal(await p.ui('return m.signature({ a: "b" });'), String(97 * 31 + 98));
  // A long table wraps: the stored and compared text carries its minus sign.
  const neg = Object.fromEntries(Array.from({ length: 12 }, (_, i) => [`n${i}`, 'z'.repeat(i + 3)]));
  assert.match(refSignature(neg), /^-\d+$/);
  assert.equal(await p.ui('return m.signature(a);', neg), refSignature(neg));
  const en = await p.ui('return { ...m.EN };');
  assert.equal(Object.keys(en).length, 25);
  assert.equal(en['lang.asking'], 'Asking the server…');
  assert.equal(await p.ui('return m.signature();'), refSignature(en));
  await p.close();
});

test('t: the loaded text when it is a non-empty text, else English, else the key', async () => {
  const p = await openPanel();
  const sig = await p.ui('return m.signature();');
  await p.page.evaluate((v) => localStorage.setItem('qvx.ui.fr', v), JSON.stringify({
    of: sig, strings: { 'lang.none': 'Aucune langue.', 'lang.asking': '', 'set.lead': 5, 'extra.key': 'en plus', constructor: 'C' },
  }));
  await p.ui('await m.loadUI("fr", "");');
  const rows = [
    ['lang.none', 'Aucune langue.'],
    ['lang.asking', 'Asking the server…'],   // empty translation: English
    ['set.lead', 'Keys, mic, and how text leaves.'], // not a text: English
    ['home.lead', 'Speak it. Send it. Pick who hears it.'], // missing: English
    ['extra.key', 'en plus'],
    ['no.such.key', 'no.such.key'],           // in neither table: the key
    ['constructor', 'C'],
    ['toString', 'toString'],                 // never the object's prototype
  ];
  for (const [key, want] of rows) assert.equal(await p.ui('return m.t(a);', key), want, key);
  await p.close();
});

test('en or english in any case makes no request and empties the table', async () => {
  const p = await openPanel();
  const tok = token();
  await p.ui('await m.loadUI("fr", a);', tok);
  assert.equal(await p.ui('return m.t("lang.none");'), '[fr] This server has no translation languages installed yet.');
  const before = asked().length;
  for (const lang of ['en', 'EN', 'English', 'ENGLISH', 'eNgLiSh', '', null, undefined]) {
    await p.ui('await m.loadUI("fr", a);', tok);  // French again, from the cache
    const got = await p.ui('const r = await m.loadUI(a, "tok-x"); return [Object.keys(r).length, m.t("lang.none")];', lang);
    assert.deepEqual(got, [0, 'This server has no translation languages installed yet.'], String(lang));
  }
  assert.equal(asked().length, before, 'no request');
  assert.equal(await p.storage('qvx.ui.en'), null);
  assert.equal(await p.storage('qvx.ui.english'), null);
  await p.close();
});

test('the request, the cache entry, and when the cache is asked again', async () => {
  const p = await openPanel();
  const tok = token();
  const sig = await p.ui('return m.signature();');
  const en = await p.ui('return { ...m.EN };');
  await p.ui('await m.loadUI(" FR ", a);', tok);
  const [req] = asked();
  assert.equal(req.method, 'POST');
  assert.equal(req.headers.authorization, 'Bearer ' + tok);
  assert.equal(req.headers['content-type'], 'application/json');
  assert.deepEqual(req.body, { lang: 'fr', strings: en });
  const entry = JSON.parse(await p.storage('qvx.ui.fr'));
  assert.deepEqual(Object.keys(entry), ['of', 'strings']);
  assert.equal(entry.of, sig);
  assert.equal(entry.strings['home.lead'], '[fr] Speak it. Send it. Pick who hears it.');

  // A matching entry is loaded without a request, with or without a token.
  for (const tk of [tok, '']) {
    await p.ui('await m.loadUI("en", "");');
    await p.ui('await m.loadUI("fr", a);', tk);
    assert.equal(await p.ui('return m.t("set.lead");'), '[fr] Keys, mic, and how text leaves.');
  }
  assert.equal(asked().length, 1);

  // An entry for another English table (one text edited), or one that does
  // not read, is asked again and replaced.
  const stale = [
    JSON.stringify({ of: String(Number(sig) + 1), strings: { 'set.lead': 'old' } }),
    JSON.stringify({ of: Number(sig), strings: { 'set.lead': 'old' } }), // the number, not its text
    JSON.stringify({ of: sig, strings: ['old'] }),
    JSON.stringify({ of: sig }),
    '{"of":', 'null', '"text"',
  ];
  for (const [i, text] of stale.entries()) {
    await p.page.evaluate((v) => localStorage.setItem('qvx.ui.fr', v), text);
    await p.ui('await m.loadUI("fr", a);', tok);
    assert.equal(asked().length, 2 + i, text);
    assert.equal(await p.ui('return m.t("set.lead");'), '[fr] Keys, mic, and how text leaves.', text);
    assert.equal(JSON.parse(await p.storage('qvx.ui.fr')).of, sig, text);
  }
  // Other languages keep their own entries.
  await p.ui('await m.loadUI("de", a);', tok);
  assert.ok(await p.storage('qvx.ui.fr'));
  assert.equal(JSON.parse(await p.storage('qvx.ui.de')).strings['set.lead'], '[de] Keys, mic, and how text leaves.');
  assert.deepEqual(p.warnings, []);
  await p.close();
});

test('without a token and without a cache entry: English, no request', async () => {
  const p = await openPanel();
  for (const tk of ['', null, undefined, 42]) {
    const n = await p.ui('const r = await m.loadUI("de", a); return Object.keys(r).length;', tk);
    assert.equal(n, 0);
  }
  assert.equal(asked().length, 0);
  await p.close();
});

// Each failure leaves the interface English (not the language before), keeps
// no cache entry and says why in a console warning.
test('every failure: English, not the previous language, nothing stored, a warning', async () => {
  const cases = [
    ['ok without strings', (tok) => { s.ui.shape = 'nostrings'; return tok; }, /without a table/],
    ['ok false', (tok) => { s.ui.shape = 'okfalse'; return tok; }, /The stand-in refuses on purpose/],
    ['strings not an object', (tok) => { s.ui.shape = 'array'; return tok; }, /without a table/],
    ['not JSON', (tok) => { s.ui.shape = 'notjson'; return tok; }, /200 with no JSON/],
    ['HTML page', (tok) => { s.fail(PATH, 'html'); return tok; }, /200 with no JSON/],
    ['status 500', (tok) => { s.fail(PATH, '500'); return tok; }, /failed on purpose/],
    ['connection dropped', (tok) => { s.fail(PATH, 'drop'); return tok; }, /interface stayed English: \S/],
    ['no answer at all', (tok) => { s.fail(PATH, 'stall'); return tok; }, /no answer within 0.3 s/],
    ['language not offered', (tok) => tok, /No interface texts for xx/, 'xx'],
    ['token refused', () => 'tok-unknown', /Sign in again/],
  ];
  for (const [name, arrange, why, lang = 'de'] of cases) {
    const p = await openPanel();
    const tok = token();
    await p.ui('await m.loadUI("fr", a);', tok);
    assert.equal(await p.ui('return m.t("mic.note");'), '[fr] Leave on system default and it follows whatever Windows is using.');
    const use = arrange(tok);
    // Only the stalled answer is to run into the limit; any other answer may
    // take longer than 0.3 s on a loaded machine.
    await p.ui('m.TIMING.timeoutMs = a;', name === 'no answer at all' ? 300 : 60000);
    const got = await p.ui('const r = await m.loadUI(a[0], a[1]); return [Object.keys(r).length, m.t("mic.note")];', [lang, use]);
    assert.deepEqual(got, [0, 'Leave on system default and it follows whatever Windows is using.'], name);
    assert.equal(asked().length, 2, name);
    assert.equal(await p.storage('qvx.ui.' + lang), null, name);
    await until(p.page, () => true);
    assert.equal(p.warnings.length, 1, `${name}: ${p.warnings}`);
    assert.match(p.warnings[0], /^\[i18n\] interface stayed English:/, name);
    assert.match(p.warnings[0], why, name);
    assert.deepEqual(p.errors, [], name);
    await p.close();
  }
});

test('a refused page storage loses only the cache; the table serves this run', async () => {
  const p = await openPanel();
  const tok = token();
  await p.page.evaluate(() => { Storage.prototype.setItem = () => { throw new DOMException('full', 'QuotaExceededError'); }; });
  await p.ui('await m.loadUI("fr", a);', tok);
  assert.equal(await p.ui('return m.t("tts.hint");'), '[fr] Says each translation as it arrives, in this language.');
  assert.equal(await p.storage('qvx.ui.fr'), null);
  assert.deepEqual(p.warnings, []);
  await p.close();
});

test('overlapping loads: the language asked for last is the one shown', async () => {
  const p = await openPanel();
  const tok = token();
  s.ui.delayFor = 'fr';
  s.ui.delayMs = 700;
  const got = await p.ui(`
    const slow = m.loadUI('fr', a);
    await m.loadUI('de', a);
    const mid = m.t('home.lead');
    await slow;
    return [mid, m.t('home.lead')];`, tok);
  assert.deepEqual(got, ['[de] Speak it. Send it. Pick who hears it.', '[de] Speak it. Send it. Pick who hears it.']);
  // The slow answer is still a good translation of French: it is kept.
  assert.equal(JSON.parse(await p.storage('qvx.ui.fr')).strings['home.lead'], '[fr] Speak it. Send it. Pick who hears it.');
  // And leaving for English while a request is out stays English.
  await p.page.evaluate(() => localStorage.removeItem('qvx.ui.fr'));
  const eng = await p.ui("const slow = m.loadUI('fr', a); await m.loadUI('en', a); await slow; return m.t('home.lead');", tok);
  assert.equal(eng, 'Speak it. Send it. Pick who hears it.');
  await p.close();
});

// The panel: the account's default language speaks the notes, a change of
// default follows, a language without texts falls back to English, a
// translation is drawn as text, and a restart takes the cache.
test('the panel speaks the account default, follows a change, and draws texts as text', async () => {
  s.reset();
  const tok = token();
  s.account.setLanguages('ana', {
    available: [{ code: 'fr', name: 'French' }, { code: 'de', name: 'German' }, { code: 'xx', name: 'Nowhere' }, { code: 'en', name: 'English' }],
    chosen: ['de'], default: 'fr',
  });
  const storage = { ...SETUP, 'qvx.activation.v5': { token: tok, storedAt: 1 } };
  const open = () => h.open('index.html', { storage, server: s.origin, fetch: { origin: s.origin, caFile: s.caFile } });
  const note = (p) => p.page.textContent('.sect .row small');
  const NOTE = 'The interface speaks this, and the talk button sends it.';
  let p = await open();
  await until(p.page, (n) => (document.querySelector('.sect .row small') || {}).textContent === '[fr] ' + n, NOTE);
  assert.deepEqual(asked().map((r) => [r.body.lang, r.headers.authorization]), [['fr', 'Bearer ' + tok]]);

  await p.page.selectOption('select[data-langdefault]', 'xx');
  await until(p.page, (n) => document.querySelector('.sect .row small').textContent === n && document.getElementById('lang-note').textContent === '', NOTE);
  assert.equal(await note(p), NOTE, 'no texts for it: English, not French');

  s.ui.shape = 'markup';
  await p.page.selectOption('select[data-langdefault]', 'de');
  await until(p.page, () => document.querySelector('.sect .row small').textContent.startsWith('<b>'));
  assert.equal(await note(p), `<b>[de] ${NOTE}</b>`);
  assert.equal(await p.page.$$eval('.sect .row small b', (b) => b.length), 0, 'never read as markup');
  const frEntry = await p.storage('qvx.ui.fr');
  await p.close();

  // A new start with the default back on French and the cache of the first
  // run: the texts are there without a request.
  s.account.setLanguages('ana', { ...s.account.languagesOf('ana'), default: 'fr' });
  const before = asked().length;
  p = await h.open('index.html', { storage: { ...storage, 'qvx.ui.fr': frEntry }, server: s.origin, fetch: { origin: s.origin, caFile: s.caFile } });
  await until(p.page, (n) => (document.querySelector('.sect .row small') || {}).textContent === '[fr] ' + n, NOTE);
  assert.equal(asked().length, before);
  await p.close();
});

// The languages load waits for the texts before it writes the ladder and
// draws the list: a texts request that never answers gives way after its
// time-out, and the list arrives in English.
test('a texts request that never answers does not hold the language list', async () => {
  s.reset();
  const tok = token();
  s.account.setLanguages('ana', { available: [{ code: 'fr', name: 'French' }, { code: 'de', name: 'German' }], chosen: ['de'], default: 'fr' });
  s.fail(PATH, 'stall');
  const p = await h.open('index.html', { storage: { ...SETUP, 'qvx.activation.v5': { token: tok, storedAt: 1 } }, server: s.origin, fetch: { origin: s.origin, caFile: s.caFile } });
  await until(p.page, () => document.querySelector('#langpicks .langpick'));
  assert.equal(await p.page.textContent('.sect .row small'), 'The interface speaks this, and the talk button sends it.');
  const st = JSON.parse(await p.storage('qvx.prefs.v5'));
  assert.deepEqual([st.uiLang, st.langs], ['fr', ['de']]);
  assert.equal(asked().length, 1);
  await p.close();
});
