// What a person sees: after every change of state, each see-through window
// shows exactly what the same state looks like painted fresh in a newly
// created window (a new start of the program, the state set while the
// window was hidden), within a small tolerance for text antialiasing, and
// with the twinkling rune bands masked (tests/lib/picture-states.mjs). Every
// picture is kept under artifacts/ and listed with what it shows in
// pictures.txt. This file: the first-run wizard, and no pane of the panel
// scrolling sideways; pictures_panel has the panel's tabs and map,
// pictures_box the box and the flyout (each its own test run, so each keeps
// inside its time limit on a loaded machine).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { windows } from '../lib/desktop.mjs';
import { settledShot, windowOf } from '../lib/pictures.mjs';
import { MAIN, TABS, list, looksFresh, mainMask, session, pictureDesktop, usePictureServer } from '../lib/picture-states.mjs';

usePictureServer('pictures');

test('the wizard: every step forward and back, as fresh', { timeout: 600000 }, async () => {
  const desk = await pictureDesktop();
  try {
    // Fresh pictures: the wizard hidden, brought to the state, shown again.
    const fresh = {};
    const states = { 0: [], '1': ['next'], '1-agreed': ['next', 'agree'], 2: ['next', 'agree', 'next'], 3: ['next', 'agree', 'next', 'next'],
      '3-map': ['next', 'agree', 'next', 'next', 'mapOpen'] };
    for (const [name, path] of Object.entries(states)) {
      const s = await session(desk, { wizard: true });
      try {
        await s.run('wizard', 'ready');
        await s.run('wizard', 'hide');
        for (const p of path) await s.run('wizard', p);
        await s.run('wizard', 'show');
        const w = await windowOf(desk, windows, MAIN);
        fresh[name] = await settledShot(desk, w.id, `pictures-fresh-wizard-${name}`, { mask: mainMask(w) });
        list(fresh[name], `fresh: the wizard after ${['start', ...path].join(', ')}, set hidden in a new start`);
      } finally { await s.stop(); }
    }

    const s = await session(desk, { wizard: true });
    try {
      await s.run('wizard', 'ready');
      const w = await windowOf(desk, windows, MAIN);
      const look = (name, want) => looksFresh(desk, w.id, `pictures-wizard-${name}`, fresh[want], mainMask(w), `the wizard, ${name.replace(/-/g, ' ')}`);
      await look('0', '0');
      await s.run('wizard', 'next'); await look('forward-1', '1');
      await s.run('wizard', 'agree'); await look('agreed-1', '1-agreed');
      await s.run('wizard', 'next'); await look('forward-2', '2');
      await s.run('wizard', 'next'); await look('forward-3', '3');
      await s.run('wizard', 'mapOpen'); await look('map-open', '3-map');
      await s.run('wizard', 'mapClose'); await look('map-closed', '3');
      await s.run('wizard', 'back'); await look('back-2', '2');
      await s.run('wizard', 'back'); await look('back-1', '1-agreed');
      await s.run('wizard', 'back'); await look('back-0', '0');
    } finally { await s.stop(); }
  } finally { await desk.stop(); }
});

// At the panel's 460 px no pane scrolls sideways.
test('the panel: no pane scrolls sideways', { timeout: 300000 }, async () => {
  const desk = await pictureDesktop();
  const s = await session(desk);
  try {
    await s.run('panel', 'signIn');
    await s.run('panel', 'show');
    const wide = {};
    for (const t of TABS) {
      const pane = await s.run('panel', 'tab', t);
      if (pane.sideways) wide[t] = pane;
    }
    assert.deepEqual(wide, {});
  } finally { await s.stop(); await desk.stop(); }
});
