// The first-run wizard in headless Chromium against the stand-in server: the
// window placement, the steps and the terms gate, typed and overlay sign-in,
// the language step for a guest and for an account that has languages, the
// finish that hands the window to the panel, and the pending picks applied
// there after the first sign-in.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPages, until } from './lib/browser.mjs';
import { startServer } from '../server/server.mjs';
import { ACCOUNT } from '../server/routes-account.mjs';

let h, s;
before(async () => {
  s = await startServer({ port: 0 });
  h = await startPages();
});
after(async () => { await h?.stop(); await s?.stop(); });

const PASSWORD = 'sesame-Pw-7';
const ISO_MS = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/;
const realErrors = (p) => p.errors.filter((e) => !/\[activate\] request failed/.test(e));
const shellOps = (calls) => calls.filter((c) => c.kind === 'shell' && c.op.startsWith('window:')).map((c) => [c.op, c.args]);
const emits = (calls, event) => calls.filter((c) => c.kind === 'emit' && c.event === event);
const visibleStep = (p) => p.page.evaluate(() => [...document.querySelectorAll('.wiz__step')].filter((s) => !s.hidden).map((s) => s.dataset.step));
const note = (p) => p.page.textContent('#wake-note');

async function open(storage = {}, opts = {}) {
  const p = await h.open('setup.html', { storage, server: s.origin, fetch: { origin: s.origin, caFile: s.caFile }, viewport: { width: 600, height: 690 }, ...opts });
  await until(p.page, () => document.getElementById('setup-ver').textContent !== '');
  return p;
}

// The calls made by a page that is about to navigate away, kept in session
// storage so they can be read from the next page of the tab.
const keepCalls = (p) => p.page.evaluate(() => {
  const q = window.webkit.messageHandlers.qvx;
  const orig = q.postMessage.bind(q);
  q.postMessage = (text) => {
    const all = JSON.parse(sessionStorage.getItem('kept') || '[]');
    all.push(JSON.parse(text));
    sessionStorage.setItem('kept', JSON.stringify(all));
    return orig(text);
  };
});
const keptCalls = async (p) => JSON.parse(await p.page.evaluate(() => sessionStorage.getItem('kept') || '[]'));

async function toWake(p) {
  await p.page.click('[data-step="0"] [data-next]');
  await p.page.check('#agree-terms');
  await p.page.check('#agree-scan');
  await p.page.click('#terms-next');
  assert.deepEqual(await visibleStep(p), ['2']);
}

async function toLanguages(p) {
  await toWake(p);
  await p.page.click('#wake-skip');
  await until(p.page, () => document.querySelectorAll('#setup-langpicks .langpick').length > 0);
}

async function typeAccount(p, login, password) {
  await p.page.click('#wk-type');
  await p.page.fill('#wk-login', login);
  await p.page.fill('#wk-pass', password);
  await p.page.click('#wk-go');
}

test('the window is sized, centred, shown and focused; the footer names the version', async () => {
  const p = await open();
  const ops = shellOps(await p.calls()).map(([op, a]) => (op === 'window:set_size' ? `${op} ${a.width}x${a.height}` : op));
  assert.deepEqual(ops.slice(0, 4), ['window:set_size 600x690', 'window:center', 'window:show', 'window:set_focus']);
  assert.equal(await p.page.textContent('#setup-ver'), 'v5.1.3');
  assert.match(await p.page.textContent('.foot'), /Tessivane™ — first-run setup/);
  assert.equal(await p.page.getAttribute('#btn-close', 'title'), 'Close — setup resumes next time');
  await p.page.click('#btn-close');
  const after = shellOps(await p.calls()).map(([op]) => op);
  assert.equal(after.at(-1), 'window:hide');
  assert.equal(after.includes('window:close'), false);
  assert.deepEqual(realErrors(p), []);
  await p.close();
});

test('steps and dots move one at a time; Next of the terms needs both boxes', async () => {
  const p = await open();
  const dots = () => p.page.evaluate(() => [...document.querySelectorAll('#wiz-dots > li')].map((d) => d.classList.contains('is-on')));
  assert.deepEqual(await visibleStep(p), ['0']);
  assert.deepEqual(await dots(), [true, false, false, false]);
  await p.page.click('[data-step="0"] [data-next]');
  assert.deepEqual(await visibleStep(p), ['1']);
  assert.deepEqual(await dots(), [true, true, false, false]);
  const disabled = () => p.page.isDisabled('#terms-next');
  assert.equal(await disabled(), true);
  await p.page.check('#agree-terms');
  assert.equal(await disabled(), true, 'one box is not enough');
  await p.page.check('#agree-scan');
  assert.equal(await disabled(), false);
  await p.page.uncheck('#agree-terms');
  assert.equal(await disabled(), true, 'unticking disables again');
  await p.page.uncheck('#agree-scan');
  await p.page.check('#agree-terms');
  assert.equal(await disabled(), true);
  await p.page.click('[data-step="1"] [data-back]');
  assert.deepEqual(await visibleStep(p), ['0']);
  assert.deepEqual(await dots(), [true, false, false, false]);
  await p.close();
});

