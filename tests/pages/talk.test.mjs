// The talk client (talk.js) in headless Chromium with the fake page API and
// the stand-in's speech endpoint: press and release, the speech request, the
// sentence delivered at once or held for a confirm, every failure as an
// "error" talk state, sign-out, and the log lines.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPages, until } from './lib/browser.mjs';
import { startServer } from '../server/server.mjs';

let h, server;
before(async () => { [h, server] = await Promise.all([startPages(), startServer({ port: 0 })]); });
after(async () => { await h?.stop(); await server?.stop(); });

// 0.5 s of a 440 Hz tone at 16 kHz, as stop_recording would hand it back.
function wavBase64(frames = 8000, rate = 16000) {
  const b = Buffer.alloc(44 + frames * 2);
  b.write('RIFF', 0, 'latin1'); b.writeUInt32LE(36 + frames * 2, 4); b.write('WAVE', 8, 'latin1');
  b.write('fmt ', 12, 'latin1'); b.writeUInt32LE(16, 16); b.writeUInt16LE(1, 20); b.writeUInt16LE(1, 22);
  b.writeUInt32LE(rate, 24); b.writeUInt32LE(rate * 2, 28); b.writeUInt16LE(2, 32); b.writeUInt16LE(16, 34);
  b.write('data', 36, 'latin1'); b.writeUInt32LE(frames * 2, 40);
  for (let i = 0; i < frames; i++) b.writeInt16LE(Math.round(16000 * Math.sin((2 * Math.PI * 440 * i) / rate)), 44 + 2 * i);
  return b.toString('base64');
}
const WAV = wavBase64();
const TOKEN = { 'qvx.activation.v5': { token: 'tok-7', storedAt: 1 } };
const ERR_CMD = (name) => ({ error: `Command ${name} not found` });

async function openTalk({ prefs = {}, storage = TOKEN, answers = {} } = {}) {
  server.reset();
  const p = await h.open('__harness/blank.html', {
    label: 'puck', fetch: { origin: server.origin, caFile: server.caFile },
    storage: { ...storage, 'qvx.prefs.v5': prefs },
    answers: { 'invoke:stop_recording': WAV, 'invoke:deliver_text': 'typed', 'invoke:arm_confirm': true, ...answers },
  });
  await p.page.evaluate(async () => { window.__talk = await import('/talk.js'); });
  p.answer = (key, value) => p.page.evaluate(([k, v]) => { window.__qvxFake.answers[k] = v; }, [key, value]);
  p.setPrefs = (v) => p.page.evaluate((x) => localStorage.setItem('qvx.prefs.v5', JSON.stringify(x)), v);
  // The talk states sent so far, and the calls of one command.
  p.states = async () => (await p.calls()).filter((c) => c.kind === 'emit' && c.event === 'qvx:talk-state').map((c) => c.payload);
  p.invoked = async (name) => (await p.calls()).filter((c) => c.kind === 'invoke' && c.name === name).map((c) => c.args);
  p.logs = async () => (await p.invoked('log_js')).map((a) => a.msg);
  p.idle = () => until(p.page, () => {
    const s = window.__talk.state;
    return !s.holding && !s.sending && !s.starting;
  });
  // One hold of the talk key: down, listening, up, and the work after it.
  p.hold = async () => {
    await p.clearCalls();
    await p.push('qvx:talk', { state: 'down' });
    await until(p.page, () => window.__talk.state.holding || !window.__talk.state.starting);
    await p.push('qvx:talk', { state: 'up' });
    await p.idle();
    // Let the last emit of the chain land.
    await p.page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
  };
  return p;
}
const names = (states) => states.map((s) => s.state);

