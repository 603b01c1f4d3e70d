// Attaching to a game window in the real program under openbox, with real
// windows of other programs: the list (sorted, ours and look-alikes left out,
// a minimised game kept), attach with a blank title, focus handed to another
// program's window (also a minimised one), the window under a point, and a
// game that closes while attached; and the same on a desktop without a
// window manager.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { startDesktop, startApp, describe, waitFor } from '../lib/desktop.mjs';

const PY = '/usr/bin/python3';
// Windows of another program: one per "title|x|y|w|h|iconic" argument; prints
// their ids as a JSON list once every one is mapped.
const FOREIGN = String.raw`
import gi, json, sys
gi.require_version('Gtk', '3.0')
from gi.repository import Gtk, GLib
specs = [a.split('|') for a in sys.argv[1:]]
wins, ids = [], {}
def mapped(w, _e, i, iconic):
    # Once only: a window brought back from the taskbar is mapped again.
    if i in ids: return
    ids[i] = w.get_window().get_xid()
    if iconic: GLib.timeout_add(200, lambda: (w.iconify(), False)[1])
    if len(ids) == len(specs):
        GLib.timeout_add(600, lambda: (print(json.dumps([ids[k] for k in range(len(specs))]), flush=True), False)[1])
for i, (title, x, y, wd, ht, iconic) in enumerate(specs):
    w = Gtk.Window(title=title)
    w.set_default_size(int(wd), int(ht))
    w.move(int(x), int(y))
    w.connect('map-event', mapped, i, iconic == '1')
    w.show_all()
    wins.append(w)
Gtk.main()
`;

const BOX = 'Tessivane\u2122 \u2014 box';
let desk, app, others, game;

function foreign(specs, on = desk) {
  const proc = spawn(PY, ['-c', FOREIGN, ...specs], { env: on.env, stdio: ['ignore', 'pipe', 'inherit'] });
  on.track(proc);
  let out = '';
  proc.stdout.on('data', (d) => { out += d; });
  return { proc, ids: waitFor(() => out.includes('\n') && JSON.parse(out.split('\n')[0]), 15000) };
}

const centre = (w) => ({ x: w.x + Math.floor(w.width / 2), y: w.y + Math.floor(w.height / 2) });

const SCRIPT = (ids) => `
  const ids = ${JSON.stringify(ids)};
  const out = {};
  out.list = await inv('list_windows');
  out.badHandle = await inv('attach_window', { hwnd: -1 });
  out.badType = await inv('attach_window', { hwnd: String(ids.game) });
  out.attachMin = await inv('attach_window', { hwnd: ids.minimised });
  out.focusMin = await inv('focus_attached');
  await sleep(300);
  out.statusMin = await inv('attach_status');
  out.attach = await inv('attach_window', { hwnd: ids.game, title: '   ' });
  out.focus = await inv('focus_attached');
  out.status = await inv('attach_status');
  out.atGame = await inv('window_at_point', ids.gamePoint);
  out.atLookalike = await inv('window_at_point', ids.lookalikePoint);
  const pos = await __QVX__.window.outerPosition();
  out.atPuck = await inv('window_at_point', { x: pos.x + 20, y: pos.y + 20 });
  await inv('log_js', { level: 'info', window: 'puck', msg: 'attach-test: close the game' });
  for (let i = 0; i < 150; i++) {
    out.gone = await inv('attach_status');
    if (out.gone.v && out.gone.v.gone) break;
    await sleep(100);
  }
  out.focusGone = await inv('focus_attached');
  out.detach = await inv('detach_window');
  out.free = await inv('attach_status');
  out.focusFree = await inv('focus_attached');
  return out;
`;

before(async () => {
  desk = await startDesktop({ wm: true });
  others = foreign(['Arena|900|80|300|200|0', 'arena|900|400|300|200|0', `${BOX}|1300|600|300|200|0`,
    'Minimised game|40|700|300|200|1']);
  game = foreign(['Ymir Online|40|40|500|400|0']);
  const [arena, arenaLower, lookalike, minimised] = await others.ids;
  const [gameId] = await game.ids;
  const ids = {
    arena, arenaLower, lookalike, minimised, game: gameId,
    gamePoint: centre(describe(desk, String(gameId))),
    lookalikePoint: centre(describe(desk, String(lookalike))),
  };
  app = startApp(desk, { evalIn: { label: 'puck', script: SCRIPT(ids) } });
  app.ids = ids;
  // The script asks for the game to go away, then waits to see it gone.
  waitFor(() => app.stderr.includes('attach-test: close the game'), 30000)
    .then(() => game.proc.kill('SIGTERM'), () => {});
});

after(async () => {
  await app?.stop();
  await desk?.stop();
});