test('typed sign-in: empty fields send nothing, a refusal keeps the form, success wakes and summarises', async () => {
  s.reset();
  ACCOUNT.reset();
  const p = await open();
  await toWake(p);
  assert.equal(await note(p), 'Vantil™ opens on this screen. Your password goes to localhost and nowhere else — it is not stored on this machine.');
  assert.equal(await p.page.isHidden('#wake-form'), true);
  await p.page.click('#wk-type');
  assert.equal(await p.page.evaluate(() => document.activeElement.id), 'wk-login');
  await p.page.fill('#wk-login', '   ');
  await p.page.fill('#wk-pass', PASSWORD);
  await p.page.click('#wk-go');
  assert.equal(await note(p), 'Both the name and the password, please.');
  await p.page.fill('#wk-login', 'ana');
  await p.page.fill('#wk-pass', '');
  await p.page.click('#wk-go');
  assert.equal(await note(p), 'Both the name and the password, please.');
  assert.equal(s.received().filter((r) => r.path === '/api/tessivane/activate').length, 0);

  await p.page.fill('#wk-pass', 'wrong');
  await p.page.click('#wk-go');
  await until(p.page, () => document.getElementById('wake-note').textContent === 'That name and password do not match.');
  assert.equal(await p.storage('qvx.activation.v5'), null);
  assert.equal(await p.page.inputValue('#wk-login'), 'ana');
  assert.equal(await p.page.isEnabled('#wk-go'), true);

  await p.page.fill('#wk-login', ' ana ');
  await p.page.fill('#wk-pass', PASSWORD);
  await p.page.click('#wk-go');
  await until(p.page, () => !document.getElementById('wake-done').hidden);
  const sent = s.received().filter((r) => r.path === '/api/tessivane/activate');
  assert.deepEqual(sent.at(-1).body, { terms_version: 'qvx-terms-v1', login: 'ana', password: PASSWORD });
  assert.match(JSON.parse(await p.storage('qvx.activation.v5')).token, /^tok-ana-/);
  assert.equal(emits(await p.calls(), 'qvx:wake').length, 1);
  const look = await p.page.evaluate(() => Object.fromEntries(['wake-form', 'wake-vantil', 'wake-note', 'wake-back', 'wake-skip', 'wake-finish', 'wake-done']
    .map((id) => [id, document.getElementById(id).hidden])));
  assert.deepEqual(look, { 'wake-form': true, 'wake-vantil': true, 'wake-note': true, 'wake-back': true, 'wake-skip': true, 'wake-finish': false, 'wake-done': false });
  assert.deepEqual(await p.page.$$eval('#wake-summary .row', (rows) => rows.map((r) => r.textContent)), ['Display nameVantil™', 'Public handle—']);
  assert.equal((await p.page.textContent('#wake-done .wiz__done-lead')), 'The key turned.');

  // Finish goes to the languages; Back returns to the success block.
  await p.page.click('#wake-finish');
  assert.deepEqual(await visibleStep(p), ['3']);
  await p.page.click('[data-step="3"] [data-back]');
  assert.deepEqual(await visibleStep(p), ['2']);
  assert.equal(await p.page.isVisible('#wake-done'), true);
  assert.equal(await p.page.isVisible('#wake-finish'), true);
  assert.deepEqual(realErrors(p), []);
  await p.close();
});

test('the overlay: the request, its notes, a failure that opens the form, and the session event', async () => {
  s.reset();
  const p = await open();
  await toWake(p);
  await p.page.click('#wk-register');
  const opened = (await p.calls()).filter((c) => c.kind === 'invoke' && c.name === 'open_vantil_gate');
  assert.equal(opened.length, 1);
  assert.equal(opened[0].args.register, true);
  assert.match(opened[0].args.rt, /^[0-9a-f]{32}$/);
  await until(p.page, () => document.getElementById('wake-note').textContent.startsWith('Vantil™ is on this screen'));
  assert.equal(await note(p), 'Vantil™ is on this screen — finish the invitation, then sign in there.');
  await p.page.click('#wk-vantil');
  await until(p.page, () => document.getElementById('wake-note').textContent.includes('cube and dragon'));
  assert.equal(await note(p), 'Vantil™ is on this screen — cube and dragon, same account as the website.');

  await p.push('qvx:vantil-session', { cancel: true });
  await until(p.page, () => document.getElementById('wake-note').textContent === 'Vantil™ closed. Sign in when you are ready.');
  await p.push('qvx:vantil-session', { handoff: 'stale' });
  await until(p.page, () => document.getElementById('wake-note').textContent === 'That sign-in has expired. Open Vantil™ again.');
  assert.equal(await p.page.isVisible('#wake-form'), true);
  await p.push('qvx:vantil-session', { handoff: ' good-handoff ' });
  await until(p.page, () => !document.getElementById('wake-done').hidden);
  assert.deepEqual(s.received().filter((r) => r.path === '/api/tessivane/activate').at(-1).body, { terms_version: 'qvx-terms-v1', handoff: 'good-handoff' });
  await p.close();

  const q = await open({}, { answers: { 'invoke:open_vantil_gate': { error: 'the overlay could not open' } } });
  await toWake(q);
  await q.page.click('#wk-vantil');
  await until(q.page, () => !document.getElementById('wake-form').hidden);
  assert.equal(await note(q), 'the overlay could not open');
  await q.close();
});