test('a hold goes to the server and the sentence is typed into the game', async () => {
  const p = await openTalk({ prefs: { out: 'de', spoken: 'fr', mic: 'USB Headset', openKey: 'T' } });
  await p.hold();
  assert.deepEqual(names(await p.states()), ['listening', 'thinking', 'sent']);
  assert.deepEqual((await p.states())[2], {
    state: 'sent', how: 'typed', mode: 'type', heard: 'hallo Team', text: 'hello team', degraded: false, notice: null,
  });
  assert.deepEqual(await p.invoked('start_recording'), [{ deviceName: 'USB Headset' }]);
  assert.deepEqual(await p.invoked('deliver_text'), [{ text: 'hello team', mode: 'type', sendKey: 'Enter', openKey: 'T', prefix: null }]);
  const [req] = server.received().filter((r) => r.path === '/api/tessivane/speak');
  assert.equal(req.method, 'POST');
  assert.equal(req.headers.authorization, 'Bearer tok-7');
  assert.match(req.headers['content-type'], /^application\/json/);
  assert.deepEqual(Object.keys(req.body), ['audio', 'target', 'spoken']);
  assert.equal(req.body.audio, WAV);
  assert.equal(server.talk.last.rate, 16000);
  assert.deepEqual([req.body.target, req.body.spoken], ['de', 'fr']);
  const logs = await p.logs();
  assert.ok(logs.includes('[prefix] presetOn=undefined chosen="" prefix="" openKey="T" autoSend=undefined'), logs.join('\n'));
  assert.ok(logs.includes('[deliver] mode=type sendKey="Enter" openKey="T" prefix=null text="hello team"'), logs.join('\n'));
  assert.ok(logs.some((l) => /^\[deliver\] .*"typed"/.test(l)), logs.join('\n'));
  const timing = logs.find((l) => l.startsWith('[talk-timing] '));
  const t = JSON.parse(timing.slice('[talk-timing] '.length));
  assert.deepEqual(Object.keys(t), ['kind', 'duration_ms', 'into', 'region', 'default_lang']);
  assert.equal(t.kind, 'talk');
  assert.equal(t.into, 'de');
  assert.ok(Number.isInteger(t.duration_ms));
  const [rt] = (await p.calls()).filter((c) => c.kind === 'emit' && c.event === 'qvx:read-timing').map((c) => c.payload);
  assert.deepEqual(Object.keys(rt), ['kind', 'duration_ms', 'langs', 'into', 'region', 'default_lang']);
  assert.deepEqual([rt.kind, rt.langs, rt.into, rt.default_lang], ['talk', ['fr'], 'de', 'de']);
  assert.deepEqual(p.errors, []);
  await p.close();
});

test('defaults: the system microphone, English, an empty spoken language, and "auto" in the timing', async () => {
  const p = await openTalk({ prefs: { out: '', mic: '' } });
  await p.hold();
  assert.deepEqual(await p.invoked('start_recording'), [{ deviceName: null }]);
  const [req] = server.received().filter((r) => r.path === '/api/tessivane/speak');
  assert.deepEqual([req.body.target, req.body.spoken], ['en', '']);
  const [rt] = (await p.calls()).filter((c) => c.event === 'qvx:read-timing').map((c) => c.payload);
  assert.deepEqual(rt.langs, ['auto']);
  await p.close();
});

test('no token, a tap, refusals and failures', async () => {
  const cases = [
    { name: 'no token at the press', storage: {}, want: [{ state: 'asleep', reason: 'Asleep — sign in to talk' }], request: false },
    { name: 'a tap', answers: { 'invoke:stop_recording': null }, want: [{ state: 'listening' }, { state: 'idle' }], request: false },
    { name: 'ok false with an error', shape: 'okfalse',
      want: [{ state: 'listening' }, { state: 'thinking' }, { state: 'error', message: 'Speech is not part of your plan.' }] },
    { name: 'a 500 that is not JSON', shape: 'html500',
      want: [{ state: 'listening' }, { state: 'thinking' }, { state: 'error', message: 'Server answered 500.' }] },
    { name: 'ok with an empty sentence', shape: 'empty',
      want: [{ state: 'listening' }, { state: 'thinking' }, { state: 'idle', heard: '' }], delivered: false },
    { name: 'the microphone cannot open', answers: { 'invoke:start_recording': { error: 'no microphone found — check Windows sound settings' } },
      want: [{ state: 'error', message: 'no microphone found — check Windows sound settings' }], request: false },
    { name: 'recording is not in this build', answers: { 'invoke:start_recording': ERR_CMD('start_recording') },
      want: [{ state: 'error', message: 'Command start_recording not found' }], request: false },
    { name: 'the release fails', answers: { 'invoke:stop_recording': { error: 'recording buffer unreadable' } },
      want: [{ state: 'listening' }, { state: 'error', message: 'recording buffer unreadable' }], request: false },
    { name: 'delivery is not in this build', answers: { 'invoke:deliver_text': ERR_CMD('deliver_text') },
      want: [{ state: 'listening' }, { state: 'thinking' }, { state: 'error', message: 'Command deliver_text not found' }] },
    { name: 'the connection drops', fail: 'drop', errorState: true },
  ];
  for (const c of cases) {
    const p = await openTalk({ storage: c.storage ?? TOKEN, answers: c.answers || {} });
    if (c.shape) server.talk.shape = c.shape;
    if (c.fail) server.fail('/api/tessivane/speak', c.fail);
    await p.hold();
    const got = await p.states();
    if (c.errorState) {
      assert.deepEqual(names(got), ['listening', 'thinking', 'error'], c.name);
      assert.ok(typeof got[2].message === 'string' && got[2].message !== '', c.name);
    } else {
      assert.deepEqual(got, c.want, c.name);
    }
    const asked = server.received().filter((r) => r.path === '/api/tessivane/speak').length;
    assert.equal(asked, c.request === false ? 0 : 1, c.name);
    if (c.request === false || c.delivered === false) assert.deepEqual(await p.invoked('deliver_text'), [], c.name);
    if (c.name === 'no token at the press') assert.deepEqual(await p.invoked('start_recording'), [], c.name);
    if (c.name === 'the release fails') assert.ok(p.errors.some((e) => e.includes('[talk] stop_recording failed: recording buffer unreadable')), c.name);
    await p.close();
  }
});

