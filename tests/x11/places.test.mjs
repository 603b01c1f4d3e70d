// Windows keep their places, in the real program with the stand-in server
// and the player's own clicks and drags: the settings panel and the box come
// up centred on the monitor the first time; the box, the settings panel, the
// puck and the flyout, moved and then hidden, come back exactly where they
// were (the box after its ✕, the puck after the sign-in overlay, the flyout
// after its dwell hide). Positions are the X server's own (xwininfo).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { startDesktop, startApp, waitFor, sleep, standInEnv, closeRequest } from '../lib/desktop.mjs';
import { startServer } from '../server/server.mjs';

const TOKEN = 'tok-places-1';
const T = 'Tessivane\u2122';
const BOX = `${T} \u2014 box`;
const FLYOUT = `${T} \u2014 translations`;
// Where the test parks the puck before the second sign-in overlay.
const PUCK_AT = [600, 500];

// Each page reports where its drag surface and buttons are, once its window
// is up and laid out at its real size.
const rects = (ids, then = '') => `
  await until(() => api.window.isVisible(), 'the window shown', 120000);
  await until(() => innerWidth > 150 && ${JSON.stringify(ids)}.every((s) => $(s)?.offsetParent), 'laid out');
  const out = {};
  for (const s of ${JSON.stringify(ids)}) {
    const b = $(s).getBoundingClientRect();
    out[s] = { x: Math.round(b.left + b.width / 2), y: Math.round(b.top + b.height / 2) };
  }
  (async () => { ${then} })();
  return out;`;
// The box's ✕ moves along its bar with the note beside the title, so the
// box's page presses it itself, once the test's drag has moved the box and
// ended.
const BOX_CLOSE = `
  const first = await api.window.outerPosition();
  await until(async () => {
    const p = await api.window.outerPosition();
    return (p.x !== first.x || p.y !== first.y) && (await api.invoke('is_dragging')) === false;
  }, 'the box dragged', 120000);
  await sleep(500);
  $('#close').click();`;
// The puck's page opens the sign-in overlay twice: at once, with the puck at
// its home place, and again once the test has dragged the puck to PUCK_AT
// (after the drag has ended: the button's release belongs to the puck).
const IN_PUCK = `
  const overlay = async () => {
    const opened = await api.invoke('open_vantil_gate', { register: false });
    await until(async () => !(await api.window.isVisible()), 'the puck hidden', 120000);
    await until(() => api.window.isVisible(), 'the puck back', 120000);
    return opened;
  };
  // The test waits for each drag to begin before it moves the pointer.
  await api.listen('qvx:drag', (e) => log('probe drag ' + e.payload.active, 'warn'));
  const out = [await overlay()];
  await until(async () => {
    const p = await api.window.outerPosition();
    return p.x === ${PUCK_AT[0]} && p.y === ${PUCK_AT[1]} && (await api.invoke('is_dragging')) === false;
  }, 'the puck dragged', 120000);
  await sleep(500);
  out.push(await overlay());
  await sleep(500);
  return { out, cls: $('#puck').className };`;

let desk, server, app, pages = {};

before(async () => {
  server = await startServer();
  server.account.grant(TOKEN, 'ana');
  // The same lines at every read, so each read shows the flyout.
  server.read.shape = () => ({ ok: true, by_lang: { de: { lines: [{ src: 'Hallo', out: 'Hello' }] } }, src_lines: ['Hallo'] });
  desk = await startDesktop({ wm: true, compositor: true });
  app = startApp(desk, {
    env: standInEnv(server),
    storage: {
      'qvx.activation.v5': { token: TOKEN, storedAt: Date.now() },
      'qvx.prefs.v5': { dwell: '5', auto: false },
    },
    evalIn: [
      { label: 'box', script: rects(['#title'], BOX_CLOSE) },
      { label: 'main', script: rects(['.bar-gap']) },
      { label: 'flyout', script: rects(['#title']) },
      { label: 'puck', script: IN_PUCK },
    ],
  });
});

after(async () => {
  await app?.stop();
  await desk?.stop();
  await server?.stop();
});

