// The box capture on a real X server with a compositing manager, and on
// XWayland under a Wayland compositor (TESSIVANE_TEST_DISPLAY): what lies
// under the box's transparent interior is read pixel for pixel, also with the
// settings panel over part of the box (none of our frames' pixels is ever
// read) and with a second window over it, and a third of another depth, a box partly off the screen is read without harm, the diagnostic
// file is a valid PNG, thousands of captures leave no memory or
// shared-memory segment behind, and captures asked together are answered in
// their order.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync, statSync, existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { startDesktop, startApp, waitFor, BIN, EXTERNAL_DISPLAY } from '../lib/desktop.mjs';
import { decodeDataUrl, decodePng } from '../lib/png.mjs';

const PATTERN = { x: 200, y: 150, w: 600, h: 400 };
const pattern = (x, y) => [(x * 7) & 255, (y * 11) & 255, ((x ^ y) * 5) & 255, 255];
// A second pattern window, later, over part of the box's reading rectangle;
// then a third, of 32 bits with an alpha channel, over another part.
const SECOND = { x: 450, y: 380, w: 200, h: 150 };
const THIRD = { x: 330, y: 300, w: 100, h: 60 };

let desk, app, result;

const rss = (pid) => Number((readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+)/) || [])[1]) * 1024;
// Shared-memory segments created by a process, as the kernel lists them.
const segmentsOf = (pid) => readFileSync('/proc/sysvipc/shm', 'utf8').split('\n').slice(1)
  .filter(Boolean).map((l) => l.trim().split(/\s+/)).filter((f) => Number(f[4]) === pid);

// A Wayland compositor's software path answers each capture more slowly; a
// fifth of the rounds still shows any growth.
const ROUNDS = EXTERNAL_DISPLAY ? 2000 : 10000;

const SCRIPT = `
  const box = __QVX__.windows.get('box');
  await box.show();
  await box.setPosition(300, 250, true);
  await sleep(1000);  // the compositor repaints the moved frame
  const out = { pos: await box.outerPosition(), size: await box.outerSize(), scale: await box.scaleFactor() };
  out.first = await __QVX__.invoke('capture_box', { force: true });
  out.second = await __QVX__.invoke('capture_box', {});
  // Calls made together are answered in the order they came, each compared
  // with the capture just before it.
  const order = [];
  await Promise.all([true, false, true, false, false, true].map((force, i) =>
    __QVX__.invoke('capture_box', { force }).then((r) => order.push([i, r.changed, r.image !== null]))));
  out.order = order;
  // A long answer is held by the core and read by the page that asked, once;
  // the puck, given its name, cannot read it.
  const raw = JSON.parse(await window.webkit.messageHandlers.qvx.postMessage(
    JSON.stringify({ kind: 'invoke', name: 'capture_box', args: { force: true } })));
  localStorage.setItem('test.held', raw.held);
  while (localStorage.getItem('test.held.puck') === null) await sleep(50);
  const read = async () => { const r = await fetch('/.held/' + raw.held); return [r.status, (await r.text()).slice(0, 66)]; };
  out.held = { reply: Object.keys(raw), puck: Number(localStorage.getItem('test.held.puck')), first: await read(), again: await read() };
  // The settings panel over the right part of the reading rectangle.
  const panel = __QVX__.windows.get('main');
  await panel.show();
  await panel.setPosition(560, 300, true);
  await sleep(1000);
  out.panel = { pos: await panel.outerPosition(), size: await panel.outerSize(), visible: await panel.isVisible() };
  out.underPanel = await __QVX__.invoke('capture_box', { force: true });
  await panel.hide();
  out.bad = await __QVX__.invoke('capture_box', { force: 'yes' }).then(() => 'resolved', (e) => e);
  out.file = await __QVX__.invoke('capture_box_to_file', {});
  // A second window over part of the reading rectangle: the picture is put
  // together from both. Once it stands still, a forced capture shows it.
  const settled = async () => {
    const until = Date.now() + 20000;
    let appeared = false, steady = 0;
    while (Date.now() < until && !(appeared && steady >= 3)) {
      if ((await __QVX__.invoke('capture_box', {})).changed) appeared = true, steady = 0;
      else steady++;
      await sleep(100);
    }
  };
  await log('capture-compose');
  await settled();
  out.composed = await __QVX__.invoke('capture_box', { force: true });
  out.composedAgain = await __QVX__.invoke('capture_box', {});
  // A window of another depth than the screen's joins them.
  await log('capture-deep');
  await settled();
  out.deep = await __QVX__.invoke('capture_box', { force: true });
  out.deepAgain = await __QVX__.invoke('capture_box', {});
  await box.hide();
  out.hidden = await __QVX__.invoke('capture_box', { force: true }).then((r) => r.changed, (e) => e);
  await box.show();
  await box.setPosition(-150, 1000, true);
  await sleep(500);
  out.offPos = await box.outerPosition();
  out.off = await __QVX__.invoke('capture_box', { force: true });
  await log('capture-warm');
  await sleep(300);
  for (let i = 0; i < ${ROUNDS}; i++) await __QVX__.invoke('capture_box', {});
  await log('capture-loop-done');
  await sleep(300);
  return out;
`;

