// The settings panel page in headless Chromium: the Preferences object, the
// render cycle, the footer, the window rules and the rune ring.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPages, until } from './lib/browser.mjs';

let h;
before(async () => { h = await startPages(); });
after(async () => { await h?.stop(); });

const SETUP = { 'qvx.setup.v5': { done: true, termsVersion: 1, acceptedAt: 1 } };
const SIGNED_IN = { ...SETUP, 'qvx.activation.v5': { token: 'tok', storedAt: 1 } };

// The table as users and the other pages depend on it, written out here so a
// change to the panel's copy shows up as a failure.
const EXPECTED_DEFAULTS = [
  ['signedIn', false], ['out', null], ['auto', false], ['autoSecs', 3], ['tts', false], ['dwell', '10'],
  ['historyPages', 2], ['talkHold', true], ['autoSend', false], ['preset', ['/s', '/l', '/r']], ['presetOn', null],
  ['sendKey', 'Enter'], ['openKey', 'Enter'], ['winAlpha', 97], ['hue', 190], ['attached', null], ['hotkeys', {}],
  ['hideKey', ''], ['locked', false], ['mic', ''], ['autoInstall', true], ['deliver', 'type'], ['deliverSet', false],
  ['translateKey', ''], ['snipKey', ''], ['outColour', null],
];

async function open(storage = SIGNED_IN, opts = {}) {
  const p = await h.open('index.html', { storage, ...opts });
  await until(p.page, () => document.getElementById('foot-size').textContent.includes('v'));
  return p;
}

const shellOps = (calls) => calls.filter((c) => c.kind === 'shell').map((c) => c.op);
const emits = (calls, event) => calls.filter((c) => c.kind === 'emit' && c.event === event);

test('load on empty storage gives the defaults, keys in order', async () => {
  const p = await open(SETUP);
  const got = await p.page.evaluate(async () => {
    const m = await import('/app.js');
    localStorage.removeItem(m.PREFS_KEY);
    const prefs = m.load();
    return { entries: Object.entries(prefs), fresh: m.load() !== m.load(), sharedPreset: m.load().preset === m.DEFAULTS.preset };
  });
  assert.deepEqual(got.entries, EXPECTED_DEFAULTS);
  assert.equal(got.fresh, true);
  assert.equal(got.sharedPreset, false, 'a deep copy: editing a loaded list cannot touch the defaults');
  assert.deepEqual(p.errors, []);
  await p.close();
});

test('stored values override without type checks; ladder and retired keys are dropped', async () => {
  const stored = {
    hue: 'abc', winAlpha: 250, historyPages: '3', translateKey: 'Ctrl+T', snipKey: 'F9', outColour: '#123456',
    preset: 5, out: 'de', langs: ['de', 'fr'], uiLang: 'en', ladder: { de: { name: 'German', colour: '#e0524f', seat: 1 } },
    retired: true,
  };
  const p = await open({ ...SIGNED_IN, 'qvx.prefs.v5': stored });
  const got = await p.page.evaluate(async () => {
    const m = await import('/app.js');
    return { loaded: m.load(), memory: { ...m.PREFS }, stored: JSON.parse(localStorage.getItem(m.PREFS_KEY)) };
  });
  // load() now reads what boot saved; the in-memory object is boot's load.
  for (const obj of [got.memory, got.stored]) {
    for (const k of ['hue', 'winAlpha', 'historyPages', 'translateKey', 'snipKey', 'outColour', 'preset', 'out'])
      assert.deepEqual(obj[k], stored[k], k);
    for (const k of ['langs', 'uiLang', 'ladder', 'retired']) assert.equal(k in obj, false, k);
    assert.deepEqual(Object.keys(obj), EXPECTED_DEFAULTS.map(([k]) => k));
  }
  assert.deepEqual(got.loaded, got.stored);
  await p.close();
});

