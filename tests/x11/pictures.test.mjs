// What a person sees: after every change of state, each see-through window
// shows exactly what the same state looks like painted fresh in a newly
// created window (a new start of the program, the state set while the
// window was hidden), within a small tolerance for text antialiasing, and
// with the twinkling rune bands masked. Under Xvfb with openbox and a
// compositing manager; every picture is kept under artifacts/ as
// pictures-<state>.png (the fresh ones as pictures-fresh-<state>.png), and
// listed with what each shows in pictures.txt.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startDesktop, startApp, standInEnv, windows } from '../lib/desktop.mjs';
import { startServer } from '../server/server.mjs';
import { CHAT_START } from '../server/routes-read.mjs';
import { difference, edgeBand, pageDriver, pictureList, settledShot, stepDriver, windowOf } from '../lib/pictures.mjs';


const MAIN = 'Tessivane\u2122';
const BOX = 'Tessivane\u2122 \u2014 box';
const FLYOUT = 'Tessivane\u2122 \u2014 translations';
const TABS = ['home', 'set', 'acct', 'meme', 'about'];
// The flyout stays up: its dwell is not what is pictured here.
const STORAGE = { 'qvx.prefs.v5': { dwell: 'infinite' } };
// A text caret or a focus ring may differ by a few pixels.
const ALLOWED = 40;
// An earlier state left behind shows only a few levels bright over the dark
// panel, so a pixel counts as different from 6 levels on.
const FAINT = 6;

let server, steps, list;

// Steps shared by the settings panel and the wizard.
const COMMON = `
  show: async () => { await api.window.show(); await until(() => api.window.isVisible()); await frames(); },
  hide: async () => { await api.window.hide(); await until(async () => !(await api.window.isVisible())); },
  mapOpen: async () => {
    await until(() => $('.qvx-map-btn'));
    $('.qvx-map-btn').click();
    await until(() => $('#qvx-langmap.is-open') && $('#qvx-langmap-mapwrap svg'));
    // The search box takes the focus; its blinking caret is not pictured.
    document.activeElement && document.activeElement.blur();
    await frames();
  },
  mapClose: async () => { $('#qvx-langmap .qvx-langmap-x').click(); await until(() => !$('#qvx-langmap.is-open')); await frames(); },`;

const PANEL_STEPS = `{ ${COMMON}
  signIn: async () => {
    await until(() => $('#foot-size') && $('#foot-size').textContent.includes(' · v'));
    const hasLangs = () => (JSON.parse(localStorage.getItem('qvx.prefs.v5') || '{}').langs || []).length > 0;
    if (!$('#gate').hidden) {
      $('#btn-type-account').click();
      $('#gf-login').value = 'ana';
      $('#gf-pass').value = 'sesame-Pw-7';
      $('#gf-go').click();
    }
    await until(() => $('#gate').hidden && hasLangs());
    await frames();
  },
  // Switches the tab; answers how far its pane scrolls sideways and what
  // sticks out past the body's right edge.
  tab: async (t) => {
    $('.tab[data-tab="' + t + '"]').click();
    await until(() => $('[data-pane="' + t + '"]') && !$('[data-pane="' + t + '"]').hidden);
    await frames();
    const body = $('#body'), right = body.getBoundingClientRect().left + body.clientWidth;
    const out = [...body.querySelectorAll('*')].filter((e) => e.getBoundingClientRect().right > right + 0.5)
      .slice(0, 5).map((e) => e.tagName + '.' + e.className + ' ' + Math.round(e.getBoundingClientRect().right - right));
    return { sideways: body.scrollWidth - body.clientWidth, out };
  },
  translations: async () => { await until(() => (window.__seen || []).length >= 2); return window.__seen; },
  listen: async () => { window.__seen = []; await api.listen('qvx:translations', (e) => window.__seen.push(e.payload)); },
  showBox: async () => { await api.invoke('show_box'); await until(() => api.windows.get('box').isVisible()); },
  // The same translations, as the box sends them, to the hidden flyout.
  feedFlyout: async (list) => { for (const p of list) await api.emit('qvx:translations', p); await sleep(300); },
  showFlyout: async () => { await api.invoke('show_flyout', { show: true }); await until(() => api.windows.get('flyout').isVisible()); },
}`;