test('a guest picks three languages, two by the map; Finish stores them pending and hands over to the panel', async () => {
  const p = await open();
  await toLanguages(p);
  assert.equal(await p.page.textContent('#setup-lang-count'), 'No languages picked yet.');
  const codes = await p.page.$$eval('#setup-langpicks .langpick', (rows) => rows.map((r) => r.dataset.lang));
  assert.equal(codes.length, 105);
  assert.equal(codes.includes('mzbin'), false);
  assert.equal(codes.includes('eo'), false);
  await p.page.check('[data-setup-lang="ja"]');
  // The map's apply adds after the picks, skips what is picked, offered or not.
  await p.page.evaluate(async () => (await import('/setup-langs.js')).applyFromMap(['de', 'ja', 'mzbin', 'xx', 'fr']));
  assert.deepEqual(await p.page.evaluate(async () => (await import('/setup-langs.js')).PICKS), ['ja', 'de', 'fr']);
  assert.equal(await p.page.textContent('#setup-lang-count'), '3 languages picked.');
  // Picked first, sorted by name; the filter stays applied to a redrawn list.
  const first = await p.page.$$eval('#setup-langpicks .langpick', (rows) => rows.slice(0, 4).map((r) => [r.dataset.lang, r.classList.contains('is-on')]));
  assert.deepEqual(first, [['fr', true], ['de', true], ['ja', true], ['af', false]]);
  await p.page.fill('#qvx-lang-chip-search', 'ger');
  await p.page.uncheck('[data-setup-lang="de"]');
  await p.page.check('[data-setup-lang="de"]');
  const shown = await p.page.$$eval('#setup-langpicks .langpick', (rows) => rows.filter((r) => !r.hidden).map((r) => r.dataset.lang));
  assert.deepEqual(shown, ['de']);
  assert.deepEqual(await p.page.evaluate(async () => (await import('/setup-langs.js')).PICKS), ['ja', 'fr', 'de']);

  await keepCalls(p);
  const depth = await p.page.evaluate(() => history.length);
  const before = Date.now();
  await p.page.click('#lang-finish');
  await p.page.waitForURL(/index\.html$/);
  const setup = JSON.parse(await p.storage('qvx.setup.v5'));
  assert.deepEqual(Object.keys(setup), ['done', 'termsVersion', 'acceptedAt']);
  assert.equal(setup.done, true);
  assert.equal(setup.termsVersion, 'qvx-terms-v1');
  assert.match(setup.acceptedAt, ISO_MS);
  assert.ok(Date.parse(setup.acceptedAt) >= before - 1000);
  const pending = JSON.parse(await p.storage('qvx.lang.pending.v1'));
  assert.deepEqual(pending.codes, ['ja', 'fr', 'de']);
  assert.match(pending.at, ISO_MS);
  const kept = (await keptCalls(p)).filter((m) => m.kind === 'shell').map((m) => (m.op === 'window:set_size' ? `${m.op} ${m.args.width}x${m.args.height}` : m.op));
  assert.deepEqual(kept, ['window:set_size 460x760', 'window:center']);
  assert.equal(await p.page.evaluate(() => history.length), depth, 'the page was replaced');
  // The panel opens on its gate at its standard size.
  await until(p.page, () => document.getElementById('foot-size').textContent.includes('v'));
  assert.equal(await p.page.isVisible('#gate'), true);
  assert.ok((await p.calls()).some((c) => c.kind === 'shell' && c.op === 'window:set_size' && c.args.width === 460 && c.args.height === 760));
  await p.close();
});

test('Finish without signing in and with no picks stores the setup and no pending list', async () => {
  const p = await open({ 'qvx.lang.pending.v1': { codes: ['de'], at: 'earlier' } });
  await toLanguages(p);
  await p.page.click('#lang-finish');
  await p.page.waitForURL(/index\.html$/);
  assert.equal(JSON.parse(await p.storage('qvx.setup.v5')).done, true);
  assert.equal(await p.storage('qvx.lang.pending.v1'), null);
  await until(p.page, () => document.getElementById('foot-size').textContent.includes('v'));
  assert.equal(await p.page.textContent('#gate-note'), 'Not connected.');
  await p.close();
});

