// The Home, Settings and About tabs of the settings panel in headless
// Chromium with the fake page API: every control writes its preference and
// says so, the key captures bind through the native commands and keep the
// old key on a refusal, the attach picker, the update rows and What's New.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPages, until } from './lib/browser.mjs';

let h;
before(async () => { h = await startPages(); });
after(async () => { await h?.stop(); });

const SETUP = { 'qvx.setup.v5': { done: true, termsVersion: 1, acceptedAt: 1 } };
const SIGNED_IN = { ...SETUP, 'qvx.activation.v5': { token: 'tok', storedAt: 1 } };


async function open({ prefs, answers = {}, storage = {} } = {}) {
  const seed = { ...SIGNED_IN, ...storage };
  if (prefs) seed['qvx.prefs.v5'] = prefs;
  const p = await h.open('index.html', { storage: seed, answers });
  await until(p.page, () => document.getElementById('foot-size').textContent.includes('v'));
  return p;
}

async function tabTo(p, id) {
  await p.page.click(`#tabs .tab[data-tab="${id}"]`);
  await until(p.page, (t) => {
    const pane = document.querySelector(`.tab-pane[data-pane="${t}"]`);
    return pane && !pane.hidden && pane.innerHTML !== '';
  }, id);
}

const invokes = (calls, name) => calls.filter((c) => c.kind === 'invoke' && c.name === name);
const emits = (calls, event) => calls.filter((c) => c.kind === 'emit' && c.event === event);
const prefs = (p) => p.page.evaluate(() => JSON.parse(localStorage.getItem('qvx.prefs.v5')));
const setAnswer = (p, key, value) => p.page.evaluate(([k, v]) => { window.__qvxFake.answers[k] = v; }, [key, value]);
const pane = (p) => p.page.locator('.tab-pane:not([hidden])');

test('Home: the sections in order and every control writing its key', async () => {
  const p = await open({ prefs: { preset: ['  ', '/p', '/r'], presetOn: null }, answers: { 'invoke:toggle_all_locks': true } });
  const heads = await pane(p).locator('.sect > h4').allTextContents();
  assert.deepEqual(heads.slice(0, 5), ['Connect to a window', 'After you hit the puck', 'Read it out loud', 'The frames', 'Send to']);
  assert.equal(heads.at(-1), 'Keep up');
  assert.equal(await pane(p).locator('.page-lead').innerText(), 'Speak it. Send it. Pick who hears it.\nConnect to a window is at the top of Home. After you hit the puck, place the box.');
  assert.equal(await pane(p).locator('ol.howto > li').count(), 6);
  assert.match(await pane(p).innerText(), /Re-reads the box every 3s and keeps up as lines arrive\./);

  // Speak on / Off.
  await p.clearCalls();
  await pane(p).locator('[data-tts="1"]').click();
  assert.equal((await prefs(p)).tts, true);
  assert.equal(await pane(p).locator('[data-tts="1"]').getAttribute('class'), 'pbtn is-on');
  assert.equal(emits(await p.calls(), 'qvx:prefs').length, 1);
  await pane(p).locator('[data-tts=""]').click();
  assert.equal((await prefs(p)).tts, false);

  // A blank Preset 1 has no button; Preset 2's button selects index 1.
  const sendTo = await pane(p).locator('[data-preseton]').evaluateAll((bs) => bs.map((b) => [b.textContent, b.getAttribute('data-preseton'), b.title]));
  assert.deepEqual(sendTo, [['Plain', '', ''], ['/p', '1', 'Send with /p in front'], ['/r', '2', 'Send with /r in front']]);
  await pane(p).locator('[data-preseton="1"]').click();
  assert.equal((await prefs(p)).presetOn, 1);
  await pane(p).locator('[data-preseton=""]').click();
  assert.equal((await prefs(p)).presetOn, null);

  // Locks: the command's answer becomes `locked`.
  await pane(p).locator('[data-lockall]').click();
  await until(p.page, () => document.querySelector('[data-lockall]')?.textContent === 'Unlock windows');
  assert.equal((await prefs(p)).locked, true);
  assert.equal(invokes(await p.calls(), 'toggle_all_locks').length, 1);

  // Auto translate and the dwell select.
  await p.clearCalls();
  await pane(p).locator('[data-sw="auto"]').click();
  assert.equal((await prefs(p)).auto, true);
  assert.equal(emits(await p.calls(), 'qvx:prefs').at(-1).payload.auto, true);
  await pane(p).locator('select[data-set="dwell"]').selectOption('infinite');
  assert.equal((await prefs(p)).dwell, 'infinite');

  // "Got it" dismisses the how-to for good.
  await pane(p).locator('[data-coach-ok]').click();
  assert.equal(await p.storage('qvx.coach.box.v1'), '1');
  assert.equal(await pane(p).locator('[data-coach-ok]').count(), 0);
  assert.deepEqual(p.errors, []);
  await p.close();
});

