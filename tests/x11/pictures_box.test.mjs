// What a person sees: after every change of state, each see-through window
// shows exactly what the same state looks like painted fresh in a newly
// created window (a new start of the program, the state set while the
// window was hidden), within a small tolerance for text antialiasing, and
// with the twinkling rune bands masked (tests/lib/picture-states.mjs). Every
// picture is kept under artifacts/ and listed with what it shows in
// pictures_box.txt. This file: the box
// and the flyout.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { windows } from '../lib/desktop.mjs';
import { CHAT_START } from '../server/routes-read.mjs';
import { settledShot, windowOf } from '../lib/pictures.mjs';
import { BOX, FLYOUT, boxMask, freshPanel, list, looksFresh, same, server, session, pictureDesktop, usePictureServer } from '../lib/picture-states.mjs';

usePictureServer('pictures_box');

test('the box locked then unlocked, after an error then a success; the flyout after a second read with fewer rows; as fresh', { timeout: 900000 }, async () => {
  const desk = await pictureDesktop();
  try {
    const fresh = {};
    fresh.box = await freshPanel(desk, 'box', 'the box, unlocked, at rest', async (s) => { await s.run('box', 'idle'); await s.run('box', 'unlocked'); await s.run('panel', 'showBox'); }, BOX, (w) => boxMask(w, false));
    fresh.boxLocked = await freshPanel(desk, 'box-locked', 'the box locked', async (s) => { await s.run('box', 'idle'); await s.run('box', 'lock'); await s.run('panel', 'showBox'); }, BOX, (w) => boxMask(w, true));

    server.read.reset();
    const s = await session(desk);
    let seen, flyoutShot;
    try {
      await s.run('panel', 'signIn');
      // The box: locked, then unlocked; a read that fails, then one that works.
      await s.run('panel', 'listen');
      await s.run('box', 'unlocked');
      await s.run('panel', 'showBox');
      await s.run('box', 'idle');
      const b = await windowOf(desk, windows, BOX);
      const lookBox = async (name, want, locked = false) => {
        if (want) return looksFresh(desk, b.id, `pictures-${name}`, fresh[want], boxMask(b, locked), name);
        list(await settledShot(desk, b.id, `pictures-${name}`, { mask: boxMask(b, locked) }), `${name}: looked at, not compared`);
      };
      await lookBox('box-shown', 'box');
      await s.run('box', 'lock'); await lookBox('box-locked', 'boxLocked', true);
      await s.run('box', 'unlock'); await lookBox('box-unlocked', 'box');
      server.read.shape = 'okfalse';
      const failed = await s.run('box', 'read');
      assert.match(failed.out || '', /No reads left/);
      await lookBox('box-error', null);
      server.read.shape = 'current';
      await s.run('box', 'read');
      const idle = await s.run('box', 'idle');
      assert.equal(idle.out, null, 'the result panel no longer shows the old error');
      await lookBox('box-after-success', 'box');

      // The flyout: a second read with fewer new rows than the first.
      server.read.chat = [...CHAT_START, { lang: 'fr', src: 'à plus tard', out: 'see you later' }];
      await s.run('box', 'read');
      seen = await s.run('panel', 'translations');
      assert.equal(seen.length, 2);
      assert.deepEqual((await s.run('flyout', 'rows')).length, 3);
      const f = await windowOf(desk, windows, FLYOUT);
      flyoutShot = await settledShot(desk, f.id, 'pictures-flyout-second-read');
    } finally { await s.stop(); }

    const freshFlyout = await freshPanel(desk, 'flyout', 'the flyout fed both reads while hidden', async (f) => {
      await f.run('panel', 'feedFlyout', seen);
      await f.run('panel', 'showFlyout');
    }, FLYOUT, () => []);
    same(flyoutShot, freshFlyout, [], 'the flyout after a second read');
  } finally { await desk.stop(); }
});

