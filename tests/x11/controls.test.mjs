// The panel's controls as a person sees them, measured on the window's own
// pixels under Xvfb with openbox and a compositing manager: every select of
// Home and Settings reads (text against field at a contrast ratio of at
// least 4.5:1, closed and open) and shows its focus; no pane scrolls
// sideways at 460 px, nor the page at all. The reading box keeps its buttons
// in place whatever its note says, and a working read takes the old error
// away from over the chat. Pictures are kept under artifacts/ as
// controls-<what>.png.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startDesktop, startApp, standInEnv, windows, sleep, waitFor } from '../lib/desktop.mjs';
import { startServer } from '../server/server.mjs';
import { pageDriver, settledShot, shoot, stepDriver, windowOf } from '../lib/pictures.mjs';

const MAIN = 'Tessivane\u2122';
const BOX = 'Tessivane\u2122 \u2014 box';
const STORAGE = { 'qvx.prefs.v5': { dwell: 'infinite' } };
// The contrast the text of a control needs against its field (WCAG AA).
const READABLE = 4.5;

const PANEL_STEPS = `{
  show: async () => { await api.window.show(); await until(() => api.window.isVisible()); await frames(); },
  signIn: async () => {
    await panelBooted();
    const hasLangs = () => (JSON.parse(localStorage.getItem('qvx.prefs.v5') || '{}').langs || []).length > 0;
    if (!$('#gate').hidden) await typeSignIn();
    await until(() => $('#gate').hidden && hasLangs(), 'the sign-in and its languages');
  },
  // Switches the tab; answers how far its pane scrolls sideways, the widest
  // things in it, and what its selects are.
  tab: async (t) => {
    $('.tab[data-tab="' + t + '"]').click();
    await until(() => $('[data-pane="' + t + '"]') && !$('[data-pane="' + t + '"]').hidden);
    await until(() => !$('[data-pane="' + t + '"] select') || t !== 'home' || $('[data-langdefault]'));
    await sleep(500);
    await frames();
    const body = $('#body');
    const wide = [...body.querySelectorAll('*')].filter((e) => e.scrollWidth > body.clientWidth)
      .map((e) => e.tagName + (e.id ? '#' + e.id : '') + ' ' + e.scrollWidth);
    const selects = [...$('[data-pane="' + t + '"]').querySelectorAll('select')]
      .map((s) => s.id || s.dataset.set || (s.hasAttribute('data-langdefault') ? 'langdefault' : '?'));
    const root = document.documentElement, chrome = $('.qvx-chrome');
    return { sideways: body.scrollWidth - body.clientWidth, wide, selects,
      page: [root.scrollWidth - innerWidth, root.scrollHeight - innerHeight, chrome.scrollWidth - chrome.clientWidth, chrome.scrollHeight - chrome.clientHeight] };
  },
  // Brings the pane's i-th select into view; answers its rectangle.
  reveal: async (i) => {
    const s = [...document.querySelectorAll('.tab-pane:not([hidden]) select')][i];
    document.activeElement && document.activeElement.blur();
    s.scrollIntoView({ block: 'center' });
    await frames();
    await sleep(300);
    const r = s.getBoundingClientRect();
    return { x: Math.round(r.left), y: Math.round(r.top), w: Math.round(r.width), h: Math.round(r.height), text: s.selectedOptions[0] ? s.selectedOptions[0].textContent : '' };
  },
  focus: async (i) => { [...document.querySelectorAll('.tab-pane:not([hidden]) select')][i].focus(); await frames(); await sleep(200); },
  blur: async () => { document.activeElement && document.activeElement.blur(); await frames(); await sleep(200); },
  showBox: async () => { await api.invoke('show_box'); await until(() => api.windows.get('box').isVisible()); },
}`;

const BOX_STEPS = `{
  buttons: () => ['read', 'lock', 'clear', 'close'].map((id) => { const r = $('#' + id).getBoundingClientRect(); return { id, x: Math.round(r.left), y: Math.round(r.top), w: Math.round(r.width), h: Math.round(r.height) }; }),
  note: async (text) => { (await import('/box.js')).note(text, true); await frames(); await sleep(200); },
  read: async () => {
    $('#read').click();
    await until(() => $('#read').disabled);
    await until(() => !$('#read').disabled);
    await frames();
    await sleep(300);
    return { title: $('#title').textContent, out: $('#out').hidden ? null : $('#out').textContent };
  },
  hole: () => { const r = $('.box-view').getBoundingClientRect(); return { x: Math.round(r.left), y: Math.round(r.top), w: Math.round(r.width), h: Math.round(r.height) }; },
}`;

// ---- Colour arithmetic on the window's pixels ----

const linear = (c) => { const v = c / 255; return v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
const luminance = ([r, g, b]) => 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
export const contrast = (a, b) => { const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x); return (hi + 0.05) / (lo + 0.05); };

const pixel = (img, x, y) => { const i = (y * img.width + x) * 4; return [img.rgba[i], img.rgba[i + 1], img.rgba[i + 2]]; };
const near = (a, b, d = 10) => a.every((v, k) => Math.abs(v - b[k]) <= d);

