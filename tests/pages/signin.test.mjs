// Sign-in in the settings panel against the stand-in server: the typed form,
// the overlay's handoff, the authenticator-code path, every failure shape of
// the sign-in answer, sign-out and Quit on the Account tab.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { startPages, until, WEB } from './lib/browser.mjs';
import { startServer } from '../server/server.mjs';

let h, s;
before(async () => {
  s = await startServer({ port: 0 });
  h = await startPages();
});
after(async () => { await h?.stop(); await s?.stop(); });

const SETUP = { 'qvx.setup.v5': { done: true, termsVersion: 'qvx-terms-v1', acceptedAt: 1 } };
const PASSWORD = 'sesame-Pw-7';

const open = async (storage = SETUP, opts = {}) => {
  const p = await h.open('index.html', { storage, server: s.origin, fetch: { origin: s.origin, caFile: s.caFile }, ...opts });
  await until(p.page, () => document.getElementById('foot-size').textContent.includes('v'));
  return p;
};
const emits = (calls, event) => calls.filter((c) => c.kind === 'emit' && c.event === event);
const activations = () => s.received().filter((r) => r.path === '/api/tessivane/activate');
// Page errors, and console errors other than the sign-in's own note of a failed request.
const realErrors = (p) => p.errors.filter((e) => !/\[activate\] request failed/.test(e));
const note = (p) => p.page.textContent('#gate-note');
const record = async (p) => JSON.parse(await p.storage('qvx.activation.v5'));

async function typeAccount(p, login, password, totp = '') {
  if (await p.page.isHidden('#gate-tidewell')) await p.page.click('#btn-type-account');
  await p.page.fill('#gf-login', login);
  await p.page.fill('#gf-pass', password);
  await p.page.fill('#gf-totp', totp);
  await p.page.click('#gf-go');
}

test('SERVER is the origin the shell hands over, and no page names a host', async () => {
  const p = await open();
  const got = await p.page.evaluate(async () => {
    const a = await import('/activation.js');
    const l = await import('/languages.js');
    return { a: a.SERVER, l: l.SERVER, api: window.__QVX__.server };
  });
  assert.deepEqual(got, { a: s.origin, l: s.origin, api: s.origin });
  for (const f of readdirSync(WEB).filter((n) => n.endsWith('.js')))
    assert.doesNotMatch(readFileSync(join(WEB, f), 'utf8'), /https:\/\/[a-z0-9.-]+[a-z]/i, f);
  await p.close();
});

test('typed sign-in stores exactly {token, storedAt}, wakes every window and opens the tabs', async () => {
  s.reset();
  const p = await open();
  assert.equal(await p.page.isVisible('#gate-asleep'), true);
  await p.page.click('#btn-type-account');
  assert.equal(await p.page.isVisible('#gate-tidewell'), true);
  assert.equal(await note(p), `Your password goes to localhost and nowhere else. It is not stored here.`);
  assert.equal(await p.page.evaluate(() => document.activeElement.id), 'gf-login');
  const before = Date.now();
  await typeAccount(p, '  ana ', PASSWORD);
  await until(p.page, () => document.getElementById('gate').hidden);
  const rec = await record(p);
  assert.deepEqual(Object.keys(rec), ['token', 'storedAt']);
  assert.match(rec.token, /^tok-ana-\d+$/);
  assert.ok(rec.storedAt >= before && rec.storedAt <= Date.now());
  const sent = activations();
  assert.equal(sent.length, 1);
  assert.deepEqual(sent[0].body, { terms_version: 'qvx-terms-v1', login: 'ana', password: PASSWORD });
  assert.equal(sent[0].headers['content-type'], 'application/json');
  assert.equal(sent[0].headers.authorization, undefined);
  const calls = await p.calls();
  assert.equal(emits(calls, 'qvx:wake').length, 1);
  assert.deepEqual(emits(calls, 'qvx:wake')[0].payload, {});
  assert.equal(await p.page.isVisible('#body'), true);
  assert.equal(await note(p), '');
  assert.equal(JSON.parse(await p.storage('qvx.prefs.v5')).signedIn, true);
  // The password reaches no log line and no console line.
  const logged = calls.filter((c) => c.kind === 'invoke' && c.name === 'log_js').map((c) => c.args.msg).join('\n');
  assert.doesNotMatch(logged, new RegExp(PASSWORD));
  assert.doesNotMatch(logged, /sesame/);
  // The languages load carries the new token.
  const langs = s.received().filter((r) => r.path === '/api/tessivane/languages');
  assert.equal(langs[0]?.headers.authorization, 'Bearer ' + rec.token);
  assert.deepEqual(realErrors(p), []);
  await p.close();
});

