// The real program under Xvfb + openbox: a press on the box's bar drags the
// box exactly with the pointer (the core moves it, the window manager does
// not snap it), a press on its close button does not, and a locked box lets
// clicks through to the window beneath except over its live controls. A
// drag past the screen's edge ends at rest, with no move after the release
// (a Wayland compositor keeps the window on the screen, and the program must
// not fight it), and the flyout is placed beside where the box really is.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { startDesktop, startApp, windows, describe as describeWindow, waitFor, sleep, pressCatcher } from '../lib/desktop.mjs';

let desk, app, probe;
const BOX = 'Tessivane\u2122 \u2014 box';

// Runs in the box page: brings the box up at a known place and reports what
// the test needs to watch through the page log.
const PROBE = `
  await __QVX__.window.show();
  await __QVX__.window.setPosition(300, 300, true);
  const probe = (msg) => log('probe ' + msg, 'warn');
  $('#read').addEventListener('click', () => probe('read clicked'));
  await __QVX__.listen('qvx:drag', (e) => probe('drag ' + e.payload.active));
  new MutationObserver(() => probe('locked ' + document.body.classList.contains('is-locked')))
    .observe(document.body, { attributes: true, attributeFilter: ['class'] });
  const rect = (id) => {
    const b = document.getElementById(id).getBoundingClientRect();
    return { x: Math.round(b.left + b.width / 2), y: Math.round(b.top + b.height / 2) };
  };
  return { title: rect('title'), read: rect('read'), lock: rect('lock'), close: rect('close'), ratio: devicePixelRatio };
`;

// In the flyout's page: once the test has dragged the box to the right edge
// and the puck away from its home, place the flyout to the left of the box
// and show it.
const IN_FLYOUT = `
  await until(async () => {
    const b = await api.windows.get('box').outerPosition();
    const p = await api.windows.get('puck').outerPosition();
    return b.x >= 1400 && p.x < 1500 && (await api.invoke('is_dragging')) === false;
  }, 'the drags past the edge', 240000);
  const placed = await api.invoke('place_flyout', { prefer: 'left' });
  await api.invoke('show_flyout', { show: true });
  await until(() => api.window.isVisible(), 'the flyout shown');
  return placed;
`;

const box = () => windows(desk, { visibleOnly: true }).find((w) => w.title === BOX);
const count = (text) => app.stderr.split('\n').filter((l) => l.endsWith(`warn: probe ${text}`)).length;
const pointer = (x, y) => desk.x('xdotool', ['mousemove', '--sync', String(x), String(y)]);
const press = () => desk.x('xdotool', ['mousedown', '1']);
const release = () => desk.x('xdotool', ['mouseup', '1']);
const click = async (x, y) => { pointer(x, y); await sleep(100); desk.x('xdotool', ['click', '1']); };

before(async () => {
  desk = await startDesktop({ wm: true });
  app = startApp(desk, { evalIn: [{ label: 'box', script: PROBE }, { label: 'flyout', script: IN_FLYOUT }] });
  const r = await app.result(60000, 'box');
  assert.equal(r.ok, true, JSON.stringify(r));
  probe = r.value;
  await waitFor(() => box()?.x === 300 && box()?.y === 300, 10000);
});

after(async () => {
  await app?.stop();
  await desk?.stop();
});

test('a press on the title drags the box exactly with the pointer, also partly off screen', async () => {
  assert.equal(probe.ratio, 1);
  const startX = 300 + probe.title.x, startY = 300 + probe.title.y;
  pointer(startX, startY);
  press();
  await waitFor(() => count('drag true') === 1, 5000);
  // Through the middle of the screen to the right edge, so the box ends
  // 1745 + 420 - 1920 = 245 px past it. A Wayland compositor keeps windows
  // on the screen, so there the drag ends short of the edge: it must still
  // follow the pointer exactly, without a fight over the position.
  const end = desk.external ? [1000, 90] : [1445, 90];
  const path = [[40, 25], [400, 300], [900, 120], end];
  for (const [dx, dy] of path) {
    pointer(startX + dx, startY + dy);
    await sleep(60);
  }
  try {
    await waitFor(() => box()?.x === 300 + end[0], 3000);
  } finally {
    release();
  }
  await waitFor(() => count('drag false') === 1, 5000);
  await sleep(300);
  const b = box();
  assert.deepEqual([b.x, b.y], [300 + end[0], 300 + end[1]], 'exactly where released, nothing snapped');
});

test('a press on the close button moves nothing', async () => {
  // Back on the screen first: past the edge, the close button is off it.
  const startX = box().x + probe.title.x, startY = box().y + probe.title.y;
  pointer(startX, startY);
  press();
  await waitFor(() => count('drag true') === 2, 5000);
  const back = box().x - 300;
  pointer(startX - back, startY);
  await waitFor(() => box()?.x === 300, 3000);
  release();
  await waitFor(() => count('drag false') === 2, 5000);

  const { x, y } = box();
  pointer(x + probe.close.x, y + probe.close.y);
  press();
  await sleep(150);
  pointer(x + probe.close.x - 300, y + probe.close.y + 200);
  await sleep(150);
  release();  // away from the button: no click, the box stays
  await sleep(300);
  assert.equal(count('drag true'), 2, 'no further drag');
  const b = box();
  assert.deepEqual([b.x, b.y], [x, y]);
});

