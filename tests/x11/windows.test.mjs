// Window rules and window operations of the real program under openbox: a
// close request hides an overlay and destroys the settings panel, hide-all
// hides and brings back the right frames, pinning raises a frame above a
// foreign always-on-top window without taking the focus, several windows
// are pinned in their order, and quit_app ends the process with code 0.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { dirname, join } from 'node:path';
import { readFileSync } from 'node:fs';
import { startDesktop, startApp, windows, waitFor, closeRequest, BIN, SOURCE } from '../lib/desktop.mjs';

const PY = '/usr/bin/python3';
const PROBE = join(dirname(BIN), 'windows_pin_probe');
// An id no window has: one past the highest client id on the desktop.
const fidGone = () => Math.max(0, ...stacking()) + 0x100000;
// Another program's always-on-top window; prints its id once mapped.
const FOREIGN = String.raw`
import gi
gi.require_version('Gtk', '3.0')
from gi.repository import Gtk
w = Gtk.Window(title='foreign-above')
w.set_default_size(900, 700)
w.move(100, 100)
w.set_keep_above(True)
w.connect('map-event', lambda *a: print(w.get_window().get_xid(), flush=True))
w.connect('destroy', Gtk.main_quit)
w.show_all()
Gtk.main()
`;

const T = 'Tessivane\u2122';
const BOX = `${T} \u2014 box`;
const FLYOUT = `${T} \u2014 translations`;
let desk, app;

const find = (title, width) => windows(desk).find((w) => w.title === title && (width === undefined || w.width === width));
const shown = (title, width) => windows(desk, { visibleOnly: true }).some((w) => w.title === title && (width === undefined || w.width === width));
const stacking = () => (desk.x('xprop', ['-root', '_NET_CLIENT_LIST_STACKING']).match(/0x[0-9a-f]+/g) || []).map(Number);
const activeWindow = () => Number(desk.tryX('xdotool', ['getactivewindow']).trim());
const close = (id) => closeRequest(desk, id);

// The puck's page hides and brings back everything, reporting what it sees.
const HIDE_ALL = `
  const vis = async () => {
    const out = {};
    for (const l of ['main', 'puck', 'box', 'flyout']) out[l] = await __QVX__.windows.get(l).isVisible();
    return out;
  };
  for (const l of ['main', 'box', 'flyout']) await __QVX__.windows.get(l).show();
  const settle = () => sleep(300);
  await settle();
  const first = await __QVX__.invoke('toggle_hide_all');
  await settle();
  const afterFirst = await vis();
  const second = await __QVX__.invoke('toggle_hide_all');
  await settle();
  const afterSecond = await vis();
  return { first, afterFirst, second, afterSecond, boxOnTop: await __QVX__.windows.get('box').isAlwaysOnTop() };
`;

before(async () => {
  desk = await startDesktop({ wm: true });
  app = startApp(desk, { evalIn: { label: 'puck', script: HIDE_ALL } });
});

after(async () => {
  await app?.stop();
  await desk?.stop();
});

test('hide-all hides the settings panel, the box and the flyout, then brings back only the box', async () => {
  const r = await app.result();
  assert.equal(r.ok, true, JSON.stringify(r));
  const v = r.value;
  assert.equal(v.first, true);
  assert.deepEqual(v.afterFirst, { main: false, puck: true, box: false, flyout: false });
  assert.equal(v.second, false);
  assert.deepEqual(v.afterSecond, { main: false, puck: true, box: true, flyout: false });
  assert.equal(v.boxOnTop, true);
});

// The default window icon as X carries it: width, height, then one
// cardinal a << 24 | r << 16 | g << 8 | b per pixel.
const iconCardinals = () => {
  const text = readFileSync(join(SOURCE, 'src/config/icon_pixels.cpp'), 'utf8');
  const bytes = text.slice(text.indexOf('{', text.indexOf('kPixels')) + 1, text.indexOf('};')).match(/\d+/g).map(Number);
  const out = [32, 32];
  for (let i = 0; i < bytes.length; i += 4) out.push(((bytes[i + 3] << 24) | (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2]) >>> 0);
  return out;
};

test('every frame carries the default window icon', async () => {
  const want = iconCardinals();
  assert.equal(want.length, 2 + 32 * 32);
  const frames = await waitFor(() => { const all = windows(desk); return all.length >= 5 && all; }, 10000);
  assert.deepEqual(frames.map((w) => w.title).sort(), [T, T, BOX, `${T} \u2014 capture`, FLYOUT].sort());
  for (const w of frames) {
    const got = desk.tryX('xprop', ['-id', w.id, '-notype', '-f', '_NET_WM_ICON', '32c', '$0+', '_NET_WM_ICON'])
      .replace(/^_NET_WM_ICON/, '').split(',').map((v) => Number(v.trim()));
    assert.deepEqual(got.slice(0, want.length), want, w.title);
  }
});

