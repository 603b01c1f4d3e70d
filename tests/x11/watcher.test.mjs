// The real program's watcher under Xvfb + openbox: a locked box takes the
// pointer as a whole while the cursor is over one of its live controls and
// is click-through again (but for those controls) once it moves away; the
// last foreign window in front is remembered; the auto-read tick reaches the
// box page while auto-read is on and the box shows.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { takesAt as takesAtOn } from './input_shape.mjs';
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

const takesAt = (id, px, py) => takesAtOn(desk, id, px, py);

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