test('held for a confirm: the prefix shows, a second press sends, Escape clears', async () => {
  const prefs = { autoSend: false, preset: ['/p', '  /g  '], presetOn: 1, deliver: 'type', openKey: 'Enter', sendKey: '' };
  const p = await openTalk({ prefs, answers: { 'invoke:arm_confirm': ERR_CMD('arm_confirm') } });
  await p.hold();
  assert.deepEqual(await p.states(), [{ state: 'listening' }, { state: 'thinking' }, { state: 'holding', text: '/g hello team', heard: 'hallo Team' }]);
  assert.deepEqual(await p.invoked('arm_confirm'), [{ on: true }]);
  assert.deepEqual(await p.invoked('deliver_text'), []);
  assert.ok((await p.logs()).includes('[prefix] presetOn=1 chosen="/g" prefix="/g" openKey="Enter" autoSend=false'));
  // The send key is read at delivery: changed meanwhile to "Ctrl+Enter".
  await p.setPrefs({ ...prefs, sendKey: 'Ctrl+Enter' });
  await p.clearCalls();
  await p.push('qvx:talk', { state: 'down' });  // delivers, starts no recording
  await until(p.page, () => window.__qvxFake.calls.some((c) => c.event === 'qvx:talk-state' && c.payload.state === 'sent'));
  assert.deepEqual(await p.invoked('start_recording'), []);
  assert.deepEqual(await p.invoked('arm_confirm'), [{ on: false }]);
  assert.deepEqual(await p.invoked('deliver_text'), [{ text: 'hello team', mode: 'type', sendKey: 'Ctrl+Enter', openKey: 'Enter', prefix: '/g' }]);
  assert.deepEqual((await p.states()).at(-1), { state: 'sent', how: 'typed', mode: 'type', heard: 'hallo Team', text: 'hello team', degraded: false, notice: null });
  assert.equal(server.received().filter((r) => r.path === '/api/tessivane/speak').length, 1, 'no timing request, no second speech');
  // The next release after that press is ignored (nothing was recording).
  await p.push('qvx:talk', { state: 'up' });
  // Held again, then Escape: gone without a delivery; Enter then does nothing.
  await p.answer('invoke:arm_confirm', true);
  await p.hold();
  await p.clearCalls();
  await p.push('qvx:confirm', { key: 'Escape' });
  await until(p.page, () => window.__qvxFake.calls.some((c) => c.event === 'qvx:talk-state'));
  assert.deepEqual(await p.states(), [{ state: 'idle', cleared: true }]);
  await p.push('qvx:confirm', { key: 'Enter' });
  await p.push('qvx:confirm', { key: 'Space' });
  await p.page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
  assert.deepEqual(await p.invoked('deliver_text'), []);
  // Enter delivers a held sentence.
  await p.hold();
  await p.clearCalls();
  await p.push('qvx:confirm', { key: 'Enter' });
  await until(p.page, () => window.__qvxFake.calls.some((c) => c.event === 'qvx:talk-state' && c.payload.state === 'sent'));
  assert.equal((await p.invoked('deliver_text')).length, 1);
  await p.close();
});

test('delivery details: mode, open key and send key', async () => {
  const cases = [
    [{ deliver: 'paste', openKey: 'T' }, { mode: 'paste', openKey: null, sendKey: 'Enter' }],
    [{ deliver: 'clipboard', openKey: 'T', sendKey: 'None' }, { mode: 'clipboard', openKey: null, sendKey: 'None' }],
    [{ deliver: 'type', openKey: 'None' }, { mode: 'type', openKey: null, sendKey: 'Enter' }],
    [{ deliver: 'type', openKey: 'nOnE', sendKey: '' }, { mode: 'type', openKey: null, sendKey: 'None' }],
    [{ openKey: 'Shift+Enter', sendKey: 'Ctrl+Enter' }, { mode: 'type', openKey: 'Shift+Enter', sendKey: 'Ctrl+Enter' }],
    [{ presetOn: 5, preset: ['/a'] }, { mode: 'type', openKey: null, sendKey: 'Enter', prefix: null }],
    [{ presetOn: 0, preset: 'not a list' }, { mode: 'type', openKey: null, sendKey: 'Enter', prefix: null }],
    [{ presetOn: 0, preset: ['  /party  '] }, { mode: 'type', openKey: null, sendKey: 'Enter', prefix: '/party' }],
  ];
  const p = await openTalk();
  for (const [prefs, want] of cases) {
    await p.setPrefs(prefs);
    await p.hold();
    const [args] = await p.invoked('deliver_text');
    assert.deepEqual(args, { text: 'hello team', prefix: null, ...want }, JSON.stringify(prefs));
  }
  await p.close();
});

