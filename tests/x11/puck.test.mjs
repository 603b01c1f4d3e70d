// The puck in the real program under Xvfb + openbox with the stand-in
// server: it sits at its home place, its page loads without an error, the
// status probe finds the server up, and clicks made with the X test
// extension do what the puck promises: asleep, a click opens the settings
// window; signed in, the first click shows the box without reading, the next
// one reads it (the stand-in receives the read with the token); a right click
// hides the settings window and the next one brings it back; a press that
// moves drags the puck, and its release reads nothing.
import { test, before, after } from 'node:test';
import { execFile } from 'node:child_process';
import assert from 'node:assert/strict';
import { startDesktop, startApp, windows, waitFor, sleep, standInEnv } from '../lib/desktop.mjs';
import { startServer } from '../server/server.mjs';


const TOKEN = 'tok-puck-1';
const BOX = 'Tessivane\u2122 \u2014 box';

// In the puck's page: what it shows at load and after the first probe; then,
// once the test's click has brought the settings window up, a sign-in record
// is stored and announced as the sign-in client would.
const IN_PUCK = `
  const el = $('#puck');
  const puck = await import(new URL('puck.js', location.href).href);
  const atLoad = { cls: el.className, tip: el.title };
  await until(() => puck.state.link !== null);
  const probed = { link: puck.state.link, cls: el.className, tip: el.title };
  await until(() => __QVX__.windows.get('main').isVisible());
  const pulsesAsleep = puck.state.pulses;
  localStorage.setItem('qvx.activation.v5', JSON.stringify({ token: ${JSON.stringify(TOKEN)}, storedAt: Date.now() }));
  await __QVX__.emit('qvx:wake', {});
  await until(() => !el.classList.contains('is-asleep'));
  return { atLoad, probed, pulsesAsleep, awake: { cls: el.className, tip: el.title } };
`;

// A first run stores a finished setup, so the settings window stays hidden
// at the next start instead of opening as the first-run wizard.

let desk, server, app;

before(async () => {
  server = await startServer();
  server.account.grant(TOKEN, 'ana');
  desk = await startDesktop({ wm: true });
  server.reset();
  server.account.grant(TOKEN, 'ana');
  app = startApp(desk, { evalIn: { label: 'puck', script: IN_PUCK }, env: standInEnv(server) });
});

after(async () => {
  await app?.stop();
  await desk?.stop();
  await server?.stop();
});

// The settings window (or the first-run wizard, a different size): every frame titled like the puck but not its size.
// Cheap looks at the desktop: the stand-in server runs in this process, and
// every X tool run here blocks it while it runs, so polls stay small.
const shownNamed = (re) => desk.tryX('xdotool', ['search', '--onlyvisible', '--name', re]).split('\n').filter(Boolean).length;
// The settings window is titled like the puck: both up means two.
const mainShown = () => shownNamed('^Tessivane\u2122$') >= 2;
const boxShown = () => shownNamed(`^${BOX}$`) >= 1;
const poll = (pred) => waitFor(pred, 20000, 250);
const reads = () => server.received().filter((r) => r.path === '/api/tessivane/read');
// Run without blocking this process (the stand-in must keep answering), and
// without --sync, which can wait for ever when the pointer is already there.
const xdotool = (args) => new Promise((resolve, reject) => {
  execFile('xdotool', args, { env: desk.env }, (err, out) => (err ? reject(err) : resolve(out)));
});
const click = async (at, button = 1) => {
  await xdotool(['mousemove', String(at.x), String(at.y)]);
  await sleep(150);
  await xdotool(['click', String(button)]);
};
const puckLines = () => app.stderr.split('\n').filter((l) => l.startsWith('[webview:puck] '));

// The step a failure happened in, and the program's last words, go with it.
let step = 'start';
const at = (name) => { step = name; };
const explain = (e) => {
  const t0 = server.received()[0]?.at || 0;
  const got = server.received().map((r) => `${r.at - t0} ${r.method} ${r.path}`).join('\n    ');
  e.message += `\n  at step: ${step}\n  the stand-in received:\n    ${got}\n  stderr tail:\n${app.stderr.split('\n').slice(-25).join('\n')}`;
  throw e;
};

test('the puck: home place, a clean page, the probe, and clicks that do what it promises', () => clicks().catch(explain));