test('an account with languages: ticked and read-only, the count says they are kept, Finish drops any pending list', async () => {
  ACCOUNT.reset();
  ACCOUNT.grant('tok-held', 'ana');
  const p = await open({ 'qvx.activation.v5': { token: 'tok-held', storedAt: 1 }, 'qvx.lang.pending.v1': { codes: ['ja'], at: 'x' } });
  await toLanguages(p);
  await until(p.page, () => document.getElementById('setup-lang-count').textContent.startsWith('Your account'));
  assert.equal(await p.page.textContent('#setup-lang-count'), 'Your account already has 2 languages — they are kept. Change them any time in Settings → Languages.');
  const rows = await p.page.$$eval('#setup-langpicks .langpick', (r) => r.map((x) => [x.dataset.lang, x.querySelector('input').checked]));
  assert.deepEqual(rows, [['fr', true], ['de', true], ['en', false], ['ja', false], ['pt-br', false], ['es', false]]);
  await p.page.click('[data-setup-lang="ja"]');
  await p.page.click('[data-setup-lang="de"]');
  assert.equal(await p.page.isChecked('[data-setup-lang="ja"]'), false);
  assert.equal(await p.page.isChecked('[data-setup-lang="de"]'), true);
  await p.page.evaluate(async () => (await import('/setup-langs.js')).applyFromMap(['es']));
  assert.deepEqual((await p.page.evaluate(async () => (await import('/setup-langs.js')).PICKS)).sort(), ['de', 'fr']);
  await p.page.click('#lang-finish');
  await p.page.waitForURL(/index\.html$/);
  assert.equal(await p.storage('qvx.lang.pending.v1'), null);
  await p.close();
});

test('the language list that cannot load says so, and Finish still completes', async () => {
  const p = await open();
  await p.page.route('**/assets/langmap/qvx-country-langs.json', (r) => r.fulfill({ status: 404, body: 'no' }));
  await toLanguages(p).catch(() => {});
  await until(p.page, () => document.getElementById('setup-lang-note').textContent !== '');
  assert.equal(await p.page.textContent('#setup-lang-note'), 'Could not load the language list — pick them later in Settings → Languages.');
  assert.equal(await p.page.$$eval('#setup-langpicks .langpick', (r) => r.length), 0);
  await p.page.click('#lang-finish');
  await p.page.waitForURL(/index\.html$/);
  assert.equal(JSON.parse(await p.storage('qvx.setup.v5')).done, true);
  await p.close();
});

test('guest picks wait until the first sign-in in the panel, then become the account languages once', async () => {
  s.reset();
  ACCOUNT.reset();
  ACCOUNT.setLanguages('ana', {
    available: [{ code: 'de', name: 'German' }, { code: 'fr', name: 'French' }, { code: 'en', name: 'English' }],
    chosen: [], default: 'en',
  });
  const p = await open();
  await toLanguages(p);
  for (const c of ['fr', 'ja', 'de']) await p.page.check(`[data-setup-lang="${c}"]`);
  await p.page.click('#lang-finish');
  await p.page.waitForURL(/index\.html$/);
  await until(p.page, () => document.getElementById('foot-size').textContent.includes('v'));
  await p.page.click('#btn-type-account');
  await p.page.fill('#gf-login', 'ana');
  await p.page.fill('#gf-pass', PASSWORD);
  await p.page.click('#gf-go');
  await until(p.page, () => localStorage.getItem('qvx.lang.pending.v1') === null);
  const posts = s.received().filter((r) => r.path === '/api/tessivane/languages' && r.method === 'POST');
  assert.equal(posts.length, 1);
  assert.deepEqual(posts[0].body, { languages: ['fr', 'de'] });
  assert.deepEqual(ACCOUNT.languagesOf('ana').chosen, ['fr', 'de']);
  await p.close();
});

test('the settings page becomes the wizard only while the setup record is not done', async () => {
  const cases = [
    [{}, true],
    [{ 'qvx.setup.v5': 'not json' }, true],
    [{ 'qvx.setup.v5': { done: false } }, true],
    [{ 'qvx.setup.v5': { done: true, termsVersion: 'qvx-terms-v1', acceptedAt: '2026-01-01T00:00:00.000Z' } }, false],
  ];
  for (const [storage, wizard] of cases) {
    const p = await h.open('index.html', { storage });
    if (wizard) await p.page.waitForURL(/setup\.html$/);
    else await until(p.page, () => document.getElementById('foot-size').textContent.includes('v'));
    assert.equal(p.page.url().endsWith('setup.html'), wizard, JSON.stringify(storage));
    await p.close();
  }
});