test('the "clipboard" migration writes back once, keeping every stored key', async () => {
  const p = await open(SETUP);
  const rows = await p.page.evaluate(async () => {
    const m = await import('/app.js');
    const cases = [
      { deliver: 'clipboard', retired: 7, langs: ['de'] },
      { deliver: 'clipboard', deliverSet: true },
      { deliver: 'paste' },
      { deliverSet: false },
      { deliver: 'clipboard', deliverSet: 0 },
    ];
    const out = [];
    const setItem = Storage.prototype.setItem;
    let writes = 0;
    Storage.prototype.setItem = function (...a) { writes++; return setItem.apply(this, a); };
    try {
      for (const c of cases) {
        localStorage.setItem(m.PREFS_KEY, JSON.stringify(c));
        writes = 0;
        const first = m.load().deliver;
        const firstWrites = writes;
        const after = JSON.parse(localStorage.getItem(m.PREFS_KEY));
        writes = 0;
        const second = m.load().deliver;
        out.push({ first, firstWrites, after, second, secondWrites: writes });
      }
    } finally { Storage.prototype.setItem = setItem; }
    return out;
  });
  assert.deepEqual(rows[0], { first: 'type', firstWrites: 1, after: { deliver: 'type', retired: 7, langs: ['de'] },
    second: 'type', secondWrites: 0 });
  assert.deepEqual(rows[1], { first: 'clipboard', firstWrites: 0, after: { deliver: 'clipboard', deliverSet: true },
    second: 'clipboard', secondWrites: 0 });
  assert.deepEqual(rows[2], { first: 'paste', firstWrites: 0, after: { deliver: 'paste' }, second: 'paste', secondWrites: 0 });
  assert.deepEqual(rows[3], { first: 'type', firstWrites: 0, after: { deliverSet: false }, second: 'type', secondWrites: 0 });
  assert.equal(rows[4].first, 'type');
  assert.equal(rows[4].firstWrites, 1);
  await p.close();
});

test('save stores the whole object and emits exactly the display values', async () => {
  const p = await open();
  await p.clearCalls();
  const cases = [
    [{ hue: 42, autoInstall: 'no' }, { auto: false, autoSecs: 3, winAlpha: 97, hue: 42, autoInstall: true }],
    [{ auto: true, winAlpha: 60, autoInstall: false }, { auto: true, autoSecs: 3, winAlpha: 60, hue: 42, autoInstall: false }],
  ];
  for (const [change, payload] of cases) {
    await p.clearCalls();
    const got = await p.page.evaluate(async (c) => {
      const m = await import('/app.js');
      Object.assign(m.PREFS, c);
      await m.save();
      return { stored: localStorage.getItem(m.PREFS_KEY), memory: JSON.stringify(m.PREFS) };
    }, change);
    assert.equal(got.stored, got.memory);
    const sent = emits(await p.calls(), 'qvx:prefs');
    assert.equal(sent.length, 1);
    assert.deepEqual(Object.entries(sent[0].payload), Object.entries(payload));
    assert.equal(sent[0].target, undefined, 'to every window');
  }
  await p.close();
});

test('boot: styles from the stored values, one announcement, standard size, version in the footer', async () => {
  const p = await open({ ...SIGNED_IN, 'qvx.prefs.v5': { winAlpha: 50, hue: 300, auto: true } });
  const calls = await p.calls();
  const first = calls.find((c) => c.kind === 'emit');
  assert.deepEqual(first, { kind: 'emit', event: 'qvx:prefs', payload: { auto: true, autoSecs: 3, winAlpha: 50, hue: 300, autoInstall: true } });
  assert.ok(calls.some((c) => c.op === 'window:set_size' && c.args.width === 460 && c.args.height === 760 && !c.args.physical));
  assert.equal(shellOps(calls).includes('window:close'), false);
  const look = await p.page.evaluate(() => ({
    alpha: document.documentElement.style.getPropertyValue('--win-alpha'),
    rune: document.documentElement.style.getPropertyValue('--rune-col'),
    size: document.getElementById('foot-size').textContent,
    out: document.getElementById('foot-out').textContent,
    title: document.title,
  }));
  assert.deepEqual(look, { alpha: '0.50', rune: 'hsl(300, 90%, 58%)', size: '460 × 760 · v5.1.3', out: 'No output language', title: 'Tessivane™' });
  assert.deepEqual(p.errors, []);
  await p.close();
});