async function clicks() {
  at('home place');
  const puck = await waitFor(() => windows(desk, { visibleOnly: true }).find((w) => w.title === 'Tessivane\u2122' && w.x > 0), 20000, 250);
  assert.deepEqual([puck.x, puck.y, puck.width, puck.height], [1810, 920, 124, 124]);
  const centre = { x: puck.x + 62, y: puck.y + 62 };

  at('first probe');
  // The first probe 900 ms after load asks the stand-in, without a token.
  await poll(() => server.received().some((r) => r.path === '/api/tessivane/status'));
  const status = server.received().find((r) => r.path === '/api/tessivane/status');
  assert.equal(status.method, 'GET');
  assert.equal(status.headers.authorization, undefined);

  at('asleep click');
  // Asleep: a click pulses and opens the settings window.
  assert.equal(mainShown(), false);
  await sleep(500);
  await click(centre);
  await poll(mainShown);
  at('the page report');
  const r = await app.result(60000, 'puck');
  assert.equal(r.ok, true, JSON.stringify(r));
  const v = r.value;
  assert.match(v.atLoad.cls, /\bis-asleep\b/);
  assert.equal(v.atLoad.tip, 'Asleep — Right Click Open Menu, drag to move');
  assert.equal(v.probed.link, 'ok');
  assert.doesNotMatch(v.probed.cls, /is-offline|is-noserver|is-updating/);
  assert.equal(v.probed.tip, 'Wake the puck — sign in to Tessivane™');
  assert.ok(v.pulsesAsleep >= 1, 'the asleep click pulsed');
  assert.doesNotMatch(v.awake.cls, /is-asleep/);
  assert.equal(v.awake.tip, 'Left Click read and Translate\nRight Click Open Menu');
  assert.equal(boxShown(), false, 'an asleep click does not show the box');

  at('show the box');
  // Signed in: the first click shows the box and reads nothing.
  await click(centre);
  await poll(boxShown);
  await sleep(1500);
  assert.equal(reads().length, 0, 'the first click only shows the box');

  at('read');
  // The second click reads it, with the stored token.
  await click(centre);
  await poll(() => reads().length > 0);
  assert.equal(reads()[0].headers.authorization, `Bearer ${TOKEN}`);

  at('right clicks');
  // A right click hides the shown settings window; the next brings it back.
  await click(centre, 3);
  await poll(() => !mainShown());
  await click(centre, 3);
  await poll(mainShown);
  // The puck stayed where it was: clicks are not drags.
  const still = windows(desk, { visibleOnly: true }).find((w) => w.title === 'Tessivane\u2122' && w.width === 124);
  assert.deepEqual([still.x, still.y], [1810, 920]);

  at('drag');
  // A press that moves starts the core's drag: the puck follows the pointer
  // and its release reads nothing.
  const readsBefore = reads().length;
  await xdotool(['mousemove', String(centre.x), String(centre.y)]);
  await sleep(150);
  await xdotool(['mousedown', '1']);
  for (let i = 1; i <= 10; i++) { await xdotool(['mousemove', String(centre.x - 12 * i), String(centre.y - 8 * i)]); await sleep(60); }
  await sleep(400);
  await xdotool(['mouseup', '1']);
  // The core moves the window from the cursor where the drag began (after
  // the first move past the slop), so it travels the rest of the way.
  let moved;
  await poll(() => {
    moved = windows(desk, { visibleOnly: true }).find((x) => x.title === 'Tessivane\u2122' && x.width === 124);
    return moved && moved.x < 1810 && moved.y < 920;
  }).catch(() => { throw new Error(`the puck did not move: ${JSON.stringify(moved && [moved.x, moved.y])}`); });
  await sleep(500);
  moved = windows(desk, { visibleOnly: true }).find((x) => x.title === 'Tessivane\u2122' && x.width === 124);
  assert.ok(moved.x >= 1690 && moved.x <= 1810 - 96 && moved.y >= 840 && moved.y <= 920 - 64, JSON.stringify([moved.x, moved.y]));
  await sleep(1500);
  assert.equal(reads().length, readsBefore, 'the release after a drag does not read');

  at('page log');
  // Its page loaded and ran without an error of any kind.
  const bad = puckLines().filter((l) => /^\[webview:puck\] (error|rejection|console): /.test(l));
  assert.deepEqual(bad, []);
}
