// The real program's watcher under Xvfb + openbox: a locked box takes the
// pointer as a whole while the cursor is over one of its live controls and
// is click-through again (but for those controls) once it moves away; the
// last foreign window in front is remembered; the auto-read tick reaches the
// box page while auto-read is on and the box shows.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { startDesktop, startApp, windows, waitFor } from '../lib/desktop.mjs';

let desk, app, probe;
const BOX = 'Tessivane\u2122 \u2014 box';

// Runs in the box page: the box at a known place, locked through its own
// lock control, and every auto-read tick reported in the page log.
const PROBE = `
  await __QVX__.window.show();
  await __QVX__.window.setPosition(300, 300, true);
  if (document.readyState !== 'complete') await new Promise((r) => addEventListener('load', r, { once: true }));
  const probe = (msg) => log('probe ' + msg, 'warn');
  await __QVX__.listen('qvx:auto-read', () => probe('auto-read'));
  if (!document.body.classList.contains('is-locked')) $('#lock').click();
  await within(() => document.body.classList.contains('is-locked'), 5000);
  await __QVX__.invoke('set_auto_read', { enabled: true, intervalSecs: 2 });
  const rect = (id) => {
    const b = document.getElementById(id).getBoundingClientRect();
    return { x: Math.round(b.left + b.width / 2), y: Math.round(b.top + b.height / 2) };
  };
  return { locked: document.body.classList.contains('is-locked'), read: rect('read'), ratio: devicePixelRatio };
`;

// The input shape of a window as a list of [x, y, w, h], read with XShape.
const SHAPE = String.raw`
import ctypes, sys
x = ctypes.cdll.LoadLibrary('libX11.so.6')
e = ctypes.cdll.LoadLibrary('libXext.so.6')
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
class R(ctypes.Structure):
    _fields_ = [('x', ctypes.c_short), ('y', ctypes.c_short), ('w', ctypes.c_ushort), ('h', ctypes.c_ushort)]
e.XShapeGetRectangles.restype = ctypes.POINTER(R)
e.XShapeGetRectangles.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int,
                                  ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int)]
d = x.XOpenDisplay(None)
n, order = ctypes.c_int(0), ctypes.c_int(0)
r = e.XShapeGetRectangles(d, int(sys.argv[1], 0), 2, ctypes.byref(n), ctypes.byref(order))
print(';'.join('%d,%d,%d,%d' % (r[i].x, r[i].y, r[i].w, r[i].h) for i in range(n.value)))
`;
const inputShape = (id) => execFileSync('/usr/bin/python3', ['-c', SHAPE, id], { env: desk.env, encoding: 'utf8' })
  .trim().split(';').filter(Boolean).map((s) => s.split(',').map(Number));
const takesAt = (id, px, py) => inputShape(id).some(([x, y, w, h]) => x <= px && px < x + w && y <= py && py < y + h);

const box = () => windows(desk, { visibleOnly: true }).find((w) => w.title === BOX);
const pointer = (x, y) => desk.x('xdotool', ['mousemove', '--sync', String(x), String(y)]);
const remembered = () => app.stdout.split('\n').filter((l) => l.startsWith('[qvx-test-foreground] '))
  .map((l) => Number(l.slice('[qvx-test-foreground] '.length)));
const ticks = () => app.stderr.split('\n').filter((l) => l.endsWith('warn: probe auto-read')).length;

// A plain X client of another program; its window id once it is mapped.
async function foreign(name, geometry) {
  desk.track(spawn('xev', ['-name', name, '-geometry', geometry, '-event', 'button'], { env: desk.env }));
  const id = await waitFor(() => desk.tryX('xdotool', ['search', '--onlyvisible', '--name', `^${name}$`]).trim(), 5000);
  return Number(id.split('\n')[0]);
}

before(async () => {
  desk = await startDesktop({ wm: true });
  app = startApp(desk, { evalIn: { label: 'box', script: PROBE } });
  const r = await app.result();
  assert.equal(r.ok, true, JSON.stringify(r));
  probe = r.value;
  assert.equal(probe.locked, true);
  await waitFor(() => box()?.x === 300 && box()?.y === 300, 10000);
});

after(async () => {
  await app?.stop();
  await desk?.stop();
});

test('a locked box takes the pointer over a live control and lets it through elsewhere', async () => {
  assert.equal(probe.ratio, 1);
  const { id } = box();
  const hole = [200, 150];  // in the box's hole, no control there
  const read = [probe.read.x, probe.read.y];

  pointer(300 + hole[0], 300 + hole[1]);
  await waitFor(() => !takesAt(id, ...hole), 3000);
  assert.ok(takesAt(id, ...read), 'the live control keeps its input while the box lets clicks through');

  pointer(300 + read[0], 300 + read[1]);
  await waitFor(() => takesAt(id, ...hole), 3000);

  pointer(300 + hole[0], 300 + hole[1]);
  await waitFor(() => !takesAt(id, ...hole), 3000);
  assert.ok(takesAt(id, ...read));

  // Again over the control, then right off the screen's box entirely.
  pointer(300 + read[0], 300 + read[1]);
  await waitFor(() => takesAt(id, ...hole), 3000);
  pointer(5, 5);
  await waitFor(() => !takesAt(id, ...hole), 3000);
});

test('the last foreign window in front is remembered, our own frames are not', async () => {
  const first = await foreign('qvx-foreign-one', '300x200+900+100');
  await waitFor(() => remembered().at(-1) === first, 5000);
  const second = await foreign('qvx-foreign-two', '300x200+900+400');
  await waitFor(() => remembered().at(-1) === second, 5000);
  desk.x('xdotool', ['windowactivate', '--sync', String(first)]);
  await waitFor(() => remembered().at(-1) === first, 5000);
  const ours = new Set(windows(desk).map((w) => Number(w.id)));
  assert.ok(remembered().every((h) => !ours.has(h)), 'no frame of ours is ever remembered');
});

test('the auto-read tick reaches the box page while auto-read is on and the box shows', async () => {
  // The probe turned auto-read on at the shortest interval.
  const seen = ticks();
  await waitFor(() => ticks() >= seen + 2, 10000);
});