test('a failing lock toggle is only logged; the button keeps its text', async () => {
  const p = await open({ answers: { 'invoke:toggle_all_locks': { error: 'no frames' } } });
  const warnings = [];
  p.page.on('console', (m) => { if (m.type() === 'warning') warnings.push(m.text()); });
  await pane(p).locator('[data-lockall]').click();
  await until(p.page, () => true);
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(await pane(p).locator('[data-lockall]').textContent(), 'Lock windows');
  assert.equal((await prefs(p)).locked, false);
  assert.ok(warnings.some((w) => w.startsWith('[locks] failed: no frames')), JSON.stringify(warnings));
  await p.close();
});

test('Settings: every control writes its key and announces it', async () => {
  const p = await open({
    prefs: { mic: 'USB Mic', preset: ['/s', '', '/r'], presetOn: null },
    answers: { 'invoke:list_microphones': [{ name: 'Built-in', is_default: true }, { name: 'USB Mic', is_default: false }] },
  });
  await tabTo(p, 'set');
  const heads = await pane(p).locator('.sect > h4').allTextContents();
  assert.deepEqual(heads, ['Connect to a window', 'Hardware', 'Talk button', 'Presets', 'History', 'Window', 'Updates']);

  // Microphones: the list replaces the options, the stored one selected.
  await until(p.page, () => document.querySelectorAll('#mic-pick option').length === 3);
  const mics = await pane(p).locator('#mic-pick option').evaluateAll((os) => os.map((o) => [o.value, o.textContent, o.selected]));
  assert.deepEqual(mics, [['', 'System default', false], ['Built-in', 'Built-in (system default)', false], ['USB Mic', 'USB Mic', true]]);
  await pane(p).locator('#mic-pick').selectOption('Built-in');
  assert.equal((await prefs(p)).mic, 'Built-in');
  assert.ok(invokes(await p.calls(), 'list_microphones').length >= 2, 'asked again at every render');

  // Delivery sets deliverSet too.
  await pane(p).locator('select[data-set="deliver"]').selectOption('paste');
  let s = await prefs(p);
  assert.equal(s.deliver, 'paste');
  assert.equal(s.deliverSet, true);

  // Switches and selects store booleans and text.
  for (const [key, want] of [['talkHold', false], ['autoSend', true], ['autoInstall', false]]) {
    await pane(p).locator(`[data-sw="${key}"]`).click();
    assert.equal((await prefs(p))[key], want, key);
  }
  for (const [key, option, stored] of [['openKey', 'T', 'T'], ['sendKey', 'Ctrl+Enter', 'Ctrl+Enter'], ['historyPages', '3', 3]]) {
    await pane(p).locator(`select[data-set="${key}"]`).selectOption(option);
    assert.equal((await prefs(p))[key], stored, key);
  }

  // Presets: typing into an empty Preset 2 while Plain is live makes it live;
  // typing into Preset 3 then leaves Preset 2 live.
  await pane(p).locator('input[data-preset="1"]').fill('/g');
  await pane(p).locator('input[data-preset="1"]').press('Tab');
  s = await prefs(p);
  assert.deepEqual(s.preset, ['/s', '/g', '/r']);
  assert.equal(s.presetOn, 1);
  await pane(p).locator('input[data-preset="2"]').fill('/w');
  await pane(p).locator('input[data-preset="2"]').press('Tab');
  s = await prefs(p);
  assert.deepEqual(s.preset, ['/s', '/g', '/w']);
  assert.equal(s.presetOn, 1);

  // Sliders: numbers, the style set at once, the hue announced.
  await p.clearCalls();
  await pane(p).locator('input[data-alpha]').fill('40');
  await pane(p).locator('input[data-hue]').fill('30');
  s = await prefs(p);
  assert.equal(s.winAlpha, 40);
  assert.equal(s.hue, 30);
  const look = await p.page.evaluate(() => ({
    alpha: document.documentElement.style.getPropertyValue('--win-alpha'),
    rune: document.documentElement.style.getPropertyValue('--rune-col'),
    sw: document.querySelector('[data-hue-sw]').style.background,
  }));
  assert.equal(look.alpha, '0.40');
  assert.equal(look.rune, 'hsl(30, 90%, 58%)');
  assert.equal(look.sw, 'rgb(244, 140, 37)');
  const last = emits(await p.calls(), 'qvx:prefs').at(-1).payload;
  assert.equal(last.hue, 30);
  assert.equal(last.winAlpha, 40);
  assert.match(await pane(p).innerText(), /Size resets to 460 × 760 on close\. Position is remembered\./);
  assert.deepEqual(p.errors, []);
  await p.close();
});