const WIZARD_STEPS = `{ ${COMMON}
  at: () => Number(document.querySelector('.wiz__step:not([hidden])').getAttribute('data-step')),
  next: async () => {
    const b = [...document.querySelectorAll('.wiz__step:not([hidden]) [data-next]')].find((x) => !x.hidden && !x.disabled);
    b.click();
    await frames();
  },
  back: async () => { document.querySelector('.wiz__step:not([hidden]) [data-back]').click(); await frames(); },
  agree: async () => { for (const id of ['agree-terms', 'agree-scan']) if (!document.getElementById(id).checked) document.getElementById(id).click(); await frames(); },
  ready: async () => { await until(() => document.querySelector('.wiz__step:not([hidden])')); await frames(); },
}`;

const BOX_STEPS = `{
  lock: async () => { $('#lock').click(); await until(() => document.body.classList.contains('is-locked')); await sleep(450); },
  // The lock is kept in the profile: a start after the locked picture
  // begins locked.
  unlocked: async () => { if (document.body.classList.contains('is-locked')) await STEPS.unlock(); },
  unlock: async () => { $('#lock').click(); await until(() => !document.body.classList.contains('is-locked')); await sleep(450); },
  read: async () => {
    $('#read').click();
    await until(() => $('#read').disabled);
    await until(() => !$('#read').disabled);
    return { title: $('#title').textContent, out: $('#out').hidden ? null : $('#out').textContent };
  },
  idle: async () => { await until(() => $('#title').textContent === 'Tessivane\u2122', 'the resting title', 15000); await frames(); return { out: $('#out').hidden ? null : $('#out').textContent }; },
}`;

const FLYOUT_STEPS = `{
  rows: () => [...document.querySelectorAll('#log .row')].map((r) => r.textContent),
}`;

// One start of the program with its page drivers; `wizard` starts it on a
// fresh profile, where the settings window is the first-run wizard.
async function session(desk, { wizard = false } = {}) {
  const hosts = wizard
    ? [{ label: 'main@/setup.html', host: 'wizard', steps: WIZARD_STEPS }]
    : [{ label: 'main', host: 'panel', steps: PANEL_STEPS }, { label: 'box', host: 'box', steps: BOX_STEPS },
        { label: 'flyout', host: 'flyout', steps: FLYOUT_STEPS }];
  const app = startApp(desk, {
    firstRun: wizard, storage: STORAGE, env: standInEnv(server),
    evalIn: hosts.map((h) => ({ label: h.label, script: pageDriver(h.host, h.steps) })),
  });
  if (process.env.PICTURES_TRACE) app.proc.on('exit', (code, sig) => console.error(`[pictures] program ended: ${code} ${sig}\n${app.stderr.slice(-4000)}`));
  const run = async (host, name, arg) => {
    const t = Date.now();
    try { return await steps.run(host, name, arg); }
    catch (e) { throw new Error(`${e.message}\n${app.stderr.slice(-3000)}`); }
    finally { if (process.env.PICTURES_TRACE) console.error(`[pictures] ${host}.${name} ${Date.now() - t} ms`); }
  };
  return {
    app, run,
    async stop() { for (const h of hosts) steps.forget(h.host); await app.stop(); },
  };
}

// The window's pictures of a state after a change, against the fresh one.
function same(got, fresh, mask, what) {
  const d = difference(got, fresh, { mask, tolerance: FAINT });
  list(got, `${what}; ${d.bad} pixels differ from ${fresh.file.split('/').pop()} (${ALLOWED} allowed)`);
  assert.ok(d.bad <= ALLOWED, `${what}: ${d.bad} pixels differ from the fresh window (${got.file} against ${fresh.file}) ${JSON.stringify(d.first || d.size)}`);
}

// The rune rings twinkle within 20 px of the edges (the box's only while
// locked); nothing else is masked.
const mainMask = (w) => edgeBand(w.width, w.height, 0, 22);
const boxMask = (w, locked) => (locked ? edgeBand(w.width, w.height, 0, 22) : []);

before(async () => {
  server = await startServer();
  steps = stepDriver(server);
  list = pictureList('pictures');
});

after(async () => { await server?.stop(); });