test('without a finished setup the page becomes the wizard and touches nothing', async () => {
  const p = await h.open('index.html', { storage: { 'qvx.prefs.v5': { hue: 5 } } });
  await p.page.waitForURL(/setup\.html$/);
  await until(p.page, () => window.__qvxFake.calls.some((c) => c.op === 'window:set_focus'));
  const calls = await p.calls();
  // What the window was asked is the wizard's own placement, never the panel's size.
  const sizes = calls.filter((c) => c.kind === 'shell' && c.op === 'window:set_size').map((c) => [c.args.width, c.args.height]);
  assert.deepEqual(sizes, [[600, 690]]);
  assert.deepEqual(emits(calls, 'qvx:prefs'), []);
  assert.equal(await p.storage('qvx.prefs.v5'), JSON.stringify({ hue: 5 }));
  // The same road without the redirect, for the history length to compare.
  const plain = await h.open('setup.html', { storage: { 'qvx.prefs.v5': { hue: 5 } } });
  assert.equal(await p.page.evaluate(() => history.length), await plain.page.evaluate(() => history.length), 'no history entry');
  await plain.close();
  await p.close();
});

// A tall view on Home and Settings, counting how often each was built.
const TALL_VIEWS = async (page) => page.evaluate(async () => {
  const m = await import('/app.js');
  window.__built = { home: 0, set: 0 };
  m.VIEWS.home = () => `<div class="tall" style="height:3000px">home ${++window.__built.home}</div>`;
  m.VIEWS.set = () => `<div style="height:3000px">set ${++window.__built.set}</div>` +
    '<button id="qvx-update-install" style="display:block">Install</button><div style="height:3000px"></div>';
  m.VIEWS.about = () => '';
  m.render();
});
const paneState = (page) => page.evaluate(() => [...document.querySelectorAll('#tab-stage .tab-pane')].map((p) => ({
  pane: p.dataset.pane, hidden: p.hidden, aria: p.getAttribute('aria-hidden'), text: p.textContent.trim(),
})));

test('render rebuilds only the active pane and keeps its scroll offset; a tab switch starts at the top', async () => {
  const p = await open();
  await TALL_VIEWS(p.page);
  const scrolled = await p.page.evaluate(async () => {
    const m = await import('/app.js');
    const body = document.getElementById('body');
    body.scrollTop = 500;
    m.render();
    return body.scrollTop;
  });
  assert.equal(scrolled, 500);
  let panes = await paneState(p.page);
  assert.deepEqual(panes.map((x) => x.pane), ['home', 'set', 'acct', 'meme', 'about']);
  assert.deepEqual(panes[0], { pane: 'home', hidden: false, aria: null, text: 'home 2' });
  for (const x of panes.slice(1)) assert.deepEqual(x, { pane: x.pane, hidden: true, aria: 'true', text: '' });

  await p.page.click('.tab[data-tab="about"]');
  panes = await paneState(p.page);
  assert.deepEqual(panes.map((x) => [x.pane, x.hidden, x.text]),
    [['home', true, ''], ['set', true, ''], ['acct', true, ''], ['meme', true, ''], ['about', false, '']]);
  assert.equal(await p.page.evaluate(() => document.getElementById('body').scrollTop), 0);
  assert.deepEqual(await p.page.evaluate(() => [...document.querySelectorAll('.tab.is-on')].map((b) => b.dataset.tab)), ['about']);
  assert.equal(await p.page.evaluate(() => window.__built.set), 0, 'a hidden tab is never built');
  await p.close();
});

test('signed out: gate shown, every pane emptied, footer "Signed out"', async () => {
  const p = await open();
  await TALL_VIEWS(p.page);
  const got = await p.page.evaluate(async () => {
    const m = await import('/app.js');
    m.PREFS.signedIn = false;
    m.render();
    return {
      gate: document.getElementById('gate').hidden, body: document.getElementById('body').hidden,
      filled: [...document.querySelectorAll('.tab-pane')].filter((x) => x.innerHTML !== '' || !x.hidden).length,
      foot: document.getElementById('foot-out').textContent,
    };
  });
  assert.deepEqual(got, { gate: false, body: true, filled: 0, foot: 'Signed out' });
  await p.close();
});