test('a failing microphone list shows its message as the only option; choosing it stores the default', async () => {
  const p = await open({ prefs: { mic: 'Gone' }, answers: { 'invoke:list_microphones': { error: 'no microphone found — check Windows sound settings' } } });
  await tabTo(p, 'set');
  await until(p.page, () => document.querySelectorAll('#mic-pick option').length === 1);
  const only = await pane(p).locator('#mic-pick option').evaluateAll((os) => os.map((o) => [o.value, o.textContent]));
  assert.deepEqual(only, [['', 'no microphone found — check Windows sound settings']]);
  await pane(p).locator('#mic-pick').dispatchEvent('change');
  assert.equal((await prefs(p)).mic, '');
  await p.close();
});

test('accelerator text from key events', async () => {
  const p = await open();
  const rows = [
    [{ key: 'Control', ctrlKey: true }, null],
    [{ key: 'Shift', shiftKey: true }, null],
    [{ key: 'Meta', metaKey: true }, null],
    [{ key: 'AltGraph' }, null],
    [{ key: 'k', ctrlKey: true }, 'Ctrl+K'],
    [{ key: '!', shiftKey: true }, 'Shift+!'],
    [{ key: 'F12', ctrlKey: true, shiftKey: true }, 'Ctrl+Shift+F12'],
    [{ key: 'F10' }, 'F10'],
    [{ key: ' ', altKey: true }, 'Alt+Space'],
    [{ key: 'a', ctrlKey: true, altKey: true, shiftKey: true, metaKey: true }, 'Ctrl+Alt+Shift+Super+A'],
    [{ key: 'Escape' }, 'Escape'],
    [{ key: 'ArrowUp' }, 'ArrowUp'],
    [{ key: 'enter' }, 'Enter'],
    [{ key: '`' }, '`'],
    [{ key: 'é' }, 'É'],
  ];
  const got = await p.page.evaluate(async (r) => {
    const m = await import('/app.js');
    return r.map(([init]) => m.accelerator(new KeyboardEvent('keydown', init)));
  }, rows);
  assert.deepEqual(got, rows.map(([, want]) => want));
  await p.close();
});

test('talk key capture: a modifier alone waits, the bound key is stored under the target', async () => {
  const p = await open({ answers: { 'invoke:set_hotkey': 'Ctrl+K' } });
  await tabTo(p, 'set');
  const btn = () => pane(p).locator('[data-hotkey]');
  assert.equal(await btn().textContent(), 'F10');
  await btn().click();
  assert.equal(await btn().textContent(), 'press a key…');
  await p.clearCalls();
  await p.page.keyboard.down('Control');
  assert.equal(invokes(await p.calls(), 'set_hotkey').length, 0, 'Ctrl alone is no binding');
  await p.page.keyboard.press('k');
  await p.page.keyboard.up('Control');
  await until(p.page, () => document.querySelector('[data-hotkey]')?.textContent === 'Ctrl+K');
  assert.deepEqual(invokes(await p.calls(), 'set_hotkey').map((c) => c.args), [{ accelerator: 'Ctrl+K' }]);
  assert.deepEqual((await prefs(p)).hotkeys, { free: 'Ctrl+K' });
  // One key press binds once: the handler is gone.
  await p.page.keyboard.press('j');
  await new Promise((r) => setTimeout(r, 100));
  assert.equal(invokes(await p.calls(), 'set_hotkey').length, 1);
  await p.close();
});

test('Escape during a capture binds "Escape" and leaves the panel open', async () => {
  const p = await open({ answers: { 'invoke:set_translate_hotkey': 'Escape' } });
  await tabTo(p, 'set');
  await pane(p).locator('[data-translatekey]').click();
  await p.clearCalls();
  await p.page.keyboard.press('Escape');
  await until(p.page, () => document.querySelector('[data-translatekey]')?.textContent === 'Escape');
  const calls = await p.calls();
  assert.deepEqual(invokes(calls, 'set_translate_hotkey').map((c) => c.args), [{ accelerator: 'Escape' }]);
  assert.equal(calls.some((c) => c.kind === 'shell' && c.op === 'window:hide'), false);
  assert.equal((await prefs(p)).translateKey, 'Escape');
  await p.close();
});