// X tools run without blocking this process: the stand-in answers from it.
const run = (tool, args) => new Promise((resolve) => {
  execFile(tool, args, { env: desk.env }, (err, out) => resolve(err ? '' : out));
});
const xdotool = (...args) => run('xdotool', args.map(String));
const ids = async (title) => (await xdotool('search', '--name', `^${title}$`)).split('\n').filter(Boolean);
async function geometry(id) {
  const info = await run('xwininfo', ['-id', id]);
  const num = (k) => Number((info.match(new RegExp(`${k}:\\s+(-?\\d+)`)) || [])[1]);
  return { id, x: num('Absolute upper-left X'), y: num('Absolute upper-left Y'), w: num('Width'), h: num('Height'),
    shown: /Map State: IsViewable/.test(info) };
}
// The puck and the settings panel share a title; their sizes tell them apart.
// A search, or a window's question, that meets a window going away (or a
// busy server) fails as a whole: ask again.
async function frame(title, pick = () => true) {
  for (let tries = 0; tries < 10; tries++) {
    for (const id of await ids(title)) {
      const g = await geometry(id);
      if (Number.isFinite(g.x) && Number.isFinite(g.w) && pick(g)) return g;
    }
    await sleep(100);
  }
  return null;
}
const puck = () => frame(T, (g) => g.w === 124 && g.h === 124);
const main = () => frame(T, (g) => g.w !== 124);
const box = () => frame(BOX);
const flyout = () => frame(FLYOUT);
// A wait that fails with where every frame is and the program's last words.
async function until(what, pred) {
  try {
    return await waitFor(pred, 20000, 200);
  } catch (e) {
    const now = [];
    for (const [name, get] of Object.entries({ puck, main, box, flyout })) now.push(`${name} ${JSON.stringify(await get())}`);
    e.message = `${what}: ${e.message}\n  ${now.join('\n  ')}\n${app.stderr.split('\n').slice(-15).join('\n')}`;
    throw e;
  }
}
const shown = (get) => until(`${get.name} shown`, async () => { const g = await get(); return g?.shown ? g : null; });
const gone = (get) => until(`${get.name} hidden`, async () => { const g = await get(); return g && !g.shown ? g : null; });
const at = (g) => [g.x, g.y];

// The pointer comes to rest over its target before the press, so the page
// has seen it arrive there.
const click = async (x, y, button = 1) => {
  await xdotool('mousemove', x - 1, y);
  await sleep(250);
  await xdotool('mousemove', x, y);
  await sleep(250);
  await xdotool('click', button);
};
// A press on a drag surface, a few steps, a release: the core moves the
// window by what the pointer moved once the drag had begun. The puck begins
// its drag only past a few pixels of movement (`slop`).
const drags = () => app.stderr.split('\n').filter((l) => l.endsWith('warn: probe drag true')).length;
async function drag(from, by, { slop = false } = {}) {
  const before = drags();
  await xdotool('mousemove', from.x, from.y);
  await sleep(150);
  await xdotool('mousedown', 1);
  if (slop) {
    from = { x: from.x + 8, y: from.y };
    await xdotool('mousemove', from.x, from.y);
  }
  await until('the drag to begin', () => drags() > before);
  await sleep(200);
  for (let i = 1; i <= 4; i++) {
    await xdotool('mousemove', from.x + Math.round((by[0] * i) / 4), from.y + Math.round((by[1] * i) / 4));
    await sleep(200);
  }
  await sleep(200);
  await xdotool('mouseup', 1);
  await sleep(400);
}
const centred = (g) => [Math.floor((1920 - g.w) / 2), Math.floor((1080 - g.h) / 2)];
const middle = (g) => ({ x: g.x + g.w / 2, y: g.y + g.h / 2 });

test('the puck at its home place is there again after the sign-in overlay came and went', async () => {
  const overlays = () => server.vantil.seen().length;
  await until('the first overlay', () => overlays() === 1);
  const home = await gone(puck);
  server.vantil.finish('tessivane://signin?cancel=1');
  await shown(puck);
  server.vantil.finish(null);  // the next overlay waits again
  await sleep(500);
  assert.deepEqual(at(await puck()), at(home), 'back at its home place');
});