test('an empty name or password sends nothing', async () => {
  s.reset();
  const p = await open();
  for (const [login, pass] of [['', PASSWORD], ['   ', PASSWORD], ['ana', '']]) {
    await typeAccount(p, login, pass);
    assert.equal(await note(p), 'Both the name and the password, please.');
  }
  assert.equal(activations().length, 0);
  await p.close();
});

test('TOTP_REQUIRED marks the code box and focuses it; the code then goes trimmed', async () => {
  s.reset();
  const p = await open();
  await typeAccount(p, 'otto', 'pw');
  await until(p.page, () => document.getElementById('gate-note').textContent === 'This account needs its authenticator code.');
  const box = await p.page.evaluate(() => {
    const b = document.getElementById('gf-totp');
    return { ph: b.placeholder, border: b.style.borderColor, focused: document.activeElement === b, go: document.getElementById('gf-go').disabled };
  });
  assert.deepEqual(box, { ph: 'authenticator code — REQUIRED for this account', border: 'rgb(232, 189, 79)', focused: true, go: false });
  assert.equal('totp' in activations()[0].body, false, 'an empty code box sends no totp');
  assert.equal(await p.storage('qvx.activation.v5'), null);
  await typeAccount(p, 'otto', 'pw', ' 123456 ');
  await until(p.page, () => document.getElementById('gate').hidden);
  assert.equal(activations()[1].body.totp, '123456');
  await p.close();
});

// Each shape of a failed sign-in: the sentence on the gate, no record, the
// form usable again, nothing thrown.
const NO_ACTIVATION = 'Server answered 200 without an activation.';
const FAILURES = [
  ['wrong password', null, 'That name and password do not match.'],
  ['ok:false with error', 'okfalse', 'The stand-in refuses on purpose.'],
  ['ok:true without activation', 'noactivation', NO_ACTIVATION],
  ['HTML page', 'html', NO_ACTIVATION],
  ['not JSON', 'text', NO_ACTIVATION],
  ['empty body', 'empty', NO_ACTIVATION],
  ['truncated JSON', 'truncated', NO_ACTIVATION],
  ['huge answer', 'huge', NO_ACTIVATION],
  ['status 500 with error', '500', 'The stand-in failed on purpose.'],
];

test('every failed sign-in ends with its sentence and writes no record', async () => {
  s.reset();
  const p = await open();
  for (const [name, shape, sentence] of FAILURES) {
    s.account.switch('/api/tessivane/activate', shape);
    await p.page.evaluate(() => { document.getElementById('gate-note').textContent = ''; });
    await typeAccount(p, 'ana', shape ? PASSWORD : 'wrong');
    await until(p.page, () => !document.getElementById('gf-go').disabled && document.getElementById('gate-note').textContent !== ''
      && document.getElementById('gate-note').textContent !== 'Asking the server…');
    assert.equal(await note(p), sentence, name);
    assert.equal(await p.storage('qvx.activation.v5'), null, name);
    assert.equal(await p.page.isVisible('#gate'), true, name);
    assert.equal(await p.page.inputValue('#gf-login'), 'ana', `${name}: the form stays filled`);
  }
  s.account.switch('/api/tessivane/activate', null);
  assert.deepEqual(realErrors(p), []);
  await p.close();
});