test('a refused key shows the refusal under its row; the old key and the stored choice stay', async () => {
  const refusals = [
    ['data-hidekey', 'set_hide_hotkey', 'hideKey', 'Alt+Backquote', 'Ctrl+Escape cannot be used. Windows opens the Start menu with this. Pick another.', 'Control+Escape'],
    ['data-translatekey', 'set_translate_hotkey', 'translateKey', 'Backquote', 'could not bind Alt+Q: taken. Another program may already own it.', 'Alt+q'],
    ['data-hotkey', 'set_hotkey', null, 'F10', 'Command set_hotkey not found', 'F7'],
  ];
  const p = await open({ answers: Object.fromEntries(refusals.map(([, cmd, , , err]) => [`invoke:${cmd}`, { error: err }])) });
  await tabTo(p, 'set');
  for (const [attr, cmd, pref, shown, err, keys] of refusals) {
    await pane(p).locator(`[${attr}]`).click();
    await p.page.keyboard.press(keys);
    await until(p.page, (e) => [...document.querySelectorAll('.hint.key-err')].some((n) => n.textContent === e), err);
    assert.equal(await pane(p).locator(`[${attr}]`).textContent(), shown, cmd);
    // The hint sits right under the key's row.
    const next = await pane(p).locator(`[${attr}]`).evaluate((b) => b.closest('.row').nextElementSibling.textContent);
    assert.equal(next, err);
    const s = await prefs(p);
    if (pref) assert.equal(s[pref], '', pref);
    else assert.deepEqual(s.hotkeys, {});
  }
  // The next capture clears the hint.
  await pane(p).locator('[data-hidekey]').click();
  assert.equal(await pane(p).locator('[data-hidekey]').evaluate((b) => b.closest('.row').nextElementSibling?.classList.contains('key-err')), false);
  await p.page.keyboard.press('F8');
  await p.close();
});

test('the loaders bind the stored choices and read the others', async () => {
  const p = await open({
    prefs: { hideKey: 'Ctrl+H', translateKey: '', snipKey: 'F9' },
    answers: {
      'invoke:get_hotkey': 'F10', 'invoke:set_hide_hotkey': { error: 'could not bind Ctrl+H: taken. Another program may already own it.' },
      'invoke:get_translate_hotkey': 'Backquote', 'invoke:set_snip_hotkey': 'F9',
    },
  });
  await p.clearCalls();
  const got = await p.page.evaluate(async () => {
    const m = await import('/app.js');
    await m.HOOKS.rebindKeys();
    return [m.HOTKEY, m.HIDEKEY, m.TRANSLATE, m.SNIPKEY].map((r) => ({ ...r }));
  });
  const names = (await p.calls()).filter((c) => c.kind === 'invoke').map((c) => [c.name, c.args]);
  assert.deepEqual(names, [['get_hotkey', {}], ['set_hide_hotkey', { accelerator: 'Ctrl+H' }], ['get_translate_hotkey', {}],
    ['set_snip_hotkey', { accelerator: 'F9' }]]);
  assert.deepEqual(got, [
    { value: 'F10', capturing: false, error: '' },
    { value: 'Alt+Backquote', capturing: false, error: 'could not bind Ctrl+H: taken. Another program may already own it.' },
    { value: 'Backquote', capturing: false, error: '' },
    { value: 'F9', capturing: false, error: '' },
  ]);
  await p.close();
});

test('a key the native side lost after a keyboard change shows as refused', async () => {
  const lost = (k) => `could not bind ${k} again after the keyboard changed: another program has grabbed this combination. Another program may already own it.`;
  const p = await open({
    prefs: { hideKey: '', translateKey: '', snipKey: '' },
    answers: {
      'invoke:get_hotkey': { error: lost('F10') }, 'invoke:get_hide_hotkey': 'Alt+Backquote',
      'invoke:get_translate_hotkey': { error: lost('Backquote') }, 'invoke:get_snip_hotkey': 'F11',
    },
  });
  const got = await p.page.evaluate(async () => {
    const m = await import('/app.js');
    await m.HOOKS.rebindKeys();
    return [m.HOTKEY, m.TRANSLATE].map((r) => ({ value: r.value, error: r.error }));
  });
  // The button then shows the key's default.
  assert.deepEqual(got, [{ value: 'F10', error: lost('F10') }, { value: '', error: lost('Backquote') }]);
  await p.close();
});