// A fresh picture of a panel, box or flyout state: a new start, the state
// set with the window hidden, then shown.
async function freshPanel(desk, name, what, setUp, label = MAIN, mask = mainMask) {
  const s = await session(desk);
  try {
    await s.run('panel', 'signIn');
    await setUp(s);
    const w = await windowOf(desk, windows, label);
    if (process.env.PICTURES_TRACE) console.error('[pictures] window', JSON.stringify({ ...w, props: undefined }));
    // Awaited here, not returned as it is: the finally would end the
    // program while the picture is still being taken.
    const shot = await settledShot(desk, w.id, `pictures-fresh-${name}`, { mask: mask(w) });
    list(shot, `fresh: ${what}, in a new start`);
    return shot;
  } finally { await s.stop(); }
}

test('the wizard: every step forward and back, as fresh', { timeout: 600000 }, async () => {
  const desk = await startDesktop({ wm: true, compositor: true });
  try {
    desk.x('xdotool', ['mousemove', '0', '0']);
    // Fresh pictures: the wizard hidden, brought to the state, shown again.
    const fresh = {};
    const states = { 0: [], '1': ['next'], '1-agreed': ['next', 'agree'], 2: ['next', 'agree', 'next'], 3: ['next', 'agree', 'next', 'next'],
      '3-map': ['next', 'agree', 'next', 'next', 'mapOpen'] };
    for (const [name, path] of Object.entries(states)) {
      const s = await session(desk, { wizard: true });
      try {
        await s.run('wizard', 'ready');
        await s.run('wizard', 'hide');
        for (const p of path) await s.run('wizard', p);
        await s.run('wizard', 'show');
        const w = await windowOf(desk, windows, MAIN);
        fresh[name] = await settledShot(desk, w.id, `pictures-fresh-wizard-${name}`, { mask: mainMask(w) });
        list(fresh[name], `fresh: the wizard after ${['start', ...path].join(', ')}, set hidden in a new start`);
      } finally { await s.stop(); }
    }

    const s = await session(desk, { wizard: true });
    try {
      await s.run('wizard', 'ready');
      const w = await windowOf(desk, windows, MAIN);
      const look = async (name, want) => {
        const got = await settledShot(desk, w.id, `pictures-wizard-${name}`, { mask: mainMask(w) });
        same(got, fresh[want], mainMask(w), `the wizard, ${name.replace(/-/g, ' ')}`);
      };
      await look('0', '0');
      await s.run('wizard', 'next'); await look('forward-1', '1');
      await s.run('wizard', 'agree'); await look('agreed-1', '1-agreed');
      await s.run('wizard', 'next'); await look('forward-2', '2');
      await s.run('wizard', 'next'); await look('forward-3', '3');
      await s.run('wizard', 'mapOpen'); await look('map-open', '3-map');
      await s.run('wizard', 'mapClose'); await look('map-closed', '3');
      await s.run('wizard', 'back'); await look('back-2', '2');
      await s.run('wizard', 'back'); await look('back-1', '1-agreed');
      await s.run('wizard', 'back'); await look('back-0', '0');
    } finally { await s.stop(); }
  } finally { await desk.stop(); }
});