// The most common colour of a rectangle: the field a text is drawn on.
function fieldOf(img, r) {
  const count = new Map();
  for (let y = r.y; y < r.y + r.h; y++) for (let x = r.x; x < r.x + r.w; x++) {
    const key = pixel(img, x, y).join(',');
    count.set(key, (count.get(key) || 0) + 1);
  }
  return [...count.entries()].sort((a, b) => b[1] - a[1])[0][0].split(',').map(Number);
}

// The field of a rectangle and its text: the colour that stands out from the
// field the most, taken at the tenth strongest pixel so that a stray pixel
// cannot make a text readable. Null when the rectangle holds no text at all.
function textOnField(img, r, field = fieldOf(img, r)) {
  const ratios = [];
  for (let y = r.y; y < r.y + r.h; y++) for (let x = r.x; x < r.x + r.w; x++) {
    const p = pixel(img, x, y);
    ratios.push({ p, ratio: contrast(p, field) });
  }
  ratios.sort((a, b) => b.ratio - a.ratio);
  const at = ratios[Math.min(9, ratios.length - 1)];
  return { field, text: at.p, ratio: Math.round(at.ratio * 100) / 100 };
}

const hex = (c) => '#' + c.map((v) => v.toString(16).padStart(2, '0')).join('');
const said = (m) => `text ${hex(m.text)} on ${hex(m.field)}: ${m.ratio}:1`;

// The rows of a picture (a list) whose most common colour is `field`, and
// those of another (a highlighted row), as rectangles.
function bands(img, inset = 3) {
  const out = [];
  for (let y = inset; y < img.height - inset; y++) {
    const row = { x: inset, y, w: img.width - 2 * inset, h: 1 };
    const f = fieldOf(img, row).join(',');
    const last = out[out.length - 1];
    if (last && last.key === f && last.y + last.h === y) last.h++;
    else out.push({ key: f, ...row });
  }
  return out.filter((b) => b.h >= 8);
}

// Windows on the screen now (override-redirect ones too), by id.
function mappedWindows(desk) {
  return desk.x('xwininfo', ['-root', '-children']).split('\n')
    .map((l) => l.match(/^\s+(0x[0-9a-f]+) .*?(\d+)x(\d+)\+(-?\d+)\+(-?\d+)/)).filter(Boolean)
    .map((m) => ({ id: m[1], w: Number(m[2]), h: Number(m[3]) }))
    .filter((w) => /IsViewable/.test(desk.tryX('xwininfo', ['-id', w.id])));
}

let server, steps, desk, app;
const run = (host, name, arg) => steps.run(host, name, arg).catch((e) => { throw new Error(`${e.message}\n${app.stderr.slice(-3000)}`); });

before(async () => {
  server = await startServer();
  steps = stepDriver(server);
  desk = await startDesktop({ wm: true, compositor: true });
  desk.x('xdotool', ['mousemove', '0', '0']);
  app = startApp(desk, {
    storage: STORAGE, env: standInEnv(server),
    evalIn: [{ label: 'main', script: pageDriver('panel', PANEL_STEPS) }, { label: 'box', script: pageDriver('box', BOX_STEPS) }],
  });
  await run('panel', 'signIn');
  await run('panel', 'show');
});

after(async () => {
  steps?.forget('panel');
  steps?.forget('box');
  await app?.stop();
  await desk?.stop();
  await server?.stop();
});

test('every select of Home and Settings reads, closed and with the focus on it; no pane scrolls sideways', { timeout: 240000 }, async () => {
  const w = await windowOf(desk, windows, MAIN);
  const seen = [];
  for (const t of ['home', 'set']) {
    const pane = await run('panel', 'tab', t);
    assert.equal(pane.sideways, 0, `the ${t} pane scrolls sideways by ${pane.sideways} px: ${pane.wide.join(', ')}`);
    // Nor does the page or the chrome round the pane: a control taking the
    // focus would scroll the title bar away.
    assert.deepEqual(pane.page, [0, 0, 0, 0], `the ${t} page or chrome is larger than the window (page x, y, chrome x, y)`);
    for (let i = 0; i < pane.selects.length; i++) {
      const name = `${t}-${pane.selects[i]}`;
      const r = await run('panel', 'reveal', i);
      // Inside the border, short of the arrow at the right.
      const inner = { x: r.x + 3, y: r.y + 3, w: r.w - 6 - 22, h: r.h - 6 };
      // The reveal step waited for its frames; the ring twinkles, the control holds still.
      const still = shoot(desk, w.id, `controls-${name}`);
      const m = textOnField(still, inner);
      seen.push(name);
      assert.ok(m.ratio >= READABLE, `${name} ("${r.text}"): ${said(m)} (controls-${name}.png)`);
      // The focus shows: the picture of the control and its surroundings changes.
      await run('panel', 'focus', i);
      const focused = shoot(desk, w.id, `controls-${name}-focus`);
      let changed = 0;
      for (let y = r.y - 3; y < r.y + r.h + 3; y++) for (let x = r.x - 3; x < r.x + r.w + 3; x++)
        if (!near(pixel(focused, x, y), pixel(still, x, y), 24)) changed++;
      assert.ok(changed >= r.w, `${name}: the focus changes only ${changed} pixels (controls-${name}-focus.png)`);
      await run('panel', 'blur');
    }
  }
  for (const want of ['home-attach-pick', 'home-langdefault', 'home-dwell', 'set-mic-pick', 'set-deliver', 'set-openKey', 'set-sendKey', 'set-historyPages'])
    assert.ok(seen.includes(want), `${want} measured: ${seen.join(', ')}`);
});