test('attach picker: lists windows, attaches, keeps a talk key per game, detaches', async () => {
  const p = await open({
    prefs: { hotkeys: { free: 'F7' } },
    answers: {
      'invoke:list_windows': [{ hwnd: 4194305, title: 'Arena' }, { hwnd: 4194400, title: 'Notes <b>' }],
      'invoke:attach_window': { hwnd: 4194305, title: 'Arena' },
      'invoke:get_hotkey': 'F7',
      'invoke:set_hotkey': 'F7',
    },
  });
  const status = () => pane(p).locator('.attach-status').textContent();
  assert.equal(await status(), 'Free mode — reads wherever the puck sits');
  await until(p.page, () => document.querySelectorAll('#attach-pick option').length === 3);
  const opts = await pane(p).locator('#attach-pick option').evaluateAll((os) => os.map((o) => [o.value, o.textContent, o.selected]));
  assert.deepEqual(opts, [['', 'Free mode — works everywhere', true], ['4194305', 'Arena', false], ['4194400', 'Notes <b>', false]]);
  assert.equal(await pane(p).locator('#attach-pick').getAttribute('aria-label'), 'Connect to a window');

  await p.clearCalls();
  await pane(p).locator('#attach-pick').selectOption('4194305');
  await until(p.page, () => document.querySelector('.attach-status')?.textContent === 'Attached — Arena');
  let calls = await p.calls();
  assert.deepEqual(invokes(calls, 'attach_window').map((c) => c.args), [{ hwnd: 4194305, title: 'Arena' }]);
  // No talk key stored for Arena yet: the panel shows what is bound.
  assert.equal(invokes(calls, 'get_hotkey').length, 1);
  assert.deepEqual((await prefs(p)).attached, { hwnd: 4194305, title: 'Arena' });
  assert.equal(emits(calls, 'qvx:prefs').length >= 1, true);
  assert.match(await pane(p).innerText(), /The talk key is remembered for Arena\. Free mode has its own\./);
  await until(p.page, () => document.querySelector('#attach-pick option[value="4194305"]')?.selected === true);

  // A key captured now belongs to "game:Arena".
  await tabTo(p, 'set');
  await setAnswer(p, 'invoke:set_hotkey', 'Ctrl+G');
  await pane(p).locator('[data-hotkey]').click();
  await p.page.keyboard.press('Control+g');
  await until(p.page, () => document.querySelector('[data-hotkey]')?.textContent === 'Ctrl+G');
  assert.deepEqual((await prefs(p)).hotkeys, { free: 'F7', 'game:Arena': 'Ctrl+G' });

  // Detaching binds the free-mode key again.
  await setAnswer(p, 'invoke:set_hotkey', 'F7');
  await p.clearCalls();
  await pane(p).locator('#attach-pick').selectOption('');
  await until(p.page, () => document.querySelector('.attach-status')?.textContent === 'Free mode — reads wherever the puck sits');
  calls = await p.calls();
  assert.equal(invokes(calls, 'detach_window').length, 1);
  assert.deepEqual(invokes(calls, 'set_hotkey').map((c) => c.args), [{ accelerator: 'F7' }]);
  assert.equal((await prefs(p)).attached, null);
  await until(p.page, () => document.querySelector('[data-hotkey]')?.textContent === 'F7');
  assert.deepEqual(p.errors, []);
  await p.close();
});

test('attach picker failures: the listing inside the select, an attach under the talk key', async () => {
  const p = await open({
    answers: {
      'invoke:list_windows': { error: 'could not list the windows' },
      'invoke:attach_window': { error: 'that window is no longer open' },
    },
  });
  await tabTo(p, 'set');
  await until(p.page, () => document.querySelectorAll('#attach-pick option').length === 2);
  const opts = await pane(p).locator('#attach-pick option').evaluateAll((os) => os.map((o) => [o.value, o.textContent, o.disabled]));
  assert.deepEqual(opts, [['', 'Free mode — works everywhere', false], ['', 'could not list the windows', true]]);
  // Attach to a window that closed meanwhile.
  await p.page.evaluate(() => {
    const sel = document.getElementById('attach-pick');
    sel.insertAdjacentHTML('beforeend', '<option value="77">Closed game</option>');
    sel.value = '77';
    sel.dispatchEvent(new Event('change'));
  });
  await until(p.page, () => [...document.querySelectorAll('.hint.key-err')].some((n) => n.textContent === 'that window is no longer open'));
  const next = await pane(p).locator('[data-hotkey]').evaluate((b) => b.closest('.row').nextElementSibling.textContent);
  assert.equal(next, 'that window is no longer open');
  assert.equal((await prefs(p)).attached, null);
  // Home has no talk key row: the same line stands under its picker.
  await tabTo(p, 'home');
  assert.equal(await pane(p).locator('#attach-pick').evaluate((sel) => sel.closest('.sect').nextElementSibling.textContent),
    'that window is no longer open');
  await p.close();
});