test('a locked box lets clicks through outside its live controls and keeps Read clickable', async () => {
  // A window under the box that reports presses.
  const { presses } = await pressCatcher(desk, '800x600+200+200');
  const { x, y } = box();
  const inside = [x + 200, y + 150];  // the box's hole: no control there

  // Unlocked, the box takes the click itself.
  await click(...inside);
  await sleep(300);
  assert.equal(presses(), 0);

  await click(x + probe.lock.x, y + probe.lock.y);
  await waitFor(() => count('locked true') >= 1, 5000);
  await sleep(200);

  await click(...inside);
  await waitFor(() => presses() === 1, 3000);
  // The close button is not a live control: it passes the click through too.
  await click(x + probe.close.x, y + probe.close.y);
  await waitFor(() => presses() === 2, 3000);
  assert.ok(box(), 'the box is still shown');

  await click(x + probe.read.x, y + probe.read.y);
  await waitFor(() => count('read clicked') === 1, 3000);
  assert.equal(presses(), 2, 'the Read button took its click');

  // Unlocking through the lock button, which stays live, makes the box whole again.
  await click(x + probe.lock.x, y + probe.lock.y);
  await waitFor(() => count('locked false') >= 1, 5000);
  await sleep(200);
  await click(...inside);
  await sleep(300);
  assert.equal(presses(), 2);
});

// The window's moves over two seconds, from half a second after the
// release, as its ConfigureNotify events tell them.
async function movesAfter(id) {
  await sleep(500);
  const before = describeWindow(desk, id);
  const xev = desk.track(spawn('stdbuf', ['-oL', 'xev', '-id', id, '-event', 'structure'], { env: desk.env }));
  let seen = '';
  xev.stdout.on('data', (d) => { seen += d; });
  await sleep(2000);
  xev.kill();
  const after = describeWindow(desk, id);
  // A raise (the watcher keeps the frames on top) is told as a notice of the
  // same place; a move names another.
  const moves = seen.split('ConfigureNotify event').slice(1).filter((e) => !e.includes(`(${before.x},${before.y})`));
  return { moves: moves.length, before: [before.x, before.y], after: [after.x, after.y], seen };
}

test('a drag past the screen edge ends at rest with no move after it, and the flyout goes beside the box where it is', async () => {
  // The box 1400 px to the right, well past the edge.
  let b = box();
  const start = [b.x, b.y];
  const from = [b.x + probe.title.x, b.y + probe.title.y];
  pointer(...from);
  press();
  await waitFor(() => count('drag true') === 3, 5000);
  for (let i = 1; i <= 5; i++) {
    pointer(from[0] + 280 * i, from[1]);
    await sleep(60);
  }
  await sleep(300);
  release();
  await waitFor(() => count('drag false') === 3, 5000);
  const boxRest = await movesAfter(box().id);
  assert.equal(boxRest.moves, 0, 'no move after the release\n' + boxRest.seen);
  assert.deepEqual(boxRest.after, boxRest.before, 'at rest');
  if (!desk.external) assert.deepEqual(boxRest.after, [start[0] + 1400, start[1]], 'exactly where released, past the edge');
  else assert.ok(boxRest.after[0] >= 1400 && boxRest.after[0] + 420 <= 1920, `kept on the screen: ${boxRest.after}`);

  // The puck from its home 400 px to the left and 76 px down, past the bottom.
  const puck = windows(desk, { visibleOnly: true }).find((w) => w.title === 'Tessivane\u2122' && w.width === 124);
  const at = [puck.x + 62, puck.y + 62];
  pointer(...at);
  press();
  pointer(at[0] + 8, at[1]);  // past the puck's few pixels of slop
  await waitFor(() => count('drag true') === 4, 5000);
  for (let i = 1; i <= 4; i++) {
    pointer(at[0] + 8 - 100 * i, at[1] + 19 * i);
    await sleep(60);
  }
  await sleep(300);
  release();
  await waitFor(() => count('drag false') === 4, 5000);
  const puckRest = await movesAfter(puck.id);
  assert.equal(puckRest.moves, 0, 'no move after the release\n' + puckRest.seen);
  assert.deepEqual(puckRest.after, puckRest.before, 'at rest');
  if (!desk.external) assert.deepEqual(puckRest.after, [puck.x - 400, puck.y + 76], 'exactly where released');

  // The flyout's place comes from where the box is, not where it was asked to be.
  const placed = (await app.result(60000, 'flyout')).value;
  b = box();
  assert.equal(placed.side, 'left');
  assert.deepEqual([placed.x, placed.y], [b.x - 360 - 8, b.y]);
  const flyout = await waitFor(() => windows(desk, { visibleOnly: true }).find((w) => w.title === 'Tessivane\u2122 \u2014 translations'), 10000);
  assert.deepEqual([flyout.x, flyout.y], [b.x - 368, b.y], 'beside the box as it is on the screen');
});
