// Frames that follow the monitors, on Xvfb's RandR: the screen's only output
// switches from 2048 x 768 to 1024 x 768 while the program runs, so the right
// half under the box and the puck is no longer on any monitor. Both come
// back onto the remaining monitor; the flyout, dragged partly off the left
// edge, stays exactly where it was. No window manager runs: one may move
// windows on a screen change itself and hide what the program does.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { startDesktop, startApp, windows, waitFor } from '../lib/desktop.mjs';

const W = 2048, H = 768, SMALL = 1024;
let desk, app, result;
const shots = process.env.QVX_SHOTS || null;

const SCRIPT = `
  const w = (l) => __QVX__.windows.get(l);
  const where = async () => {
    const out = {};
    for (const l of ['box', 'puck', 'flyout']) out[l] = { ...(await w(l).outerPosition()), ...(await w(l).outerSize()) };
    return out;
  };
  await w('box').show();
  await w('box').setPosition(1300, 200, true);
  await w('flyout').show();
  await w('flyout').setPosition(-100, 300, true);
  await w('puck').setPosition(1900, 600, true);
  await sleep(800);
  const before = await where();
  await log('placed');
  // The test shrinks the screen now; wait until the box is back on it.
  let after = before;
  for (let i = 0; i < 150 && after.box.x + after.box.width > ${SMALL}; i++) {
    await sleep(100);
    after = await where();
  }
  const monitors = await w('box').currentMonitor();
  return { before, after, monitors };
`;

const mode = (name) => desk.x('xrandr', ['--output', 'screen', '--mode', name]);

before(async () => {
  desk = await startDesktop({ wm: false, width: W, height: H });
  app = startApp(desk, { evalIn: { label: 'box', script: SCRIPT } });
  await waitFor(() => app.stderr.includes('[webview:box] info: placed'), 60000);
  // Added while the program is connected: Xvfb forgets added modes when its
  // last client leaves.
  desk.x('xrandr', ['--newmode', `${SMALL}x${H}`, '63.50', String(SMALL), '1072', '1176', '1328', String(H), '771', '775', '798', '-hsync', '+vsync']);
  desk.x('xrandr', ['--addmode', 'screen', `${SMALL}x${H}`]);
  if (shots) execFileSync('import', ['-window', 'root', `${shots}/monitor-before.png`], { env: desk.env });
  mode(`${SMALL}x${H}`);
  result = await app.result(60000);
  if (shots) execFileSync('import', ['-window', 'root', `${shots}/monitor-after.png`], { env: desk.env });
});

after(async () => {
  await app?.stop();
  await desk?.stop();
});

test('a monitor area removed under the box brings the box and the puck back; a frame partly off screen stays', () => {
  assert.equal(result.ok, true, JSON.stringify(result) + '\n' + app.stderr);
  const { before, after, monitors } = result.value;
  assert.equal(before.box.x, 1300);
  assert.ok(before.box.x >= SMALL, 'the box starts wholly on the half that goes away');
  assert.ok(before.puck.x >= SMALL, 'so does the puck');
  assert.deepEqual(monitors && [monitors.position, monitors.size], [{ x: 0, y: 0 }, { width: SMALL, height: H }]);
  for (const l of ['box', 'puck']) {
    const r = after[l];
    assert.ok(r.x >= 0 && r.x + r.width <= SMALL && r.y >= 0 && r.y + r.height <= H, `${l} on the monitor: ${JSON.stringify(r)}`);
    assert.equal(r.y, before[l].y, `${l} keeps its height on the screen`);
    assert.equal(r.x, SMALL - r.width, `${l} goes to the nearest place: against the right edge`);
  }
  assert.deepEqual({ x: after.flyout.x, y: after.flyout.y }, { x: -100, y: 300 }, 'partly off screen: left where it was');
  // The X server agrees with what the program reports.
  const box = windows(desk).find((v) => v.width === after.box.width && v.height === after.box.height && v.mapped);
  assert.ok(box && box.x === after.box.x && box.y === after.box.y, JSON.stringify(box));
});