test('Updates: the button, the notes of every state, and a failed check', async () => {
  const p = await open({ answers: { 'invoke:update_check': { error: 'manifest not found' } } });
  await tabTo(p, 'set');
  const btn = () => pane(p).locator('#qvx-update-install');
  const note = () => p.page.locator('#upd-note').textContent();
  assert.equal(await btn().textContent(), 'Check now');
  assert.equal(await note(), 'Checked when the program starts. Auto install is on.');
  await p.clearCalls();
  await btn().click();
  await until(p.page, () => document.getElementById('upd-note').textContent.startsWith('Update check failed'));
  assert.equal(await note(), 'Update check failed — manifest not found');
  assert.deepEqual(invokes(await p.calls(), 'update_check').map((c) => c.args), [{ install: false }]);
  assert.equal(await btn().isDisabled(), false);

  const states = [
    [{ state: 'checking' }, 'Asking localhost…'],
    [{ state: 'available', version: '5.2.0' }, 'Version 5.2.0 — the puck is taking it down.'],
    [{ state: 'downloading', version: '5.2.0', received: 250, total: 1000, bps: 2500 }, 'Downloading 5.2.0… 3 KB/s · 25%'],
    [{ state: 'downloading', version: '5.2.0', received: 10, total: 0, bps: 2500000 }, 'Downloading 5.2.0… 2.5 MB/s'],
    [{ state: 'downloading', version: '5.2.0', received: 10, total: null, bps: 12 }, 'Downloading 5.2.0…'],
    [{ state: 'installing', version: '5.2.0' }, 'Installing 5.2.0…'],
    [{ state: 'error' }, 'Update trouble: unknown'],
    [{ state: 'error', detail: 'signature rejected' }, 'Update trouble: signature rejected'],
    [{ state: 'installed', version: '5.2.0' }, 'Installed 5.2.0 — click the blinking puck, then keep working. It takes over when the app closes.'],
    [{ state: 'none' }, 'Up to date.'],
    [{ state: 'weird' }, 'Checked when the program starts. Auto install is on.'],
  ];
  for (const [payload, want] of states) {
    await p.push('qvx:update', payload);
    assert.equal(await note(), want, JSON.stringify(payload));
  }
  // An announced version turns the button into its install.
  await p.push('qvx:update', { state: 'available', version: '5.2.0' });
  await p.push('qvx:update', { state: 'downloading', version: '5.2.0', received: 1, total: 2, bps: 0 });
  assert.equal(await btn().textContent(), 'Install 5.2.0');
  await setAnswer(p, 'invoke:update_check', 'installed 5.2.0');
  await p.clearCalls();
  await btn().click();
  await until(p.page, () => !document.getElementById('qvx-update-install').disabled);
  assert.deepEqual(invokes(await p.calls(), 'update_check').map((c) => c.args), [{ install: true }]);
  assert.equal(await p.page.evaluate(() => document.querySelector('.tab.is-on').getAttribute('data-tab')), 'set');
  await p.close();
});