test('a refused connection or a time-out says the server could not be reached', async () => {
  for (const cause of ['connect ECONNREFUSED', 'the server did not answer in time']) {
    const p = await h.open('index.html', { storage: SETUP, server: s.origin, fetch: () => ({ throw: cause }) });
    await until(p.page, () => document.getElementById('foot-size').textContent.includes('v'));
    await typeAccount(p, 'ana', PASSWORD);
    await until(p.page, () => /Could not reach/.test(document.getElementById('gate-note').textContent));
    assert.equal(await note(p), 'Could not reach localhost — check the connection.');
    assert.equal(await p.storage('qvx.activation.v5'), null);
    const logged = (await p.calls()).filter((c) => c.name === 'log_js').map((c) => c.args.msg);
    assert.ok(logged.some((m) => m.startsWith('[activate] request failed:') && m.includes(cause)), cause);
    assert.ok(!logged.some((m) => m.includes(PASSWORD)));
    assert.deepEqual(realErrors(p), []);
    await p.close();
  }
});

test('a languages answer that never comes holds up no sign-in: the tabs open, asking', async () => {
  // Both ways in, typed and handoff, against a server whose languages route hangs.
  const hang = async ({ path }) => (path === '/api/tessivane/activate'
    ? { status: 200, body: { ok: true, activation: 'tok-hang' } }
    : new Promise(() => {}));
  for (const way of ['typed', 'handoff']) {
    const p = await h.open('index.html', { storage: SETUP, server: s.origin, fetch: hang });
    await until(p.page, () => document.getElementById('foot-size').textContent.includes('v'));
    if (way === 'typed') await typeAccount(p, 'ana', PASSWORD);
    else await p.push('qvx:vantil-session', { handoff: 'good-handoff' });
    await until(p.page, () => document.getElementById('gate').hidden);
    const got = await p.page.evaluate(() => ({
      body: !document.getElementById('body').hidden,
      asking: document.querySelector('.lang-msg')?.textContent,
      go: document.getElementById('gf-go').disabled,
      note: document.getElementById('gate-note').textContent,
    }));
    assert.deepEqual(got, { body: true, asking: 'Asking the server…', go: false, note: way === 'typed' ? '' : 'Not connected.' }, way);
    assert.equal(emits(await p.calls(), 'qvx:wake').length, 1, way);
    await p.close();
  }
});

test('a handoff signs in with terms_version and handoff only', async () => {
  s.reset();
  const p = await open();
  await p.push('qvx:vantil-session', { url: 'tessivane://signin?handoff=good-handoff', handoff: ' good-handoff ', rt: null, cancel: false });
  await until(p.page, () => document.getElementById('gate').hidden);
  assert.deepEqual(activations().map((r) => r.body), [{ terms_version: 'qvx-terms-v1', handoff: 'good-handoff' }]);
  assert.deepEqual(Object.keys(await record(p)), ['token', 'storedAt']);
  assert.equal(emits(await p.calls(), 'qvx:wake').length, 1);
  // Signed in now: a later overlay result changes nothing.
  await p.push('qvx:vantil-session', { handoff: 'good-handoff' });
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(activations().length, 1);
  await p.close();
});

test('overlay results: cancel, no handoff, an expired handoff', async () => {
  s.reset();
  const p = await open();
  const cases = [
    [{ cancel: true, handoff: 'good-handoff' }, 'Vantil™ closed. Sign in when you are ready.', false],
    [{ handoff: '   ', cancel: false }, 'Vantil™ closed without a sign-in. Open it again to finish.', true],
    [null, 'Vantil™ closed without a sign-in. Open it again to finish.', true],
    [{ handoff: 'stale' }, 'That sign-in has expired. Open Vantil™ again.', true],
  ];
  for (const [payload, sentence, page2] of cases) {
    await p.page.click(await p.page.isVisible('#btn-gate-back') ? '#btn-gate-back' : '#gate-note');
    await p.push('qvx:vantil-session', payload);
    await until(p.page, (t) => document.getElementById('gate-note').textContent === t, sentence);
    assert.equal(await p.page.isVisible('#gate-tidewell'), page2, JSON.stringify(payload));
  }
  assert.deepEqual(activations().map((r) => r.body.handoff), ['stale'], 'only the real code is sent');
  assert.equal(await p.storage('qvx.activation.v5'), null);
  await p.close();
});