test('switches and selects write their key, save and re-render', async () => {
  const p = await open();
  await p.page.evaluate(async () => {
    const m = await import('/app.js');
    m.VIEWS.home = () => m.toggle('tts', 'Speak', 'out loud') + m.pick('deliver', 'Delivery', '', ['type', 'paste', 'clipboard']) +
      m.pick('historyPages', 'Pages', '', ['1', '2', '3']);
    m.render();
  });
  assert.equal(await p.page.getAttribute('[data-sw="tts"]', 'aria-checked'), 'false');
  assert.equal(await p.page.inputValue('select[data-set="historyPages"]'), '2', 'a number matches its text');
  await p.clearCalls();
  await p.page.click('[data-sw="tts"]');
  assert.equal(await p.page.getAttribute('[data-sw="tts"]', 'aria-checked'), 'true');
  assert.match(await p.page.getAttribute('[data-sw="tts"]', 'class'), /\bis-on\b/);
  await p.page.focus('[data-sw="tts"]');
  await p.page.keyboard.press('Space');
  await p.page.focus('[data-sw="tts"]');
  await p.page.keyboard.press('Enter');
  await p.page.selectOption('select[data-set="deliver"]', 'paste');
  await p.page.selectOption('select[data-set="historyPages"]', '3');
  const stored = JSON.parse(await p.storage('qvx.prefs.v5'));
  // historyPages keeps the number its default is; the other selects store text.
  assert.deepEqual([stored.tts, stored.deliver, stored.deliverSet, stored.historyPages], [true, 'paste', true, 3]);
  assert.equal(emits(await p.calls(), 'qvx:prefs').length, 5);
  await p.close();
});

test('values with markup characters render as text', async () => {
  const nasty = '<img src=x onerror="window.__pwned=1">&"</b>';
  const p = await open({ ...SIGNED_IN, 'qvx.prefs.v5': { out: nasty, dwell: nasty } });
  const got = await p.page.evaluate(async (n) => {
    const m = await import('/app.js');
    m.VIEWS.home = () => m.section(n, m.row(n, n, '') + m.kv(n, n) + m.toggle(n, n, n) +
      m.pick('dwell', n, n, [n, '10', [n + '1', n]]));
    m.render();
    const pane = document.querySelector('[data-pane="home"]');
    await new Promise((r) => setTimeout(r, 50));
    return {
      elements: [...pane.querySelectorAll('*')].map((e) => e.tagName.toLowerCase()).filter((t) => ['img', 'script', 'i'].includes(t)),
      heading: pane.querySelector('h4').textContent,
      label: pane.querySelector('.row b').textContent,
      note: pane.querySelector('.row small').textContent,
      kv: pane.querySelector('.kv-v').textContent,
      sw: pane.querySelector('.sw').getAttribute('data-sw'),
      selected: pane.querySelector('select').value,
      options: [...pane.querySelectorAll('option')].map((o) => o.value),
      foot: document.getElementById('foot-out').textContent,
      footMarkup: document.getElementById('foot-out').children.length,
      pwned: window.__pwned || 0,
      nullText: m.esc(null) + m.esc(undefined),
    };
  }, nasty);
  assert.deepEqual(got.elements, []);
  for (const k of ['heading', 'label', 'note', 'kv', 'sw', 'selected']) assert.equal(got[k], nasty, k);
  assert.deepEqual(got.options, [nasty, '10', nasty + '1']);
  assert.equal(got.foot, 'Output: ' + nasty);
  assert.equal(got.footMarkup, 0);
  assert.equal(got.pwned, 0);
  assert.equal(got.nullText, '');
  await p.close();
});

test('the footer names the output language in its ladder colour', async () => {
  const p = await open({ ...SIGNED_IN, 'qvx.prefs.v5': { out: 'de' } });
  const got = await p.page.evaluate(async () => {
    const m = await import('/app.js');
    const foot = document.getElementById('foot-out');
    const rows = [];
    m.PREFS.ladder = { de: { name: 'German', colour: 'rgb(224, 82, 79)', seat: 1 } };
    m.render();
    rows.push([foot.textContent, foot.style.color]);
    m.PREFS.out = 'en';
    m.render();
    rows.push([foot.textContent, foot.style.color]);
    m.PREFS.out = null;
    m.render();
    rows.push([foot.textContent, foot.style.color]);
    return rows;
  });
  assert.deepEqual(got, [['Output: de', 'rgb(224, 82, 79)'], ['Output: en', ''], ['No output language', '']]);
  await p.close();
});