// The update rows follow a download in place: the rest of the pane is the
// player's, and a rebuild would lose what they are typing or choosing.
test('Updates: progress events move only the update rows; typed text, caret, focus and an open select survive', async () => {
  const p = await open({ answers: { 'invoke:list_microphones': [{ name: 'Desk mic', is_default: true }] } });
  await tabTo(p, 'set');
  await until(p.page, () => document.querySelectorAll('#mic-pick option').length > 1, 'the microphones');
  // Every element node the pane loses from here on is noted.
  await p.page.evaluate(() => {
    window.__lost = [];
    new MutationObserver((list) => {
      for (const m of list) for (const n of m.removedNodes) if (n.nodeType === 1) window.__lost.push(n.outerHTML.slice(0, 60));
    }).observe(document.querySelector('.tab-pane:not([hidden])'), { childList: true, subtree: true });
  });
  let mics = invokes(await p.calls(), 'list_microphones').length;
  const progress = async (from) => {
    for (let i = 1; i <= 5; i++) {
      await p.push('qvx:update', { state: 'downloading', version: '5.2.0', received: from + i * 10, total: 100, bps: 2500 });
    }
  };
  const rows = () => p.page.evaluate(() => ({
    note: document.getElementById('upd-note').textContent,
    button: document.getElementById('qvx-update-install').textContent,
  }));

  // Text typed into Preset 2, not yet changed, the caret in its middle.
  await p.push('qvx:update', { state: 'available', version: '5.2.0' });
  const field = pane(p).locator('input[data-preset="1"]');
  await field.click();
  await field.fill('');
  await p.page.keyboard.type('/party');
  await p.page.evaluate(() => { const f = document.querySelector('input[data-preset="1"]'); f.setSelectionRange(3, 3); f.__mine = true; });
  await p.push('qvx:update', { state: 'downloading', version: '5.2.0', received: 0, total: null, bps: 0 });
  await progress(0);
  assert.deepEqual(await p.page.evaluate(() => {
    const f = document.querySelector('input[data-preset="1"]');
    return { same: f.__mine === true, value: f.value, caret: [f.selectionStart, f.selectionEnd], focused: document.activeElement === f };
  }), { same: true, value: '/party', caret: [3, 3], focused: true });
  assert.deepEqual(await rows(), { note: 'Downloading 5.2.0… 3 KB/s · 50%', button: 'Install 5.2.0' });
  // Nothing was stored behind the player's back either.
  assert.deepEqual((await prefs(p)).preset, ['/s', '/l', '/r']);
  assert.deepEqual(await p.page.evaluate(() => window.__lost), [], 'no element of the pane was rebuilt');
  assert.equal(invokes(await p.calls(), 'list_microphones').length, mics, 'the microphones were not asked again');

  // Leaving the field is its change: stored, and the pane is rebuilt as any change does.
  await p.page.evaluate(() => document.querySelector('input[data-preset="1"]').blur());
  await until(p.page, () => JSON.parse(localStorage.getItem('qvx.prefs.v5')).preset[1] === '/party', 'the stored preset');
  await p.page.evaluate(() => { window.__lost = []; });
  mics = invokes(await p.calls(), 'list_microphones').length;

  // An open select: the send key's, opened by a click.
  const select = pane(p).locator('select[data-set="sendKey"]');
  await select.click();
  await p.page.evaluate(() => { document.querySelector('select[data-set="sendKey"]').__mine = true; });
  const openNow = () => p.page.evaluate(() => {
    const sel = document.querySelector('select[data-set="sendKey"]');
    let open = null;
    try { open = sel.matches(':open'); } catch (_) { /* this browser has no :open */ }
    return { same: sel.__mine === true, focused: document.activeElement === sel, open };
  });
  const before = await openNow();
  assert.deepEqual(before, { same: true, focused: true, open: before.open === null ? null : true });
  await progress(50);
  assert.deepEqual(await openNow(), before, 'the select is still open and focused');
  assert.deepEqual(await rows(), { note: 'Downloading 5.2.0… 3 KB/s · 100%', button: 'Install 5.2.0' });
  await p.page.keyboard.press('Escape');

  // The end of the download still moves the rows.
  await p.push('qvx:update', { state: 'installing', version: '5.2.0' });
  await p.push('qvx:update', { state: 'installed', version: '5.2.0' });
  assert.deepEqual(await rows(), {
    note: 'Installed 5.2.0 — click the blinking puck, then keep working. It takes over when the app closes.',
    button: 'Check now' });
  assert.deepEqual(await p.page.evaluate(() => window.__lost), [], 'no element of the pane was rebuilt');
  assert.equal(invokes(await p.calls(), 'list_microphones').length, mics, 'the microphones were not asked again');
  assert.equal(await field.inputValue(), '/party');
  await p.close();
});

const today = () => new Date().toISOString().slice(0, 10);
const daysAgo = (n) => new Date(Date.now() - n * 86400000).toISOString().slice(0, 10);

test("About: version, links, and What's New filtered to the last 90 days", async () => {
  const p = await open();
  let served = 0;
  await p.page.route('**/whats-new.json', (route) => {
    served += 1;
    route.fulfill({
      status: 200, contentType: 'application/json',
      body: JSON.stringify({
        _comment: 'x',
        entries: [
          { version: '9.9.9', date: today(), notes: ['fresh <i>one</i>', 'second'] },
          { version: '9.9.8', date: daysAgo(89), notes: ['still in'] },
          { version: '9.9.7', date: daysAgo(91), notes: ['too old'] },
          { version: '9.9.6', date: 'not a date', notes: ['never'] },
          { version: '9.9.5', notes: ['no date'] },
        ],
      }),
    });
  });
  await tabTo(p, 'about');
  await until(p.page, () => document.querySelectorAll('.about-ship').length > 0);
  const ships = await pane(p).locator('.about-ship').evaluateAll((bs) => bs.map((b) => ({
    v: b.querySelector('b').textContent, date: b.querySelector('time').getAttribute('datetime'),
    notes: [...b.querySelectorAll('li')].map((l) => l.textContent),
  })));
  assert.deepEqual(ships, [
    { v: 'v9.9.9', date: today(), notes: ['fresh <i>one</i>', 'second'] },
    { v: 'v9.9.8', date: daysAgo(89), notes: ['still in'] },
  ]);
  const text = await pane(p).innerText();
  assert.match(text, /Current version v5\.1\.3/);
  assert.match(text, /We are all Morvel/);
  assert.match(text, /Ships from the last 90 days\. Scroll for more\./);
  // Fetched once per page: coming back to About does not fetch again.
  await tabTo(p, 'home');
  await tabTo(p, 'about');
  await until(p.page, () => document.querySelectorAll('.about-ship').length === 2);
  assert.equal(served, 1);

  // The two links name what each opens, and each opens its own address.
  const links = await pane(p).locator('[data-about-url]').evaluateAll((bs) => bs.map((b) => [b.textContent, b.title, b.getAttribute('data-about-url')]));
  assert.deepEqual(links, [
    ['Tessivane™ website', 'https://www.tessivane.example/', 'https://www.tessivane.example/'],
    ['MORVELT home site', 'https://www.tessivane.example/morvelt/', 'https://www.tessivane.example/morvelt/'],
  ]);
  await p.clearCalls();
  await pane(p).locator('[data-about-url]').nth(1).click();
  await until(p.page, () => window.__qvxFake.calls.some((c) => c.name === 'open_url'));
  assert.deepEqual(invokes(await p.calls(), 'open_url').map((c) => c.args.url), ['https://www.tessivane.example/morvelt/']);
  await setAnswer(p, 'invoke:open_url', { error: 'that address is not one of ours: x' });
  await p.clearCalls();

  // A refused link is shown in an alert.
  const dialog = new Promise((resolve) => p.page.once('dialog', async (d) => { resolve(d.message()); await d.dismiss(); }));
  await pane(p).locator('[data-about-url]').first().click();
  assert.equal(await dialog, 'that address is not one of ours: x');
  const urls = invokes(await p.calls(), 'open_url').map((c) => c.args.url);
  assert.deepEqual(urls, ['https://www.tessivane.example/']);
  await p.close();
});