test('the box comes up centred, and after a drag, its ✕ and the puck\'s click it is where it was left', async () => {
  // At its home place, once its page has asked the stand-in for the status.
  await waitFor(() => server.received().some((r) => r.path === '/api/tessivane/status'), 20000, 200);
  const p = await shown(puck);
  await sleep(500);
  await click(middle(p).x, middle(p).y);
  let b = await shown(box);
  assert.deepEqual(at(b), centred(b), 'created centred');
  pages.box = (await app.result(60000, 'box')).value;
  const first = at(b);
  await drag({ x: b.x + pages.box['#title'].x, y: b.y + pages.box['#title'].y }, [-430, -290]);
  b = await box();
  assert.deepEqual(at(b), [first[0] - 430, first[1] - 290], 'the drag put it there');
  const left = at(b);
  await gone(box);  // its page pressed ✕
  await click(middle(p).x, middle(p).y);
  b = await shown(box);
  await sleep(500);
  assert.deepEqual(at(await box()), left, 'shown again where it was hidden');
});

test('the settings panel comes up centred, and after a drag, hidden and shown it is where it was left', async () => {
  const p = await puck();
  await click(middle(p).x, middle(p).y, 3);
  let m = await shown(main);
  assert.deepEqual(at(m), centred(m), 'created centred');
  pages.main = (await app.result(60000, 'main')).value;
  const first = at(m);
  await drag({ x: m.x + pages.main['.bar-gap'].x, y: m.y + pages.main['.bar-gap'].y }, [500, -120]);
  m = await main();
  assert.deepEqual(at(m), [first[0] + 500, first[1] - 120], 'the drag put it there');
  const left = at(m);
  await click(middle(p).x, middle(p).y, 3);
  await gone(main);
  await click(middle(p).x, middle(p).y, 3);
  await shown(main);
  await sleep(500);
  assert.deepEqual(at(await main()), left, 'shown again where it was hidden');
  await click(middle(p).x, middle(p).y, 3);
  await gone(main);
});

test('the puck, moved, is where it was left after the sign-in overlay came and went', async () => {
  let p = await puck();
  await drag(middle(p), [PUCK_AT[0] - p.x, PUCK_AT[1] - p.y], { slop: true });
  p = await puck();
  assert.deepEqual(at(p), PUCK_AT, 'the drag put it there');
  await until('the second overlay', () => server.vantil.seen().length === 2);
  await gone(puck);
  server.vantil.finish('tessivane://signin?cancel=1');
  p = await shown(puck);
  assert.deepEqual((await app.result(60000, 'puck')).value, { out: [null, null], cls: 'puck' }, 'opened twice, awake');
  assert.deepEqual(at(await puck()), PUCK_AT, 'back where it was');
  // And it stays there through a close request on the box and the puck's click.
  const b = await box();
  await closeRequest(desk, b.id);
  await gone(box);
  await click(middle(p).x, middle(p).y);
  await shown(box);
  await sleep(500);
  assert.deepEqual(at(await puck()), PUCK_AT, 'still there');
});

test('the flyout, moved after its placement, comes back where it was after its dwell hide', async () => {
  const p = await puck();
  // The box is up: the puck's click reads, and the first read places the flyout.
  await click(middle(p).x, middle(p).y);
  let f = await shown(flyout);
  pages.flyout = (await app.result(60000, 'flyout')).value;
  await sleep(500);
  f = await flyout();
  await drag({ x: f.x + pages.flyout['#title'].x, y: f.y + pages.flyout['#title'].y }, [60, 200]);
  const moved = await flyout();
  assert.deepEqual(at(moved), [f.x + 60, f.y + 200], 'the drag put it there');
  // Away from the flyout, so the pointer does not hold it up.
  await xdotool('mousemove', 5, 5);
  await gone(flyout);
  await click(middle(p).x, middle(p).y);
  await shown(flyout);
  await sleep(500);
  assert.deepEqual(at(await flyout()), at(moved), 'the next read shows it where it was');
});