test('a second overlay result while one is being exchanged is dropped', async () => {
  let asked = 0;
  const slow = async ({ path }) => {
    if (path === '/api/tessivane/activate') {
      asked += 1;
      await new Promise((r) => setTimeout(r, 600));
      return { status: 200, body: { ok: true, activation: 'tok-slow' } };
    }
    return { status: 200, body: { ok: true, available: [], chosen: [], default: null } };
  };
  const p = await h.open('index.html', { storage: SETUP, server: s.origin, fetch: slow });
  await until(p.page, () => document.getElementById('foot-size').textContent.includes('v'));
  const got = await p.page.evaluate(async () => {
    const v = await import('/vantil-gate.js');
    const seen = [];
    const cb = { onOk: (r) => seen.push('ok ' + r.token), onErr: (e) => seen.push('err ' + e.message), onCancel: () => seen.push('cancel') };
    const first = v.wakeFromVantilSession({ handoff: 'a' }, cb);
    const busy = v.vantilBusy();
    await v.wakeFromVantilSession({ handoff: 'b' }, cb);
    await first;
    return { seen, busy, after: v.vantilBusy() };
  });
  assert.deepEqual(got, { seen: ['ok tok-slow'], busy: true, after: false });
  assert.equal(asked, 1);
  await p.close();
});

test('the gate buttons: the overlay refused opens page 2 with the reason', async () => {
  const p = await open(SETUP, { answers: { 'invoke:open_vantil_gate': { error: 'no primary monitor' } } });
  await p.page.click('#btn-signin');
  await until(p.page, () => document.getElementById('gate-note').textContent === 'no primary monitor');
  assert.equal(await p.page.isVisible('#gate-tidewell'), true);
  let calls = await p.calls();
  const open1 = calls.find((c) => c.name === 'open_vantil_gate');
  assert.equal(open1.args.register, false);
  assert.match(open1.args.rt, /^[0-9a-f]{32}$/);
  assert.ok(calls.some((c) => c.op === 'window:set_size' && c.args.width === 460 && c.args.height === 820));
  await p.page.click('#btn-gate-back');
  assert.equal(await note(p), 'Not connected.');
  assert.equal(await p.page.isVisible('#gate-asleep'), true);
  calls = await p.calls();
  assert.deepEqual(calls.filter((c) => c.op === 'window:set_size').at(-1).args, { label: 'main', width: 460, height: 760, physical: false });
  await p.close();

  const q = await open(SETUP);
  await q.page.click('#btn-register-asleep');
  await until(q.page, () => /finish the invitation/.test(document.getElementById('gate-note').textContent));
  assert.equal(await note(q), 'Vantil™ is on this screen — finish the invitation, then sign in there.');
  assert.equal((await q.calls()).find((c) => c.name === 'open_vantil_gate').args.register, true);
  await q.close();
});

test('sign-out forgets the record, puts every window to sleep and shows the gate', async () => {
  s.reset();
  s.account.grant('tok-kept', 'ana');
  const p = await open({ ...SETUP, 'qvx.activation.v5': { token: 'tok-kept', storedAt: 5 } });
  await until(p.page, () => !document.getElementById('body').hidden);
  assert.equal(emits(await p.calls(), 'qvx:wake').length, 1, 'a restored sign-in wakes the other windows too');
  assert.equal(activations().length, 0, 'restoring asks the server nothing about the sign-in');
  await p.page.click('.tab[data-tab="acct"]');
  assert.deepEqual(await p.page.$$eval('#body .kv', (rows) => rows.map((r) => r.textContent)), ['Display name—', 'Public handle—']);
  await p.clearCalls();
  await p.page.click('#btn-signout');
  await until(p.page, () => !document.getElementById('gate').hidden);
  assert.equal(await p.storage('qvx.activation.v5'), null);
  const calls = await p.calls();
  assert.deepEqual(emits(calls, 'qvx:sleep').map((c) => c.payload), [{}]);
  assert.ok(calls.some((c) => c.op === 'window:set_size' && c.args.height === 760));
  assert.equal(await p.page.textContent('#foot-out'), 'Signed out');
  assert.equal(await p.page.$$eval('.tab-pane', (ps) => ps.every((x) => x.innerHTML === '')), true);
  // The next request of any page finds no token.
  const next = await p.page.evaluate(async () => {
    const l = await import('/languages.js');
    try { await l.readLanguages(); return 'resolved'; } catch (e) { return e.message; }
  });
  assert.equal(next, 'Sign in first.');
  await p.close();
});