// Each row: what is set up, the key event, whether the panel hides.
const ESCAPE_CASES = [
  ['plain Escape', '', {}, true],
  ['another key', '', { key: 'Enter' }, false],
  ['already prevented', "document.addEventListener('keydown', (e) => e.preventDefault(), { once: true })", {}, false],
  ['auto-repeat', '', { repeat: true }, false],
  ['Ctrl', '', { ctrlKey: true }, false],
  ['Alt', '', { altKey: true }, false],
  ['Shift', '', { shiftKey: true }, false],
  ['Meta', '', { metaKey: true }, false],
  ['talk-key capture waiting', 'm.HOTKEY.capturing = true', {}, false],
  ['meme-key capture waiting', 'm.SNIPKEY.capturing = true', {}, false],
  ['a modal dialog', "document.body.insertAdjacentHTML('beforeend', '<div class=\"case-extra\" aria-modal=\"true\">x</div>')", {}, false],
  ['a hidden modal dialog', "document.body.insertAdjacentHTML('beforeend', '<div class=\"case-extra\" hidden><div aria-modal=\"true\">x</div></div>')", {}, true],
  ['the map backdrop', "document.body.insertAdjacentHTML('beforeend', '<div class=\"case-extra qvx-langmap-backdrop is-open\"></div>')", {}, false],
  ['the closed map backdrop', "document.body.insertAdjacentHTML('beforeend', '<div class=\"case-extra qvx-langmap-backdrop\"></div>')", {}, true],
  ['the info backdrop', "document.body.insertAdjacentHTML('beforeend', '<div class=\"case-extra qvx-lang-info-backdrop is-open\"></div>')", {}, false],
  ['focus on a checkbox', "document.getElementById('cb').focus()", {}, true],
  ['focus on a range', "document.getElementById('rg').focus()", {}, true],
];

test('the Escape rule', async (t) => {
  const p = await open();
  for (const [name, setup, init, hides] of ESCAPE_CASES) {
    await t.test(name, async () => {
      // Each case starts from a clean page: fresh view, no dialogs, no capture.
      await p.page.evaluate(async () => {
        const m = await import('/app.js');
        for (const c of [m.HOTKEY, m.HIDEKEY, m.TRANSLATE, m.SNIPKEY]) c.capturing = false;
        for (const el of document.querySelectorAll('.case-extra')) el.remove();
        m.VIEWS.home = () => '<input id="txt" type="text"><input id="cb" type="checkbox"><input id="rg" type="range">';
        m.render();
        if (document.activeElement) document.activeElement.blur();
      });
      await p.clearCalls();
      // A text expression: evaluated by the driver, so the page's policy
      // against eval does not apply.
      await p.page.evaluate(`(async () => { const m = await import('/app.js'); ${setup}; })()`);
      const prevented = await p.page.evaluate(async (i) => {
        const e = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true, ...i });
        (document.activeElement || document.body).dispatchEvent(e);
        await new Promise((r) => setTimeout(r, 50));
        return e.defaultPrevented;
      }, init);
      const ops = shellOps(await p.calls());
      assert.deepEqual(ops, hides ? ['window:set_size', 'window:hide'] : [], name);
      if (hides) assert.equal(prevented, true);
    });
  }
  await p.close();
});

test('Escape in a text field only leaves the field; the next one hides the panel', async () => {
  const p = await open();
  await p.page.evaluate(async () => {
    const m = await import('/app.js');
    m.VIEWS.home = () => '<input id="txt" type="text"><textarea id="ta"></textarea><div id="ce" contenteditable="true">x</div>';
    m.render();
  });
  for (const id of ['txt', 'ta', 'ce']) {
    await p.clearCalls();
    await p.page.focus('#' + id);
    await p.page.keyboard.type('abc');
    await p.page.keyboard.press('Escape');
    assert.equal(await p.page.evaluate(() => document.activeElement.id || document.activeElement.tagName), 'BODY', id);
    assert.deepEqual(shellOps(await p.calls()), [], id);
  }
  assert.equal(await p.page.inputValue('#txt'), 'abc', 'what was typed stays');
  await p.page.keyboard.press('Escape');
  await until(p.page, () => window.__qvxFake.calls.some((c) => c.op === 'window:hide'));
  assert.deepEqual(shellOps(await p.calls()), ['window:set_size', 'window:hide']);
  await p.close();
});