test('the delivery log line carries at most 90 characters of the sentence', async () => {
  const p = await openTalk();
  server.talk.text = '😀'.repeat(5) + 'x'.repeat(200);
  await p.hold();
  const line = (await p.logs()).find((l) => l.startsWith('[deliver] mode='));
  const logged = JSON.parse(line.slice(line.indexOf(' text=') + 6));
  assert.equal(Array.from(logged).length, 90);
  assert.equal(logged, '😀'.repeat(5) + 'x'.repeat(85));
  assert.equal((await p.invoked('deliver_text'))[0].text.length, 210, 'the whole sentence is delivered');
  await p.close();
});

test('signing out while a sentence is held: asleep at once, then the discard', async () => {
  const p = await openTalk({ prefs: { autoSend: false } });
  await p.hold();
  await p.clearCalls();
  await p.push('qvx:sleep', null);
  await until(p.page, () => window.__qvxFake.calls.filter((c) => c.event === 'qvx:talk-state').length >= 2);
  assert.deepEqual(await p.states(), [{ state: 'asleep' }, { state: 'idle', cleared: true }]);
  assert.equal((await p.invoked('cancel_recording')).length, 1);
  assert.deepEqual(await p.invoked('arm_confirm'), [{ on: false }]);
  assert.equal(await p.page.evaluate(() => window.__talk.state.pending), null);
  await p.close();
});

test('presses during a recording or while thinking are dropped; blocked and other states', async () => {
  const p = await openTalk();
  server.talk.shape = 'current';
  server.fail('/api/tessivane/speak', 'slow');
  await p.clearCalls();
  await p.push('qvx:talk', { state: 'down' });
  await until(p.page, () => window.__talk.state.holding);
  await p.push('qvx:talk', { state: 'down' });
  await p.push('qvx:talk', { state: 'up' });
  await until(p.page, () => window.__talk.state.sending);
  await p.push('qvx:talk', { state: 'down' });
  await p.push('qvx:talk', { state: 'up' });
  await p.idle();
  assert.equal((await p.invoked('start_recording')).length, 1);
  assert.equal((await p.invoked('stop_recording')).length, 1);
  assert.deepEqual(names(await p.states()), ['listening', 'thinking', 'sent']);
  await p.clearCalls();
  await p.push('qvx:talk', { state: 'blocked', window: 'Ymir Online' });
  await p.push('qvx:talk', { state: 'blocked' });
  await p.push('qvx:talk', { state: 'sideways' });
  await p.push('qvx:talk', null);
  await until(p.page, () => window.__qvxFake.calls.filter((c) => c.event === 'qvx:talk-state').length >= 2);
  await p.page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
  assert.deepEqual(await p.states(), [{ state: 'blocked', window: 'Ymir Online' }, { state: 'blocked', window: null }]);
  await p.close();
});

test('a release that comes while the microphone is still opening is handled when it opens', async () => {
  const p = await openTalk({ answers: { 'invoke:stop_recording': null } });
  await p.clearCalls();
  // Down and up in the same turn: the start has not answered at the release.
  await p.page.evaluate(() => { window.__talk.onTalk({ state: 'down' }); window.__talk.onTalk({ state: 'up' }); });
  await p.idle();
  await p.page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
  assert.deepEqual(names(await p.states()), ['listening', 'idle']);
  assert.equal((await p.invoked('stop_recording')).length, 1, 'the microphone does not stay open');
  // A sign-out while it opens closes it again.
  await p.clearCalls();
  await p.page.evaluate(() => { window.__talk.onTalk({ state: 'down' }); window.__talk.onSleep(); });
  await p.idle();
  await p.page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
  assert.equal(await p.page.evaluate(() => window.__talk.state.holding), false);
  assert.equal((await p.invoked('cancel_recording')).length, 2);
  await p.close();
});

test('the puck page loads the talk client', async () => {
  const p = await h.open('puck.html', { label: 'puck', storage: TOKEN });
  await until(p.page, () => document.readyState === 'complete');
  await p.page.evaluate(() => new Promise((r) => setTimeout(r, 200)));
  await p.clearCalls();
  await p.push('qvx:talk', { state: 'blocked', window: 'Game' });
  await until(p.page, () => window.__qvxFake.calls.some((c) => c.event === 'qvx:talk-state'));
  const [s] = (await p.calls()).filter((c) => c.event === 'qvx:talk-state');
  assert.deepEqual(s.payload, { state: 'blocked', window: 'Game' });
  await p.close();
});
