// Unlocking all frames while the watcher runs: every unlock leaves the box
// taking clicks over its whole face, however the unlock falls against the
// watcher's passes (a pass that judged the cursor on the old lock must not
// make the frame click-through again after the unlock).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startDesktop, startApp, windows, waitFor, pressCatcher } from '../lib/desktop.mjs';

const ROUNDS = 200;
const BOX = 'Tessivane\u2122 \u2014 box';
let desk, app;

// Runs in the box page: locks and unlocks every frame through the panel's
// lock-all command, the unlock at a random point of a watcher pass, and then
// waits for a click on the hole before the next round.
const PROBE = `
  await __QVX__.window.show();
  await __QVX__.window.setPosition(300, 300, true);
  if (document.readyState !== 'complete') await new Promise((r) => addEventListener('load', r, { once: true }));
  const probe = (msg) => log('probe ' + msg, 'warn');
  const lockedHere = () => document.body.classList.contains('is-locked');
  const listed = async () => (await __QVX__.invoke('locked_windows')).includes('box');
  const settle = async (want) => {
    for (let i = 0; i < 200; i++) {
      if (lockedHere() === want && (await listed()) === want) return;
      await sleep(10);
    }
    throw new Error('the lock never became ' + want);
  };
  let clicked = null;
  document.addEventListener('pointerdown', () => { if (clicked) clicked(); }, true);
  (async () => {
    try {
      if (lockedHere()) { await __QVX__.invoke('toggle_all_locks'); await settle(false); }
      for (let i = 0; i < ${ROUNDS}; i++) {
        if ((await __QVX__.invoke('toggle_all_locks')) !== true) throw new Error('the toggle did not lock');
        await settle(true);
        await sleep(Math.random() * 120);
        if ((await __QVX__.invoke('toggle_all_locks')) !== false) throw new Error('the toggle did not unlock');
        await settle(false);
        // Two passes: whatever a pass had on its way has landed.
        await sleep(150);
        const got = new Promise((r) => { clicked = r; });
        probe('ready ' + i);
        await got;
        clicked = null;
        probe('clicked ' + i);
      }
    } catch (e) { probe('failed ' + e.message); }
  })();
  return { ok: true };
`;

const lines = () => app.stderr.split('\n');
const said = (text) => lines().some((l) => l.endsWith('warn: probe ' + text));

before(async () => {
  desk = await startDesktop({ wm: true });
  app = startApp(desk, { evalIn: { label: 'box', script: PROBE } });
  const r = await app.result();
  assert.equal(r.ok, true, JSON.stringify(r));
  await waitFor(() => windows(desk, { visibleOnly: true }).find((w) => w.title === BOX)?.x === 300, 10000);
});

after(async () => {
  await app?.stop();
  await desk?.stop();
});

test('after every unlock through the lock-all command the box takes clicks', { timeout: 880000 }, async () => {
  const hole = [300 + 200, 300 + 150];  // in the box's hole, over no control
  // A window under the box that reports presses: a click let through lands
  // there. Either it or the box hears each click, however slowly a busy
  // machine delivers it.
  const { presses: through } = await pressCatcher(desk, '600x400+250+250');
  for (let i = 0; i < ROUNDS; i++) {
    await waitFor(() => said('ready ' + i) || lines().find((l) => l.includes('warn: probe failed')), 20000, 5);
    assert.ok(!lines().some((l) => l.includes('warn: probe failed')), lines().find((l) => l.includes('probe failed')));
    desk.x('xdotool', ['mousemove', '--sync', String(hole[0]), String(hole[1]), 'click', '1']);
    const heard = await waitFor(() => (said('clicked ' + i) ? 'box' : through() > 0 ? 'through' : null), 20000, 5)
      .catch(() => 'nowhere');
    assert.equal(heard, 'box', `round ${i}: the unlocked box's click went ${heard}`);
    // Off the box again, so the next pass judges a cursor outside it.
    desk.x('xdotool', ['mousemove', '--sync', '5', '5']);
  }
});
