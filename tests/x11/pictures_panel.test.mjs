// What a person sees: after every change of state, each see-through window
// shows exactly what the same state looks like painted fresh in a newly
// created window (a new start of the program, the state set while the
// window was hidden), within a small tolerance for text antialiasing, and
// with the twinkling rune bands masked (tests/lib/picture-states.mjs). Every
// picture is kept under artifacts/ and listed with what it shows in
// pictures_panel.txt. This file: the
// settings panel's tabs and its map.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { windows } from '../lib/desktop.mjs';
import { windowOf } from '../lib/pictures.mjs';
import { MAIN, TABS, freshPanel, looksFresh, mainMask, session, pictureDesktop, usePictureServer } from '../lib/picture-states.mjs';

usePictureServer('pictures_panel');

test('the panel: every tab switched from every other, the map opened and closed, as fresh', { timeout: 900000 }, async () => {
  const desk = await pictureDesktop();
  try {
    const fresh = {};
    for (const t of TABS) fresh[t] = await freshPanel(desk, `tab-${t}`, `the panel's ${t} tab`, async (s) => { await s.run('panel', 'tab', t); await s.run('panel', 'show'); });
    fresh.map = await freshPanel(desk, 'panel-map', 'the panel with the map open over Home', async (s) => { await s.run('panel', 'mapOpen'); await s.run('panel', 'show'); });

    const s = await session(desk);
    try {
      await s.run('panel', 'signIn');
      await s.run('panel', 'show');
      const w = await windowOf(desk, windows, MAIN);
      const look = (name, want) => looksFresh(desk, w.id, `pictures-panel-${name}`, fresh[want], mainMask(w), `the panel, ${name.replace(/-/g, ' ')}`);
      // Every ordered pair of tabs once: a walk through all twenty switches.
      const left = Object.fromEntries(TABS.map((t) => [t, TABS.filter((u) => u !== t)]));
      const stack = ['home'], walk = [];
      while (stack.length) {
        const at = stack[stack.length - 1];
        if (left[at].length) stack.push(left[at].shift());
        else walk.unshift(stack.pop());
      }
      assert.equal(new Set(walk.slice(1).map((t, i) => `${walk[i]}>${t}`)).size, 20);
      for (let i = 1; i < walk.length; i++) {
        await s.run('panel', 'tab', walk[i]);
        await look(`${walk[i - 1]}-to-${walk[i]}`, walk[i]);
      }
      await s.run('panel', 'tab', 'home');
      await s.run('panel', 'mapOpen'); await look('map-open', 'map');
      await s.run('panel', 'mapClose'); await look('map-closed', 'home');

    } finally { await s.stop(); }
  } finally { await desk.stop(); }
});