const PUCK = `
  let id;
  while (!(id = localStorage.getItem('test.held'))) await sleep(50);
  localStorage.setItem('test.held.puck', String((await fetch('/.held/' + id)).status));
  return id;
`;

before(async () => {
  desk = await startDesktop({ wm: false, compositor: true });
  const helper = join(dirname(BIN), 'pattern_window');
  assert.ok(existsSync(helper), helper);
  const pat = desk.track(spawn(helper, [PATTERN.x, PATTERN.y, PATTERN.w, PATTERN.h].map(String), { env: desk.env }));
  let said = '';
  pat.stdout.on('data', (d) => { said += d; });
  await waitFor(() => said.includes('ready'), 5000);
  app = startApp(desk, { evalIn: [{ label: 'box', script: SCRIPT }, { label: 'puck', script: PUCK }] });
  await waitFor(() => app.stderr.includes('[webview:box] info: capture-compose'), 30000);
  desk.track(spawn(helper, [SECOND.x, SECOND.y, SECOND.w, SECOND.h].map(String), { env: desk.env }));
  await waitFor(() => app.stderr.includes('[webview:box] info: capture-deep'), 30000);
  desk.track(spawn(helper, [THIRD.x, THIRD.y, THIRD.w, THIRD.h, 'argb'].map(String), { env: desk.env }));
  await waitFor(() => app.stderr.includes('[webview:box] info: capture-warm'), 30000);
  const warm = rss(app.proc.pid);
  const warmSegments = segmentsOf(app.proc.pid).length;
  await waitFor(() => app.stderr.includes('[webview:box] info: capture-loop-done'), 150000);
  const done = rss(app.proc.pid);
  result = await app.result(30000, 'box');
  result.memory = { warm, done, warmSegments, segments: segmentsOf(app.proc.pid).length };
});

after(async () => {
  await app?.stop();
  await desk?.stop();
});

// Pixels of a box image that differ from the pattern under the reading
// rectangle, with the first of them.
// With `over`, pattern windows (one, or a list of ones that do not overlap)
// lie over the first there.
function patternMismatch(v, image, over = []) {
  const above = [over].flat();
  const img = decodeDataUrl(image);
  assert.deepEqual(img.chunks, ['IHDR', 'IDAT', 'IEND']);
  assert.deepEqual([img.width, img.height], [v.size.width - 30, v.size.height - 55]);
  const [rx, ry] = [v.pos.x + 15, v.pos.y + 40];
  const inside = (w, sx, sy) => w && sx >= w.x && sx < w.x + w.w && sy >= w.y && sy < w.y + w.h;
  let wrong = 0, firstWrong = null;
  for (let y = 0; y < img.height; y++) {
    for (let x = 0; x < img.width; x++) {
      const [sx, sy] = [rx + x, ry + y];
      const top = above.find((w) => inside(w, sx, sy)) ?? PATTERN;
      const want = pattern(sx - top.x, sy - top.y);
      const at = (y * img.width + x) * 4;
      const got = [...img.rgba.subarray(at, at + 4)];
      if (got.some((c, k) => c !== want[k])) { wrong++; firstWrong ??= { x, y, got, want }; }
    }
  }
  return { wrong, firstWrong };
}

test('the box reads exactly what lies under its interior', () => {
  assert.equal(result.ok, true, JSON.stringify(result));
  const v = result.value;
  assert.deepEqual(v.pos, { x: 300, y: 250 });
  assert.equal(v.scale, 1);
  assert.equal(v.first.changed, true);
  const { wrong, firstWrong } = patternMismatch(v, v.first.image);
  assert.equal(wrong, 0, JSON.stringify(firstWrong));
  assert.deepEqual(v.second, { changed: false, image: null });
});

test('captures asked together are answered in their order', () => {
  assert.deepEqual(result.value.order, [[0, true, true], [1, false, false], [2, true, true], [3, false, false],
    [4, false, false], [5, true, true]]);
});

