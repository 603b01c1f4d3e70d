// The main road, driven as a player would: sign in with typed credentials in
// the panel, park the box over a window with a known pattern, press the
// footer's Read; the stand-in server receives exactly the pixels under the
// box's hole, the flyout comes up beside the box (to its right, where there
// is room) and shows the returned lines; a second, automatic read of the
// unchanged box sends nothing. Under Xvfb with openbox and a compositing
// manager; a screenshot is kept as an artifact.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { startDesktop, startApp, windows, waitFor, BIN, standInEnv } from '../lib/desktop.mjs';
import { startServer } from '../server/server.mjs';
import { decodeDataUrl } from '../lib/png.mjs';


const PATTERN = { x: 200, y: 150, w: 800, h: 500 };
const pattern = (x, y) => [(x * 7) & 255, (y * 11) & 255, ((x ^ y) * 5) & 255, 255];
const BOX_AT = { x: 300, y: 250 };
const FLYOUT = 'Tessivane\u2122 \u2014 translations';
const ARTIFACTS = resolve(process.env.TESSIVANE_ARTIFACTS || join(process.cwd(), 'artifacts'));

let desk, server, app, main, fly;


const IN_MAIN = `
  await typeSignIn();
  await until(() => $('#gate').hidden && (JSON.parse(localStorage.getItem('qvx.prefs.v5') || '{}').langs || []).length > 0);

  const box = __QVX__.windows.get('box');
  await box.show();
  await box.setPosition(${BOX_AT.x}, ${BOX_AT.y}, true);
  await until(async () => { const p = await box.outerPosition(); return p.x === ${BOX_AT.x} && p.y === ${BOX_AT.y}; });
  await sleep(1000);  // the compositor repaints the moved frame
  const boxSize = await box.outerSize();

  const translations = [];
  await __QVX__.listen('qvx:translations', (e) => translations.push(e.payload));
  const placed = [];
  await __QVX__.listen('qvx:flyout-placed', (e) => placed.push(e.payload));
  const timings = [];
  await __QVX__.listen('qvx:read-timing', (e) => timings.push(e.payload));
  $('#foot-read').click();
  await until(() => timings.length === 1);
  await sleep(1500);

  // The watcher's tick is not what is tested here: its event is sent by hand.
  await __QVX__.emit('qvx:auto-read', {});
  await sleep(1500);
  await __QVX__.emit('qvx:auto-read', {});
  await sleep(1500);
  return { boxSize, translations, placed, timings, flyoutVisible: await __QVX__.windows.get('flyout').isVisible() };`;

const IN_FLYOUT = `
  await until(() => $('#log .row'), 'the rows', 120000);
  await sleep(200);
  return {
    rows: $$('#log .row').map((r) => [r.dataset.lang, r.querySelector('.tr').textContent, r.querySelector('.src').textContent]),
    visible: await __QVX__.window.isVisible(),
    pos: await __QVX__.window.outerPosition(),
    size: await __QVX__.window.outerSize(),
  };`;

before(async () => {
  server = await startServer();
  desk = await startDesktop({ wm: true, compositor: true });
  const helper = join(dirname(BIN), 'pattern_window');
  assert.ok(existsSync(helper), helper);
  const pat = desk.track(spawn(helper, [...[PATTERN.x, PATTERN.y, PATTERN.w, PATTERN.h].map(String), 'below'], { env: desk.env }));
  // The pattern stands for the game: under every frame of ours.
  let said = '';
  pat.stdout.on('data', (d) => { said += d; });
  await waitFor(() => said.includes('ready'), 5000);
  const env = standInEnv(server);
  app = startApp(desk, { evalIn: [{ label: 'main', script: IN_MAIN }, { label: 'flyout', script: IN_FLYOUT }], env });
  const f = await app.result(150000, 'flyout');
  assert.equal(f.ok, true, JSON.stringify(f) + '\n' + app.stderr);
  fly = f.value;
  mkdirSync(ARTIFACTS, { recursive: true });
  desk.tryX('import', ['-window', 'root', join(ARTIFACTS, 'read-flyout.png')]);
  const m = await app.result(60000, 'main');
  assert.equal(m.ok, true, JSON.stringify(m) + '\n' + app.stderr);
  main = m.value;
});

after(async () => {
  await app?.stop();
  await desk?.stop();
  await server?.stop();
});

const reads = () => server.received().filter((r) => r.path === '/api/tessivane/read');

test('the read carries exactly the pixels under the box, the languages and the token', () => {
  const [r] = reads();
  assert.ok(r, 'a read reached the server');
  assert.match(r.headers.authorization, /^Bearer tok-ana-\d+$/);
  assert.deepEqual({ ...r.body, image: undefined }, { image: undefined, into: 'en', targets: ['de', 'fr'], source: 'auto', since: [] });
  const img = decodeDataUrl(r.body.image);
  assert.deepEqual([img.width, img.height], [main.boxSize.width - 30, main.boxSize.height - 55]);
  const [rx, ry] = [BOX_AT.x + 15, BOX_AT.y + 40];
  let wrong = 0, firstWrong = null;
  for (let y = 0; y < img.height; y++) {
    for (let x = 0; x < img.width; x++) {
      const want = pattern(rx + x - PATTERN.x, ry + y - PATTERN.y);
      const at = (y * img.width + x) * 4;
      const got = [...img.rgba.subarray(at, at + 4)];
      if (got.some((c, k) => c !== want[k])) { wrong++; firstWrong ??= { x, y, got, want }; }
    }
  }
  assert.equal(wrong, 0, JSON.stringify(firstWrong));
});

test('the flyout comes up to the right of the box and shows the returned lines', () => {
  assert.equal(fly.visible, true);
  const right = BOX_AT.x + main.boxSize.width + 8;
  assert.deepEqual(fly.pos, { x: right, y: BOX_AT.y });
  assert.deepEqual(main.placed, [{ x: right, y: BOX_AT.y, side: 'right', options: main.placed[0].options }]);
  assert.equal(main.placed[0].options[0], 'right');
  // "gg" reads the same in both: it never reaches the flyout.
  assert.deepEqual(fly.rows, [['de', 'Hello everyone', 'Hallo zusammen'], ['fr', 'shall we go?', 'on y va ?']]);
  const w = windows(desk, { visibleOnly: true }).find((x) => x.title === FLYOUT);
  assert.ok(w, 'the flyout window is mapped');
  assert.deepEqual([w.x, w.y], [right, BOX_AT.y]);
  assert.equal(main.flyoutVisible, true);
});

test('the timing report reaches the server without any chat text', async () => {
  assert.equal(main.timings.length, 1);
  const t = main.timings[0];
  assert.deepEqual(t.langs, ['de', 'fr']);
  await waitFor(() => server.received().some((r) => r.path === '/api/tessivane/usage-ping'), 5000);
  const ping = server.received().find((r) => r.path === '/api/tessivane/usage-ping');
  assert.deepEqual(ping.body, t);
  assert.ok(!JSON.stringify(ping.body).includes('Hallo'));
});

test('automatic reads of the unchanged box send nothing', () => {
  assert.equal(reads().length, 1);
  assert.equal(main.translations.length, 1);
});