test('Quit: the button waits for the command and says why when it fails', async () => {
  s.account.grant('tok-q', 'ana');
  const p = await open({ ...SETUP, 'qvx.activation.v5': { token: 'tok-q', storedAt: 5 } },
    { answers: { 'invoke:quit_app': { error: 'the loop is gone' } } });
  await p.page.click('.tab[data-tab="acct"]');
  await p.page.click('#btn-quit');
  await until(p.page, () => /Could not close/.test(document.getElementById('btn-quit').textContent));
  assert.equal(await p.page.textContent('#btn-quit'), 'Could not close — the loop is gone');
  assert.equal(await p.page.isEnabled('#btn-quit'), true);
  assert.ok((await p.calls()).some((c) => c.kind === 'invoke' && c.name === 'quit_app'));
  await p.close();
});

test('restore and publicIdentity over a table of records', async () => {
  const p = await open();
  const got = await p.page.evaluate(async () => {
    const a = await import('/activation.js');
    const put = (v) => (v === undefined ? localStorage.removeItem(a.ACTIVATION_KEY) : localStorage.setItem(a.ACTIVATION_KEY, v));
    const restored = ['{"token":"t","storedAt":1}', '{"token":""}', '{"token":5}', 'not json', '[1]', 'null', undefined]
      .map((v) => { put(v); return a.restore(); });
    put(undefined);
    const ids = [
      { identity: { display_name: ' Ana ', display_suffix: '12-34' } },
      { identity: { display_name: 'Ana', display_suffix: '12345' } },
      { identity: { display_name: 'Ana', display_suffix: '123' } },
      { identity: { display_name: 'Ana', display_suffix: '1234', public_handle: '  Ana#9 ' } },
      { identity: { display_name: 'Ana', display_suffix: 1234 } },
      null, {}, { identity: 'x' },
    ].map((r) => a.publicIdentity(r));
    const bodies = [a.activationBody({ login: 'x', password: ' p ', totp: '  ' }), a.activationBody({ login: 'x', password: 'p', totp: ' 42 ' }),
      a.activationBody({ handoff: 'h', login: 'x', password: 'p' })];
    return { restored, ids, bodies };
  });
  assert.deepEqual(got.restored, [{ token: 't', storedAt: 1 }, null, null, null, null, null, null]);
  assert.deepEqual(got.ids, [
    { display_name: 'Ana', display_suffix: '1234', public_handle: 'Ana.1234' },
    { display_name: 'Ana', display_suffix: '1234', public_handle: 'Ana.1234' },
    { display_name: 'Ana', display_suffix: '123', public_handle: '' },
    { display_name: 'Ana', display_suffix: '1234', public_handle: 'Ana#9' },
    { display_name: 'Ana', display_suffix: '1234', public_handle: 'Ana.1234' },
    { display_name: '', display_suffix: '', public_handle: '' },
    { display_name: '', display_suffix: '', public_handle: '' },
    { display_name: '', display_suffix: '', public_handle: '' },
  ]);
  assert.deepEqual(got.bodies, [
    { terms_version: 'qvx-terms-v1', login: 'x', password: ' p ' },
    { terms_version: 'qvx-terms-v1', login: 'x', password: 'p', totp: '42' },
    { terms_version: 'qvx-terms-v1', handoff: 'h' },
  ]);
  await p.close();
});