test('"×" hides at the standard size, "−" minimises; the page never closes its window', async () => {
  const p = await open();
  await p.clearCalls();
  await p.page.click('#btn-close');
  await until(p.page, () => window.__qvxFake.calls.some((c) => c.op === 'window:hide'));
  await p.page.click('#btn-min');
  await until(p.page, () => window.__qvxFake.calls.some((c) => c.op === 'window:minimize'));
  const calls = (await p.calls()).filter((c) => c.kind === 'shell');
  assert.deepEqual(calls.map((c) => c.op), ['window:set_size', 'window:hide', 'window:minimize']);
  assert.deepEqual(calls[0].args, { label: 'main', width: 460, height: 760, physical: false });
  assert.deepEqual(await p.page.evaluate(() => [document.getElementById('btn-close').title, document.getElementById('btn-min').title]),
    ['Close — size resets, position is remembered', 'Minimise']);
  await p.close();
});

test('"qvx:open-settings" opens Settings at the install button; other payloads do nothing', async () => {
  const p = await open({ ...SIGNED_IN }, { answers: { 'shell:window:unminimize': { error: 'not minimised' } } });
  await TALL_VIEWS(p.page);
  await p.clearCalls();
  for (const payload of [{ tab: 'home' }, null, 'set', { anchor: 'elsewhere' }]) await p.push('qvx:open-settings', payload);
  await p.page.waitForTimeout(50);
  assert.deepEqual(shellOps(await p.calls()), []);
  await p.push('qvx:open-settings', { tab: 'set' });
  await until(p.page, () => document.activeElement && document.activeElement.id === 'qvx-update-install');
  await until(p.page, () => window.__qvxFake.calls.some((c) => c.op === 'window:set_focus'));
  assert.deepEqual(shellOps(await p.calls()), ['window:unminimize', 'window:show', 'window:set_focus']);
  const got = await p.page.evaluate(() => {
    const b = document.getElementById('qvx-update-install').getBoundingClientRect();
    const body = document.getElementById('body').getBoundingClientRect();
    return { on: [...document.querySelectorAll('.tab.is-on')].map((x) => x.dataset.tab), off: Math.abs((b.top + b.bottom) / 2 - (body.top + body.bottom) / 2) };
  });
  assert.deepEqual(got.on, ['set']);
  assert.ok(got.off < 30, `centred (off by ${got.off})`);
  await p.close();
});

test('"qvx:locks" stores the lock state and re-renders', async () => {
  const p = await open();
  await p.clearCalls();
  await p.push('qvx:locks', { locked: 1 });
  await until(p.page, () => window.__qvxFake.calls.some((c) => c.event === 'qvx:prefs'));
  assert.equal(JSON.parse(await p.storage('qvx.prefs.v5')).locked, true);
  await p.push('qvx:locks', null);
  await p.page.waitForFunction(() => JSON.parse(localStorage.getItem('qvx.prefs.v5')).locked === false);
  await p.close();
});

test('the footer Read shows the box and asks for a read; a refusal is logged', async () => {
  const p = await open(SIGNED_IN, { answers: { 'invoke:show_box': { error: 'the box is not open' } } });
  await p.clearCalls();
  await p.page.click('#foot-read');
  await until(p.page, () => window.__qvxFake.calls.some((c) => c.name === 'log_js'));
  const calls = await p.calls();
  assert.deepEqual(calls.map((c) => c.name || c.event), ['show_box', 'log_js']);
  assert.deepEqual(calls[1].args, { level: 'warn', window: 'main', msg: '[read-button] the box is not open' });
  const ok = await open();
  await ok.clearCalls();
  await ok.page.click('#foot-read');
  await until(ok.page, () => window.__qvxFake.calls.some((c) => c.event === 'qvx:read'));
  assert.deepEqual((await ok.calls()).map((c) => c.name || c.event), ['show_box', 'qvx:read']);
  await p.close();
  await ok.close();
});

