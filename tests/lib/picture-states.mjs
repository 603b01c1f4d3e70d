// The states the picture tests set in the program's pages, one start of the
// program with its page drivers, and the comparison of a window's picture
// with the same state painted fresh in a new start.
import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { sleep, startApp, startDesktop, standInEnv, windows } from './desktop.mjs';
import { startServer } from '../server/server.mjs';
import { difference, edgeBand, pageDriver, pictureList, settledShot, stepDriver, windowOf } from './pictures.mjs';

export const MAIN = 'Tessivane\u2122';
export const BOX = 'Tessivane\u2122 \u2014 box';
export const FLYOUT = 'Tessivane\u2122 \u2014 translations';
export const TABS = ['home', 'set', 'acct', 'meme', 'about'];
// The flyout stays up: its dwell is not what is pictured here.
const STORAGE = { 'qvx.prefs.v5': { dwell: 'infinite' } };
// A text caret or a focus ring may differ by a few pixels.
export const ALLOWED = 40;
// An earlier state left behind shows only a few levels bright over the dark
// panel, so a pixel counts as different from 6 levels on.
export const FAINT = 6;

// The stand-in server, its step driver and the list of kept pictures of the
// test file that called usePictureServer.
export let server, steps, list;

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
// Each start's pages ask for their steps under names of their own, so a page
// of an earlier start that is still going (a slow exit on a loaded machine)
// can never take a step meant for this one.
let starts = 0;
export async function session(desk, { wizard = false } = {}) {
  const start = ++starts;
  const own = (host) => `${host}-${start}`;
  const hosts = wizard
    ? [{ label: 'main@/setup.html', host: 'wizard', steps: WIZARD_STEPS }]
    : [{ label: 'main', host: 'panel', steps: PANEL_STEPS }, { label: 'box', host: 'box', steps: BOX_STEPS },
        { label: 'flyout', host: 'flyout', steps: FLYOUT_STEPS }];
  const app = startApp(desk, {
    firstRun: wizard, storage: STORAGE, env: standInEnv(server),
    evalIn: hosts.map((h) => ({ label: h.label, script: pageDriver(own(h.host), h.steps) })),
  });
  if (process.env.PICTURES_TRACE) app.proc.on('exit', (code, sig) => console.error(`[pictures] program ended: ${code} ${sig}\n${app.stderr.slice(-4000)}`));
  const run = async (host, name, arg) => {
    const t = Date.now();
    try { return await steps.run(own(host), name, arg); }
    catch (e) { throw new Error(`${e.message}\n${app.stderr.slice(-3000)}`); }
    finally { if (process.env.PICTURES_TRACE) console.error(`[pictures] ${host}.${name} ${Date.now() - t} ms`); }
  };
  return {
    app, run,
    async stop() { for (const h of hosts) steps.forget(own(h.host)); await app.stop(); },
  };
}

// The window's pictures of a state after a change, against the fresh one.
export function same(got, fresh, mask, what) {
  const d = difference(got, fresh, { mask, tolerance: FAINT });
  list(got, `${what}; ${d.bad} pixels differ from ${fresh.file.split('/').pop()} (${ALLOWED} allowed)`);
  assert.ok(d.bad <= ALLOWED, `${what}: ${d.bad} pixels differ from the fresh window (${got.file} against ${fresh.file}) ${JSON.stringify(d.first || d.size)}`);
}

// The window `id`'s picture now, kept as `name`, against the fresh one. One
// that differs is taken again a little later, twice: a frame the loaded
// machine painted late passes then; what an earlier state left behind stays.
export async function looksFresh(desk, id, name, fresh, mask, what) {
  let got;
  for (let i = 0; i < 3; i++) {
    if (i) await sleep(2000);
    got = await settledShot(desk, id, name, { mask });
    if (difference(got, fresh, { mask, tolerance: FAINT }).bad <= ALLOWED) break;
  }
  same(got, fresh, mask, what);
  return got;
}

// The rune rings twinkle within 20 px of the edges (the box's only while
// locked); nothing else is masked.
export const mainMask = (w) => edgeBand(w.width, w.height, 0, 22);
export const boxMask = (w, locked) => (locked ? edgeBand(w.width, w.height, 0, 22) : []);

// A desktop with a window manager and a compositor, the pointer out of the
// way of every window (no hover look in any picture).
export async function pictureDesktop() {
  const desk = await startDesktop({ wm: true, compositor: true });
  desk.x('xdotool', ['mousemove', '0', '0']);
  return desk;
}

// Each picture test file starts its own stand-in server and keeps its own
// list, artifacts/<name>.txt.
export function usePictureServer(name) {
  before(async () => {
    server = await startServer();
    steps = stepDriver(server);
    list = pictureList(name);
  });
  after(async () => { await server?.stop(); });
}

// A fresh picture of a panel, box or flyout state: a new start, the state
// set with the window hidden, then shown.
export async function freshPanel(desk, name, what, setUp, label = MAIN, mask = mainMask) {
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