test('a close request on the box hides it and the program lives on', async () => {
  await waitFor(() => shown(BOX), 5000);
  close(find(BOX).id);
  await waitFor(() => !shown(BOX), 5000);
  assert.ok(find(BOX), 'the box window still exists');
  assert.equal(app.proc.exitCode, null);
});

test('pinning raises a frame above a foreign always-on-top window without taking the focus', async () => {
  // The overlays come back through a second launch, shown and pinned.
  assert.equal(spawnSync(BIN, [], { env: desk.env, timeout: 10000 }).status, 0);
  await waitFor(() => shown(BOX), 5000);
  const box = Number(find(BOX).id);

  const foreign = desk.track(spawn(PY, ['-c', FOREIGN], { env: desk.env, stdio: ['ignore', 'pipe', 'inherit'] }));
  let out = '';
  foreign.stdout.on('data', (d) => { out += d; });
  const fid = Number(await waitFor(() => out.trim().split('\n')[0], 10000));
  // Activating the foreign window raises it, and the watcher, seeing the
  // foreground change, pins the box back above it from its own thread.
  const foreignOnTop = async () => {
    desk.x('xdotool', ['windowactivate', '--sync', String(fid)]);
    await waitFor(() => activeWindow() === fid, 5000);
    await waitFor(() => stacking().indexOf(box) > stacking().indexOf(fid), 5000);
    assert.equal(activeWindow(), fid, 'the watcher\'s pin leaves the focus where it is');
  };

  // The pin alone, from a thread with its own connection, as the watcher does it.
  await foreignOnTop();
  desk.x('xdotool', ['windowraise', String(fid)]);
  assert.equal(spawnSync(PROBE, [String(box)], { env: desk.env, timeout: 10000 }).status, 0);
  await waitFor(() => stacking().indexOf(box) > stacking().indexOf(fid), 5000);
  assert.equal(activeWindow(), fid, 'the foreign window keeps the focus');
  assert.ok(find(BOX).above, 'the box is kept above');

  // The tray's Show and a second launch pin the same way.
  await foreignOnTop();
  assert.equal(spawnSync(BIN, [], { env: desk.env, timeout: 10000 }).status, 0);
  await waitFor(() => stacking().indexOf(box) > stacking().indexOf(fid), 5000);
  assert.equal(activeWindow(), fid, 'the foreign window keeps the focus');
  foreign.kill('SIGTERM');
});

// Two plain windows of another program; prints their ids once both are mapped.
const TWO_PLAIN = String.raw`
import gi
gi.require_version('Gtk', '3.0')
from gi.repository import Gtk
ids = []
def mapped(w, *a):
    ids.append(w.get_window().get_xid())
    if len(ids) == 2: print(*ids, flush=True)
for i in range(2):
    w = Gtk.Window(title='plain-%d' % i)
    w.set_default_size(300, 200)
    w.connect('map-event', mapped)
    w.show_all()
Gtk.main()
`;

test('pinning a window that does not exist is skipped, alone or among others, and several are pinned in their order', async () => {
  for (const id of ['0', '0x7ffffff0', String(fidGone())])
    assert.equal(spawnSync(PROBE, [id], { env: desk.env, timeout: 10000 }).status, 0, id);
  assert.equal(app.proc.exitCode, null);

  const plain = desk.track(spawn(PY, ['-c', TWO_PLAIN], { env: desk.env, stdio: ['ignore', 'pipe', 'inherit'] }));
  let out = '';
  plain.stdout.on('data', (d) => { out += d; });
  const [a, b] = (await waitFor(() => out.trim().split('\n')[0], 10000)).split(' ').map(Number);
  const above = (x, y) => stacking().indexOf(x) > stacking().indexOf(y);
  // A window gone first, between or last stops none of the others.
  for (const order of [[fidGone(), a, b], [b, fidGone(), a], [a, b, fidGone()], [b, a]]) {
    assert.equal(spawnSync(PROBE, order.map(String), { env: desk.env, timeout: 10000 }).status, 0, order.join(' '));
    const [first, last] = order.filter((id) => id === a || id === b);
    await waitFor(() => above(last, first), 5000);
  }
  plain.kill('SIGTERM');
  assert.equal(app.proc.exitCode, null);
});

test('a close request on the settings panel destroys it; the overlays stay', async () => {
  const r = spawnSync(BIN, [], { env: desk.env, timeout: 10000 });
  assert.equal(r.status, 0);
  // The settings panel is the 460-wide frame with the product's title.
  const main = find(T, 460);
  assert.ok(main);
  close(main.id);
  await waitFor(() => !find(T, 460), 5000);
  assert.ok(find(BOX) && find(FLYOUT) && find(T, 124));
  assert.equal(app.proc.exitCode, null);
});

test('quit_app from a page ends the process with code 0', async () => {
  await app.stop();
  const quitting = startApp(desk, { evalIn: { label: 'box', script: "await __QVX__.invoke('quit_app'); return 1;" } });
  const [code] = await quitting.exit;
  assert.equal(code, 0);
});