test('the list, attach, focus, the point query and a closed game on a real desktop', async () => {
  const r = await app.result(40000);
  assert.equal(r.ok, true, JSON.stringify(r));
  const v = r.value;
  const ids = app.ids;

  assert.equal(v.list.ok, true, JSON.stringify(v.list));
  const titles = v.list.v.map((e) => e.title);
  // Sorted by lower-cased title; both Arenas listed; the look-alike of our box
  // and our own frames left out; the minimised game kept.
  assert.ok(!titles.some((t) => t.startsWith('Tessivane\u2122')), titles.join(', '));
  const mine = v.list.v.filter((e) => Object.values(ids).includes(e.hwnd));
  assert.deepEqual(mine.map((e) => e.title).filter((t) => /arena/i.test(t)).length, 2);
  assert.deepEqual(mine.map((e) => e.title).filter((t) => !/arena/i.test(t)), ['Minimised game', 'Ymir Online']);
  const sorted = [...titles].map((t) => t.toLowerCase());
  assert.deepEqual(sorted, [...sorted].sort(), titles.join(', '));
  assert.deepEqual(Object.keys(v.list.v[0]), ['hwnd', 'title']);

  assert.deepEqual(v.badHandle, { ok: false, e: 'that window is no longer open' });
  assert.equal(v.badType.ok, false);
  assert.match(v.badType.e, /^invalid args/);

  assert.deepEqual(v.attachMin, { ok: true, v: { hwnd: ids.minimised, title: 'Minimised game' } });
  assert.deepEqual(v.focusMin, { ok: true, v: true });
  assert.equal(v.statusMin.v.focused, true, JSON.stringify(v.statusMin));
  assert.ok(!describe(desk, String(ids.minimised)).props.includes('_NET_WM_STATE_HIDDEN'), 'restored');

  assert.deepEqual(v.attach, { ok: true, v: { hwnd: ids.game, title: 'Ymir Online' } });
  assert.deepEqual(v.focus, { ok: true, v: true });
  const s = v.status.v;
  assert.deepEqual(Object.keys(s), ['attached', 'hwnd', 'title', 'focused', 'rect', 'gone']);
  assert.equal(s.attached, true);
  assert.equal(s.focused, true);
  assert.equal(s.gone, false);
  assert.deepEqual(s.rect.slice(2), [500, 400]);

  assert.deepEqual(v.atGame, { ok: true, v: { hwnd: ids.game, title: 'Ymir Online' } });
  assert.deepEqual(v.atLookalike, { ok: true, v: null });
  assert.deepEqual(v.atPuck, { ok: true, v: null });

  assert.deepEqual(v.gone.v, { attached: true, hwnd: ids.game, title: 'Ymir Online', focused: false, rect: null, gone: true });
  assert.deepEqual(v.focusGone, { ok: false, e: 'that window has closed' });
  assert.deepEqual(v.detach, { ok: true, v: null });
  assert.deepEqual(v.free.v, { attached: false, hwnd: null, title: null, focused: true, rect: null, gone: false });
  assert.deepEqual(v.focusFree, { ok: true, v: false });
});

test('without a window manager: the root\'s own windows are listed, found under a point and focused', async () => {
  const bare = await startDesktop({ wm: false });
  try {
    const win = foreign(['Bare game|300|200|400|300|0', 'Other|900|200|300|300|0'], bare);
    const [id, other] = await win.ids;
    const p = centre(describe(bare, String(id)));
    const run = startApp(bare, { evalIn: { label: 'puck', script: `
      const inv = (n, a) => __QVX__.invoke(n, a).then((v) => ({ ok: true, v }), (e) => ({ ok: false, e: String(e) }));
      const list = await inv('list_windows');
      const at = await inv('window_at_point', ${JSON.stringify(p)});
      await inv('attach_window', { hwnd: ${other} });
      await inv('focus_attached');
      await inv('attach_window', { hwnd: ${id} });
      const focus = await inv('focus_attached');
      const status = await inv('attach_status');
      return { list, at, focus, status };` } });
    const r = await run.result(40000);
    assert.equal(r.ok, true, JSON.stringify(r));
    const v = r.value;
    assert.deepEqual(v.list.v.filter((e) => e.hwnd === id || e.hwnd === other).map((e) => e.title), ['Bare game', 'Other']);
    assert.ok(!v.list.v.some((e) => e.title.startsWith('Tessivane\u2122')));
    assert.deepEqual(v.at, { ok: true, v: { hwnd: id, title: 'Bare game' } });
    assert.deepEqual(v.focus, { ok: true, v: true });
    assert.equal(v.status.v.focused, true, JSON.stringify(v.status));
    await run.stop();
  } finally {
    await bare.stop();
  }
});