test('Pages kept in memory: each choice stores its number and the flyout keeps 40, 80 or 120 rows', async () => {
  const p = await open();
  await tabTo(p, 'set');
  const lines = Array.from({ length: 130 }, (_, i) => ({ src: `s${i}`, out: `t${i}` }));
  // A file stored by the earlier panel holds the text "2"; it counts as 2.
  const cases = [['1', 1, 40], ['2', 2, 80], ['3', 3, 120], [null, '2', 80]];
  for (const [option, want, rows] of cases) {
    let stored;
    if (option === null) {
      stored = { ...(await prefs(p)), historyPages: '2' };
    } else {
      await pane(p).locator('select[data-set="historyPages"]').selectOption(option);
      stored = await prefs(p);
    }
    assert.equal(stored.historyPages, want, `option ${option}`);
    const fly = await h.open('flyout.html', { label: 'flyout', storage: { 'qvx.prefs.v5': { ...stored, dwell: 'infinite' } } });
    await until(fly.page, () => document.readyState === 'complete');
    await fly.push('qvx:translations', { by_lang: { de: { lines } }, langs: [{ code: 'de', name: 'German', colour: '#e0524f' }], src_lines: [] });
    await until(fly.page, () => document.querySelectorAll('#log .row').length > 0);
    assert.equal(await fly.page.evaluate(() => document.querySelectorAll('#log .row').length), rows, `option ${option}`);
    assert.deepEqual(fly.errors, []);
    await fly.close();
  }
  await p.close();
});

test("What's New: a failed fetch shows the error and Try again; an empty list says so", async () => {
  const p = await open();
  let mode = 'fail';
  await p.page.route('**/whats-new.json', (route) => {
    if (mode === 'fail') return route.fulfill({ status: 404, body: 'missing' });
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ entries: [{ version: '1', date: daysAgo(400), notes: [] }] }) });
  });
  await tabTo(p, 'about');
  await until(p.page, () => !!document.querySelector('[data-about-news-reload]'));
  assert.equal(await p.page.locator('#about-news .hint').textContent(), 'whats-new.json 404');
  mode = 'ok';
  await p.page.click('[data-about-news-reload]');
  await until(p.page, () => document.getElementById('about-news')?.textContent === 'No ships in the last 90 days.');
  await p.close();
});

test('the shipped whats-new.json has the documented shape, newest first', async () => {
  const { readFileSync } = await import('node:fs');
  const { join } = await import('node:path');
  const { WEB } = await import('./lib/browser.mjs');
  const doc = JSON.parse(readFileSync(join(WEB, 'whats-new.json'), 'utf8'));
  assert.equal(typeof doc._comment, 'string');
  assert.ok(Array.isArray(doc.entries) && doc.entries.length >= 1);
  let prev = Infinity;
  for (const e of doc.entries) {
    assert.equal(typeof e.version, 'string');
    assert.match(e.date, /^\d{4}-\d{2}-\d{2}$/);
    assert.ok(Array.isArray(e.notes) && e.notes.every((n) => typeof n === 'string'));
    assert.ok(Date.parse(e.date) <= prev);
    prev = Date.parse(e.date);
  }
});
