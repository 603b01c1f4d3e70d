// A screen that changes size while the program runs (a game switching mode,
// a monitor plugged in or out), on Xorg's dummy driver, which RandR resizes:
// the next capture after a grow and after a shrink is exact, including a box
// on the newly added area and a box that the shrink left partly off the
// screen (black there).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { dirname, join } from 'node:path';
import { startDesktop, startApp, waitFor, BIN, EXTERNAL_DISPLAY } from '../lib/desktop.mjs';
import { decodeDataUrl } from '../lib/png.mjs';

// Two pattern windows: one over the small screen's area, one on the area a
// grow adds.
const NEAR = { x: 100, y: 100, w: 1100, h: 700 };
const FAR = { x: 1400, y: 850, w: 600, h: 400 };
const pattern = (x, y) => [(x * 7) & 255, (y * 11) & 255, ((x ^ y) * 5) & 255, 255];

let desk, app, result;

const SCRIPT = `
  const box = __QVX__.windows.get('box');
  const wide = async () => Math.max(...(await box.availableMonitors()).map((m) => m.position.x + m.size.width));
  const read = async (x, y) => {
    await box.setPosition(x, y, true);
    await sleep(700);  // the compositor repaints the moved frame
    return { pos: await box.outerPosition(), size: await box.outerSize(),
      cap: await __QVX__.invoke('capture_box', { force: true }).catch((e) => ({ error: String(e) })) };
  };
  await box.show();
  const out = { small: await read(200, 150) };
  await log('screen-grow');
  await within(async () => (await wide()) >= 1920, 20000);
  out.grown = await read(1500, 900);
  await log('screen-shrink');
  await within(async () => (await wide()) <= 1024, 20000);
  out.shrunk = await read(800, 500);
  return out;
`;

before(async () => {
  if (EXTERNAL_DISPLAY) return;
  desk = await startDesktop({ server: 'dummy', wm: false, compositor: true, width: 2560, height: 1440 });
  // Small before the program starts, so its connections first see 1024 x 768.
  desk.x('xrandr', ['--output', 'DUMMY0', '--mode', '1024x768', '--fb', '1024x768']);
  const helper = join(dirname(BIN), 'pattern_window');
  for (const p of [NEAR, FAR]) {
    const win = desk.track(spawn(helper, [p.x, p.y, p.w, p.h, 'below'].map(String), { env: desk.env }));
    let said = '';
    win.stdout.on('data', (d) => { said += d; });
    await waitFor(() => said.includes('ready'), 5000);
  }
  app = startApp(desk, { evalIn: { label: 'box', script: SCRIPT } });
  await waitFor(() => app.stderr.includes('[webview:box] info: screen-grow'), 60000);
  desk.x('xrandr', ['--fb', '2560x1440', '--output', 'DUMMY0', '--mode', '1920x1440']);
  await waitFor(() => app.stderr.includes('[webview:box] info: screen-shrink'), 60000);
  desk.x('xrandr', ['--output', 'DUMMY0', '--mode', '1024x768', '--fb', '1024x768']);
  result = await app.result(60000);
});

after(async () => {
  await app?.stop();
  await desk?.stop();
});

// Every pixel of the read: the pattern window that lies there, or black off
// the screen of `screenW` x `screenH`.
function check(read, screenW, screenH) {
  assert.ok(read.cap.image, JSON.stringify(read.cap));
  const img = decodeDataUrl(read.cap.image);
  assert.deepEqual([img.width, img.height], [read.size.width - 30, read.size.height - 55]);
  const [rx, ry] = [read.pos.x + 15, read.pos.y + 40];
  let wrong = 0, firstWrong = null, patterned = 0;
  for (let y = 0; y < img.height; y++) {
    for (let x = 0; x < img.width; x++) {
      const [sx, sy] = [rx + x, ry + y];
      const p = [FAR, NEAR].find((r) => sx >= r.x && sx < r.x + r.w && sy >= r.y && sy < r.y + r.h);
      const onScreen = sx < screenW && sy < screenH;
      const want = onScreen && p ? pattern(sx - p.x, sy - p.y) : [0, 0, 0, 255];
      if (onScreen && p) patterned++;
      const at = (y * img.width + x) * 4;
      const got = [...img.rgba.subarray(at, at + 4)];
      if (got.some((c, k) => c !== want[k])) { wrong++; firstWrong ??= { x, y, got, want }; }
    }
  }
  assert.ok(patterned > 0, 'the read covers a pattern');
  assert.equal(wrong, 0, JSON.stringify(firstWrong));
}

const skip = EXTERNAL_DISPLAY && 'needs a screen it can resize';

test('the first read on the small screen is exact', { skip }, () => {
  assert.equal(result.ok, true, JSON.stringify(result));
  assert.deepEqual(result.value.small.pos, { x: 200, y: 150 });
  check(result.value.small, 1024, 768);
});

test('after the screen grows, a box on the added area reads what lies there', { skip }, () => {
  assert.deepEqual(result.value.grown.pos, { x: 1500, y: 900 });
  check(result.value.grown, 2560, 1440);
});

test('after the screen shrinks, a box left partly off it reads, black past the edge', { skip }, () => {
  const r = result.value.shrunk;
  assert.deepEqual(r.pos, { x: 800, y: 500 });
  // The reading rectangle reaches past x 1024: part of it is off the screen.
  assert.ok(r.pos.x + 15 + r.size.width - 30 > 1024);
  check(r, 1024, 768);
});