// Stored text the panel cannot use: it boots, shows defaults for what it
// cannot read, and replaces the record at its first save.
const BAD_STORAGE = [
  ['not JSON', '{"hue": 12,', {}],
  ['an array', '[1, 2, 3]', {}],
  ['a string', '"hello"', {}],
  ['null', 'null', {}],
  ['a number', '42', {}],
  ['wrong types', JSON.stringify({ winAlpha: 'x', hue: {}, out: 5, signedIn: 'yes', ladder: 'x', preset: 'p', dwell: 7, deliver: ['a'] }),
    { winAlpha: 'x', hue: {}, out: 5, preset: 'p', dwell: 7, deliver: ['a'] }],
];

test('bad stored preferences: the panel still boots and says nothing false', async (t) => {
  for (const [name, text, kept] of BAD_STORAGE) {
    await t.test(name, async () => {
      for (const signedIn of [false, true]) {
        const storage = { ...(signedIn ? SIGNED_IN : SETUP), 'qvx.prefs.v5': text };
        const p = await open(storage);
        const got = await p.page.evaluate(async () => {
          const m = await import('/app.js');
          return {
            prefs: { ...m.PREFS },
            foot: document.getElementById('foot-out').textContent,
            alpha: getComputedStyle(document.documentElement).getPropertyValue('--win-alpha').trim(),
            rune: document.documentElement.style.getPropertyValue('--rune-col'),
            stored: JSON.parse(localStorage.getItem(m.PREFS_KEY)),
            gate: document.getElementById('gate').hidden,
          };
        });
        assert.deepEqual(p.errors, [], name);
        const expected = Object.fromEntries(EXPECTED_DEFAULTS);
        Object.assign(expected, kept, { signedIn });
        assert.deepEqual(got.prefs, expected, name);
        assert.deepEqual(got.stored, expected, 'the next save replaces it');
        assert.equal(got.foot, signedIn ? 'No output language' : 'Signed out', name);
        // unreadable opacity keeps the sheet's value; the default is set as usual
        assert.equal(got.alpha, name === 'wrong types' ? '.97' : '0.97');
        assert.equal(got.rune, name === 'wrong types' ? '' : 'hsl(190, 90%, 58%)');
        assert.equal(got.gate, signedIn);
        await p.close();
      }
    });
  }
});

test('opacity outside 20..100 is shown clamped', async () => {
  for (const [stored, shown] of [[5, '0.20'], [250, '1.00'], [64, '0.64']]) {
    const p = await open({ ...SIGNED_IN, 'qvx.prefs.v5': { winAlpha: stored } });
    assert.equal(await p.page.evaluate(() => document.documentElement.style.getPropertyValue('--win-alpha')), shown);
    assert.equal(JSON.parse(await p.storage('qvx.prefs.v5')).winAlpha, stored, 'the stored value is left alone');
    await p.close();
  }
});

test('the rune ring: rings the chrome box, follows the hue, gives up when the box is small', async () => {
  const p = await open();
  await until(p.page, () => window.__mzBorderRuneStats && window.__mzBorderRuneStats.n > 0);
  const ring = await p.page.evaluate(() => {
    const layer = document.querySelector('.mz-border-runes');
    const pool = 'ᚠᚢᚦᚨᚱᚲᚷᚹᚺᚾᛁᛃᛇᛈᛉᛋᛏᛒᛖᛗ';
    const spans = [...layer.children];
    const cs = getComputedStyle(layer);
    return {
      n: window.__mzBorderRuneStats.n, spans: spans.length, aria: layer.getAttribute('aria-hidden'),
      fromPool: spans.every((s) => pool.includes(s.dataset.glyph) && s.querySelector('svg path') !== null), z: cs.zIndex, pe: cs.pointerEvents, pos: cs.position,
    };
  });
  // 460 x 760 window, box 436 x 736 at 12,12; grown by 7: 5..453 x 5..753, clamped to 8..452 x 8..752.
  const across = Math.floor((452 - 8) / 22) + 1;
  const down = Math.ceil((752 - 8) / 22) - 1;
  assert.deepEqual(ring, { n: 2 * across + 2 * down, spans: 2 * across + 2 * down, aria: 'true', fromPool: true,
    z: '20', pe: 'none', pos: 'fixed' });

  await p.push('qvx:prefs', { auto: false, autoSecs: 3, winAlpha: 97, hue: 12, autoInstall: true });
  await until(p.page, () => document.documentElement.style.getPropertyValue('--rune-col') === 'hsl(12, 90%, 58%)');

  await p.page.evaluate(() => { document.querySelector('.qvx-chrome').style.height = '39px'; });
  await until(p.page, () => window.__mzBorderRuneStats.n === 0 && document.querySelector('.mz-border-runes').children.length === 0);
  await p.page.evaluate(() => { document.querySelector('.qvx-chrome').style.height = ''; });
  await until(p.page, () => window.__mzBorderRuneStats.n > 0);
  await p.page.setViewportSize({ width: 600, height: 760 });
  await until(p.page, (n) => window.__mzBorderRuneStats.n > n, ring.n);
  await p.close();
});