test('the open list of a select reads, its chosen row too', { timeout: 120000 }, async () => {
  const w = await windowOf(desk, windows, MAIN);
  const pane = await run('panel', 'tab', 'set');
  const i = pane.selects.indexOf('deliver');
  const r = await run('panel', 'reveal', i);
  const before = new Set(mappedWindows(desk).map((x) => x.id));
  desk.x('xdotool', ['mousemove', String(w.x + r.x + 20), String(w.y + r.y + r.h / 2), 'click', '1']);
  // The list is a window of its own, about as wide as the select.
  const list = await waitFor(() => mappedWindows(desk).find((x) => !before.has(x.id) && x.w >= r.w - 4 && x.h >= 3 * 16), 10000);
  // The pointer leaves the list, so no row is lit by hovering.
  desk.x('xdotool', ['mousemove', '0', '0']);
  await sleep(600);
  const img = shoot(desk, list.id, 'controls-open-list');
  try {
    const rows = bands(img);
    assert.ok(rows.length >= 2, `rows of the list: ${JSON.stringify(rows)}`);
    // The list's own ground covers most of it; the chosen row has another.
    const area = new Map();
    for (const b of rows) area.set(b.key, (area.get(b.key) || 0) + b.h);
    const ground = [...area.entries()].sort((a, b) => b[1] - a[1])[0][0];
    for (const [kind, keep] of [['rows', (b) => b.key === ground], ['chosen row', (b) => b.key !== ground]]) {
      const parts = rows.filter(keep);
      assert.ok(parts.length > 0, `${kind} found in the list`);
      for (const b of parts) {
        const m = textOnField(img, b, b.key.split(',').map(Number));
        assert.ok(m.ratio >= READABLE, `the open list's ${kind}: ${said(m)} (controls-open-list.png)`);
      }
    }
  } finally {
    desk.x('xdotool', ['key', 'Escape']);
    await sleep(300);
  }
});

test('the box keeps its buttons in place whatever its note says; a working read takes the old error away', { timeout: 180000 }, async () => {
  await run('panel', 'showBox');
  const b = await windowOf(desk, windows, BOX);
  const places = await run('box', 'buttons');
  const strip = { x: places[0].x, y: places[0].y, w: places[3].x + places[3].w - places[0].x, h: places[0].h };
  const idle = await settledShot(desk, b.id, 'controls-box-idle', { settle: 500 });
  await run('box', 'note', 'The server refused the read because the account has no reads left today (402).');
  const noted = await settledShot(desk, b.id, 'controls-box-long-note', { settle: 300 });
  assert.deepEqual(await run('box', 'buttons'), places, 'the buttons stay where they were');
  let moved = 0;
  for (let y = strip.y; y < strip.y + strip.h; y++) for (let x = strip.x; x < strip.x + strip.w; x++)
    if (!near(pixel(noted, x, y), pixel(idle, x, y), 24)) moved++;
  assert.ok(moved <= 4, `${moved} pixels of the buttons changed with a long note (controls-box-long-note.png against controls-box-idle.png)`);

  server.read.shape = 'okfalse';
  const failed = await run('box', 'read');
  assert.match(failed.out || '', /No reads left/);
  const hole = await run('box', 'hole');
  const shown = await settledShot(desk, b.id, 'controls-box-error', { settle: 300 });
  server.read.shape = 'current';
  const worked = await run('box', 'read');
  assert.equal(worked.out, null, 'the panel no longer holds the old error');
  const after = await settledShot(desk, b.id, 'controls-box-after-success', { settle: 300 });
  // The hole shows what lies under the box again, as before the error.
  const inside = { x: hole.x + 4, y: hole.y + 4, w: hole.w - 8, h: hole.h - 8 };
  let differ = 0, errorShown = 0;
  for (let y = inside.y; y < inside.y + inside.h; y++) for (let x = inside.x; x < inside.x + inside.w; x++) {
    if (!near(pixel(after, x, y), pixel(idle, x, y), 12)) differ++;
    if (!near(pixel(shown, x, y), pixel(idle, x, y), 12)) errorShown++;
  }
  assert.ok(errorShown > 100, `the error showed in the hole (controls-box-error.png): ${errorShown}`);
  assert.ok(differ <= 4, `${differ} pixels of the hole differ from the idle box after a working read (controls-box-after-success.png)`);
  assert.equal(await run('box', 'buttons').then((x) => JSON.stringify(x)), JSON.stringify(places));
});