test('the settings panel over the box is not read: the pattern under it is', () => {
  const v = result.value;
  const p = v.panel;
  assert.equal(p.visible, true);
  // The panel really covers part of the reading rectangle.
  const [rx, ry, rw, rh] = [v.pos.x + 15, v.pos.y + 40, v.size.width - 30, v.size.height - 55];
  assert.ok(p.pos.x < rx + rw && p.pos.x + p.size.width > rx && p.pos.y < ry + rh && p.pos.y + p.size.height > ry,
    JSON.stringify({ panel: p, reading: [rx, ry, rw, rh] }));
  const { wrong, firstWrong } = patternMismatch(v, v.underPanel.image);
  assert.equal(wrong, 0, JSON.stringify(firstWrong));
});

test('a picture put together from two windows is read pixel for pixel, and unchanged after', () => {
  const v = result.value;
  assert.equal(v.composed.changed, true);
  const { wrong, firstWrong } = patternMismatch(v, v.composed.image, SECOND);
  assert.equal(wrong, 0, JSON.stringify(firstWrong));
  assert.deepEqual(v.composedAgain, { changed: false, image: null });
});

test('a window of 32 bits with an alpha channel is read pixel for pixel among the others', () => {
  const v = result.value;
  assert.equal(v.deep.changed, true);
  const { wrong, firstWrong } = patternMismatch(v, v.deep.image, [SECOND, THIRD]);
  assert.equal(wrong, 0, JSON.stringify(firstWrong));
  assert.deepEqual(v.deepAgain, { changed: false, image: null });
});

test('a long answer is read once, and only by the page that asked for it', () => {
  assert.deepEqual(result.value.held, {
    reply: ['held'], puck: 404,
    first: [200, '{"ok":true,"value":{"changed":true,"image":"data:image/png;base64,'], again: [404, 'no such answer'],
  });
});

test('force that is not a boolean is refused', () => {
  assert.match(result.value.bad, /^invalid args `force` for command `capture_box`: invalid type: string "yes", expected a boolean$/);
});

test('a hidden box is still read where it stands', () => {
  assert.equal(result.value.hidden, true);
});

// A Wayland compositor moves a window that would leave the screen back onto it.
test('a box partly off the screen is read, the outside black', { skip: EXTERNAL_DISPLAY ? 'the compositor keeps windows on the screen' : false }, () => {
  const v = result.value;
  assert.deepEqual(v.offPos, { x: -150, y: 1000 });
  const img = decodeDataUrl(v.off.image);
  assert.deepEqual([img.width, img.height], [390, 205]);
  // The reading rectangle starts at (-135, 1040): 135 columns and all rows
  // from 40 down lie off the 1920 x 1080 screen.
  const px = (x, y) => [...img.rgba.subarray((y * img.width + x) * 4, (y * img.width + x) * 4 + 4)];
  for (const [x, y] of [[0, 0], [134, 39], [200, 40], [389, 204], [0, 100]]) assert.deepEqual(px(x, y), [0, 0, 0, 255]);
  assert.ok(app.proc.exitCode === null, 'the program still runs');
});

test('capture_box_to_file writes a private PNG in the captures folder', () => {
  const path = result.value.file;
  assert.match(path, /\/captures\/box-\d+\.png$/);
  assert.ok(path.startsWith(join(desk.env.XDG_DATA_HOME)), path);
  assert.equal(statSync(path).mode & 0o777, 0o600);
  const img = decodePng(readFileSync(path));
  assert.deepEqual([img.width, img.height], [390, 205]);
  const at = 0;
  assert.deepEqual([...img.rgba.subarray(at, at + 4)], pattern(315 - PATTERN.x, 290 - PATTERN.y));
});

test('thousands of captures keep memory flat and leave no shared memory behind', async () => {
  const { warm, done, warmSegments, segments } = result.memory;
  console.log(`resident memory: ${(warm / 1048576).toFixed(1)} MiB after warm-up, ${(done / 1048576).toFixed(1)} MiB after ${ROUNDS} captures`);
  assert.ok(done - warm < 8 * 1048576, `grew by ${done - warm} bytes`);
  // GTK and cairo keep segments of their own; ours is one and is reused.
  assert.equal(segments, warmSegments, 'no segment is added by capturing');
  const pid = app.proc.pid;
  await app.stop();
  // The server lets go of a client's segments once it has seen it leave.
  await waitFor(() => segmentsOf(pid).length === 0, 5000).catch(() => {});
  assert.deepEqual(segmentsOf(pid), []);
});