// The glyphs' positions, and a counter of the ring's frames: each frame
// writes the glyphs' styles in one go, seen as one batch of changes.
const RING_PROBE = () => {
  if (window.__frames === undefined) {
    window.__frames = 0;
    new MutationObserver(() => { window.__frames += 1; })
      .observe(document.querySelector('.mz-border-runes'), { subtree: true, attributes: true, attributeFilter: ['style'] });
  }
  return [...document.querySelectorAll('.mz-border-runes > span')].map((s) => {
    const m = s.style.transform.match(/translate\(([-\d.]+)px, ([-\d.]+)px\)/);
    return m ? [Number(m[1]), Number(m[2])] : null;
  });
};

test('the rune ring answers a pointer that keeps moving: near a glyph it flees, far away the twinkle goes on at its rest rate', async () => {
  const p = await h.open('index.html', { storage: SIGNED_IN, clock: true });
  await until(p.page, () => window.__mzBorderRuneStats && window.__mzBorderRuneStats.n > 0);
  await p.page.evaluate(RING_PROBE);
  // From here the page's time moves only as the test moves it.
  await p.page.clock.pauseAt(await p.page.evaluate(() => Date.now()) + 1000);
  await p.page.clock.runFor(8000);  // the first ring settles onto its homes
  const homes = await p.page.evaluate(RING_PROBE);
  // Moves the pointer every 40 ms for a second, about a point, and counts
  // the ring's frames meanwhile.
  const keepMoving = async (x, y) => {
    await p.page.evaluate(() => { window.__frames = 0; });
    for (let i = 0; i < 25; i++) {
      await p.page.mouse.move(x + (i % 2), y);
      await p.page.clock.runFor(40);
    }
    return p.page.evaluate(() => window.__frames);
  };
  // The middle of the 460 x 760 window is more than 120 px from every glyph.
  const far = await keepMoving(230, 380);
  assert.deepEqual(await p.page.evaluate(RING_PROBE), homes, 'a far pointer moves no glyph');
  const restFrames = 1000 / 125;
  assert.ok(far >= restFrames / 2 && far <= restFrames + 1, `rest rate while a far pointer moves: ${far} frames in 1 s`);
  // 40 px below the top row's middle glyph.
  const top = homes.reduce((a, g) => (Math.abs(g[0] - 230) + g[1] < Math.abs(a[0] - 230) + a[1] ? g : a));
  const near = await keepMoving(top[0], top[1] + 40);
  const now = await p.page.evaluate(RING_PROBE);
  const i = homes.indexOf(top);
  assert.ok(near > 25, `full rate while a glyph flees: ${near} frames in 1 s`);
  assert.ok(now[i][1] < top[1] - 10, `the glyph fled the moving pointer: ${top} -> ${now[i]}`);
  assert.deepEqual(p.errors, []);
  await p.close();
});

test('the rune ring stays off under reduced motion', async () => {
  const p = await open(SIGNED_IN, { reducedMotion: 'reduce' });
  assert.deepEqual(await p.page.evaluate(() => [document.querySelectorAll('.mz-border-runes').length, !!window.__mzBorderRuneStats]), [0, false]);
  await p.close();
});

test('the page has no inline script and loads its scripts in order', async () => {
  const p = await open();
  const scripts = await p.page.evaluate(() => [...document.scripts].map((s) => [s.getAttribute('src'), s.type || 'classic', s.text.trim().length]));
  assert.deepEqual(scripts, [
    ['errlog.js', 'module', 0], ['lockdown.js', 'module', 0], ['drag.js', 'module', 0], ['app.js', 'module', 0],
    ['meme.js', 'module', 0], ['chrome-runes.js', 'classic', 0],
  ]);
  await p.close();
});