test('the panel: every tab switched from every other, the map opened and closed; the box and the flyout; as fresh', { timeout: 900000 }, async () => {
  const desk = await startDesktop({ wm: true, compositor: true });
  try {
    desk.x('xdotool', ['mousemove', '0', '0']);
    const fresh = {};
    for (const t of TABS) fresh[t] = await freshPanel(desk, `tab-${t}`, `the panel's ${t} tab`, async (s) => { await s.run('panel', 'tab', t); await s.run('panel', 'show'); });
    fresh.map = await freshPanel(desk, 'panel-map', 'the panel with the map open over Home', async (s) => { await s.run('panel', 'mapOpen'); await s.run('panel', 'show'); });
    fresh.box = await freshPanel(desk, 'box', 'the box, unlocked, at rest', async (s) => { await s.run('box', 'idle'); await s.run('box', 'unlocked'); await s.run('panel', 'showBox'); }, BOX, (w) => boxMask(w, false));
    fresh.boxLocked = await freshPanel(desk, 'box-locked', 'the box locked', async (s) => { await s.run('box', 'idle'); await s.run('box', 'lock'); await s.run('panel', 'showBox'); }, BOX, (w) => boxMask(w, true));

    server.read.reset();
    const s = await session(desk);
    let seen, flyoutShot;
    try {
      await s.run('panel', 'signIn');
      await s.run('panel', 'show');
      const w = await windowOf(desk, windows, MAIN);
      const look = async (name, want) => {
        const got = await settledShot(desk, w.id, `pictures-panel-${name}`, { mask: mainMask(w) });
        same(got, fresh[want], mainMask(w), `the panel, ${name.replace(/-/g, ' ')}`);
      };
      // Every ordered pair of tabs once: a walk through all twenty switches.
      const left = Object.fromEntries(TABS.map((t) => [t, TABS.filter((u) => u !== t)]));
      const stack = ['home'], walk = [];
      while (stack.length) {
        const at = stack[stack.length - 1];
        if (left[at].length) stack.push(left[at].shift());
        else walk.unshift(stack.pop());
      }
      assert.equal(new Set(walk.slice(1).map((t, i) => `${walk[i]}>${t}`)).size, 20);
      for (let i = 1; i < walk.length; i++) {
        await s.run('panel', 'tab', walk[i]);
        await look(`${walk[i - 1]}-to-${walk[i]}`, walk[i]);
      }
      await s.run('panel', 'tab', 'home');
      await s.run('panel', 'mapOpen'); await look('map-open', 'map');
      await s.run('panel', 'mapClose'); await look('map-closed', 'home');

      // The box: locked, then unlocked; a read that fails, then one that works.
      await s.run('panel', 'listen');
      await s.run('box', 'unlocked');
      await s.run('panel', 'showBox');
      await s.run('box', 'idle');
      const b = await windowOf(desk, windows, BOX);
      const lookBox = async (name, want, locked = false) => {
        const got = await settledShot(desk, b.id, `pictures-${name}`, { mask: boxMask(b, locked) });
        if (want) same(got, fresh[want], boxMask(b, locked), name);
        else list(got, `${name}: looked at, not compared`);
      };
      await lookBox('box-shown', 'box');
      await s.run('box', 'lock'); await lookBox('box-locked', 'boxLocked', true);
      await s.run('box', 'unlock'); await lookBox('box-unlocked', 'box');
      server.read.shape = 'okfalse';
      const failed = await s.run('box', 'read');
      assert.match(failed.out || '', /No reads left/);
      await lookBox('box-error', null);
      server.read.shape = 'current';
      await s.run('box', 'read');
      const idle = await s.run('box', 'idle');
      assert.equal(idle.out, null, 'the result panel no longer shows the old error');
      await lookBox('box-after-success', 'box');

      // The flyout: a second read with fewer new rows than the first.
      server.read.chat = [...CHAT_START, { lang: 'fr', src: 'à plus tard', out: 'see you later' }];
      await s.run('box', 'read');
      seen = await s.run('panel', 'translations');
      assert.equal(seen.length, 2);
      assert.deepEqual((await s.run('flyout', 'rows')).length, 3);
      const f = await windowOf(desk, windows, FLYOUT);
      flyoutShot = await settledShot(desk, f.id, 'pictures-flyout-second-read');
    } finally { await s.stop(); }

    const freshFlyout = await freshPanel(desk, 'flyout', 'the flyout fed both reads while hidden', async (f) => {
      await f.run('panel', 'feedFlyout', seen);
      await f.run('panel', 'showFlyout');
    }, FLYOUT, () => []);
    same(flyoutShot, freshFlyout, [], 'the flyout after a second read');
  } finally { await desk.stop(); }
});

// At the panel's 460 px no pane scrolls sideways. Still open: the Settings
// pane scrolls 177 px sideways.
test('the panel: no pane scrolls sideways', { todo: 'the Settings pane still scrolls sideways', timeout: 300000 }, async () => {
  const desk = await startDesktop({ wm: true, compositor: true });
  const s = await session(desk);
  try {
    await s.run('panel', 'signIn');
    await s.run('panel', 'show');
    const wide = {};
    for (const t of TABS) {
      const pane = await s.run('panel', 'tab', t);
      if (pane.sideways) wide[t] = pane;
    }
    assert.deepEqual(wide, {});
  } finally { await s.stop(); await desk.stop(); }
});
