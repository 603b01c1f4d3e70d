// The meme snip on a real X server: in free mode the snip window covers the
// whole screen and its page holds the screen's pixels (a known pattern among
// them); attached, it covers exactly the game window and holds that window's
// pixels; the frame is taken once; ending, or a second start, hides it again.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { startDesktop, startApp, waitFor, windows, BIN } from '../lib/desktop.mjs';

const PATTERN = { x: 200, y: 150, w: 600, h: 400 };
const pattern = (x, y) => [(x * 7) & 255, (y * 11) & 255, ((x ^ y) * 5) & 255];
// Points inside the pattern, counted from its corner.
const SAMPLES = [[0, 0], [1, 0], [0, 1], [37, 19], [300, 200], [599, 399], [598, 2], [3, 397]];

let desk, app, result;
const seen = {};

// Runs in the snip window's own page, so its snip.js takes the frame as it
// does for the player; the test reads what that page shows.
const SCRIPT = (patternId) => `
  const frozen = $('#frozen');
  const samples = ${JSON.stringify(SAMPLES)};
  // The shown picture's pixels at the sample points plus an offset.
  const read = async (dx, dy) => {
    await frozen.decode();
    const c = document.createElement('canvas');
    c.width = frozen.naturalWidth;
    c.height = frozen.naturalHeight;
    const g = c.getContext('2d');
    g.drawImage(frozen, 0, 0);
    return {
      nat: [frozen.naturalWidth, frozen.naturalHeight],
      px: samples.map(([x, y]) => [...g.getImageData(x + dx, y + dy, 1, 1).data.slice(0, 3)]),
    };
  };
  const me = __QVX__.window;
  const main = __QVX__.windows.get('main');
  // The first-run wizard may open the settings window over the pattern; the
  // snip would rightly photograph it. Keep it out of the way.
  const noMain = async () => { await main.hide(); await within(async () => !(await main.isVisible()), 10000); await sleep(300); };
  const out = {};
  out.takeNone = await inv('take_snip_frame');

  await noMain();
  out.free = await inv('start_meme_snip');
  out.freeShown = await within(() => !!frozen.getAttribute('src'));
  out.freeVisible = await me.isVisible();
  out.freePos = await me.outerPosition();
  out.freeSize = await me.outerSize();
  out.freePixels = await read(${PATTERN.x}, ${PATTERN.y});
  out.dim = getComputedStyle($('#dim')).backgroundColor;
  out.selBorder = getComputedStyle($('#sel')).borderTopColor;
  out.takeAgain = await inv('take_snip_frame');
  await log('snip-free-open');
  await sleep(2500);  // the test looks at the window from outside
  out.end = await inv('end_meme_snip');
  await within(async () => !(await me.isVisible()), 10000);
  out.endVisible = await me.isVisible();
  out.endSrc = frozen.getAttribute('src');

  out.attach = await inv('attach_window', { hwnd: ${patternId} });
  await noMain();
  out.attached = await inv('start_meme_snip');
  out.attachedShown = await within(() => !!frozen.getAttribute('src'));
  // The move and resize reach the X server after the show; give them time.
  await within(async () => { const z = await me.outerSize(); return z.width === ${PATTERN.w} && z.height === ${PATTERN.h}; }, 10000);
  out.attachedPos = await me.outerPosition();
  out.attachedSize = await me.outerSize();
  out.attachedPixels = await read(0, 0);
  await log('snip-attached-open');
  await sleep(2500);
  out.toggle = await inv('start_meme_snip');
  await within(async () => !(await me.isVisible()), 10000);
  out.toggleVisible = await me.isVisible();
  out.toggleSrc = frozen.getAttribute('src');
  return out;
`;

const snipWindow = () => windows(desk, { visibleOnly: true }).find((w) => w.title === 'Tessivane\u2122 \u2014 capture');

before(async () => {
  desk = await startDesktop({ wm: false, compositor: false });
  const helper = join(dirname(BIN), 'pattern_window');
  assert.ok(existsSync(helper), helper);
  const pat = desk.track(spawn(helper, [PATTERN.x, PATTERN.y, PATTERN.w, PATTERN.h].map(String), { env: desk.env }));
  let said = '';
  pat.stdout.on('data', (d) => { said += d; });
  await waitFor(() => /ready \d+/.test(said), 10000);
  const patternId = Number(said.match(/ready (\d+)/)[1]);
  app = startApp(desk, { evalIn: { label: 'snip', script: SCRIPT(patternId) } });
  await waitFor(() => app.stderr.includes('[webview:snip] info: snip-free-open'), 60000);
  seen.free = snipWindow();
  await waitFor(() => app.stderr.includes('[webview:snip] info: snip-attached-open'), 60000);
  seen.attached = snipWindow();
  result = await app.result(60000);
  seen.after = snipWindow();
});

after(async () => {
  await app?.stop();
  await desk?.stop();
});

test('free mode: the snip window covers the screen and holds the pattern pixel for pixel', () => {
  assert.equal(result.ok, true, JSON.stringify(result));
  const v = result.value;
  assert.deepEqual(v.takeNone, { ok: true, v: null });
  assert.deepEqual(v.free, { ok: true, v: null });
  assert.equal(v.freeShown, true);
  assert.equal(v.freeVisible, true);
  assert.deepEqual(v.freePos, { x: 0, y: 0 });
  assert.deepEqual(v.freeSize, { width: 1920, height: 1080 });
  assert.deepEqual(v.freePixels.nat, [1920, 1080]);
  assert.deepEqual(v.freePixels.px, SAMPLES.map(([x, y]) => pattern(x, y)));
  // The page took the frame itself; a second take finds none.
  assert.deepEqual(v.takeAgain, { ok: true, v: null });
  assert.ok(seen.free, 'the snip window is on the screen');
  assert.deepEqual([seen.free.x, seen.free.y, seen.free.width, seen.free.height], [0, 0, 1920, 1080]);
});

test('the page styles apply under its nonce policy', () => {
  const v = result.value;
  assert.equal(v.dim, 'rgba(6, 5, 12, 0.52)');
  assert.equal(v.selBorder, 'rgb(232, 189, 79)');
});

test('end hides the window and the page wipes itself', () => {
  const v = result.value;
  assert.deepEqual(v.end, { ok: true, v: null });
  assert.equal(v.endVisible, false);
  assert.equal(v.endSrc, null);
});

test('attached: the window covers the game exactly and holds its pixels; a second start closes it', () => {
  const v = result.value;
  assert.equal(v.attach.ok, true, JSON.stringify(v.attach));
  assert.deepEqual(v.attached, { ok: true, v: null });
  assert.equal(v.attachedShown, true);
  assert.deepEqual(v.attachedPos, { x: PATTERN.x, y: PATTERN.y });
  assert.deepEqual(v.attachedSize, { width: PATTERN.w, height: PATTERN.h });
  assert.deepEqual(v.attachedPixels.nat, [PATTERN.w, PATTERN.h]);
  assert.deepEqual(v.attachedPixels.px, SAMPLES.map(([x, y]) => pattern(x, y)));
  assert.ok(seen.attached, 'the snip window is on the screen');
  assert.deepEqual([seen.attached.x, seen.attached.y, seen.attached.width, seen.attached.height],
    [PATTERN.x, PATTERN.y, PATTERN.w, PATTERN.h]);
  assert.deepEqual(v.toggle, { ok: true, v: null });
  assert.equal(v.toggleVisible, false);
  assert.equal(v.toggleSrc, null);
  assert.equal(seen.after, undefined, 'no snip window left on the screen');
});
