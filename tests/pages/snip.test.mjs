// The snip overlay page in headless Chromium with the fake page API: taking
// the frozen picture, the selection and its size rules, the crop at the
// picture's full resolution, Escape and the cancel wipe, and the coach.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startPages, until, WEB } from './lib/browser.mjs';
import { decodeDataUrl } from '../lib/png.mjs';

let h;
before(async () => { h = await startPages(); });
after(async () => { await h?.stop(); });

const invoked = (calls, name) => calls.filter((c) => c.kind === 'invoke' && c.name === name).map((c) => c.args);

// A snip page of the viewport's size whose take_snip_frame answers a picture
// of natW x natH where pixel (x, y) is (x % 256, y % 256, 77).
async function openSnip({ viewport = { width: 400, height: 300 }, nat = viewport, answers = {} } = {}) {
  const p = await h.open('snip.html', { label: 'snip', viewport, answers });
  await until(p.page, () => document.readyState === 'complete');
  if (nat) {
    await p.page.evaluate(([w, hh]) => {
      const c = document.createElement('canvas');
      c.width = w;
      c.height = hh;
      const g = c.getContext('2d');
      const img = g.createImageData(w, hh);
      for (let y = 0; y < hh; y += 1) {
        for (let x = 0; x < w; x += 1) {
          const i = (y * w + x) * 4;
          img.data[i] = x % 256;
          img.data[i + 1] = y % 256;
          img.data[i + 2] = 77;
          img.data[i + 3] = 255;
        }
      }
      g.putImageData(img, 0, 0);
      if (!('invoke:take_snip_frame' in window.__qvxFake.answers)) window.__qvxFake.answers['invoke:take_snip_frame'] = c.toDataURL('image/png');
    }, [nat.width, nat.height]);
  }
  p.go = async () => {
    await p.push('qvx:snip-go', {});
    await until(p.page, () => window.__qvxFake.calls.some((c) => c.name === 'take_snip_frame'));
  };
  p.look = () => p.page.evaluate(() => ({
    src: document.getElementById('frozen').getAttribute('src'),
    sel: !document.getElementById('sel').hidden,
    dims: document.getElementById('dims').textContent,
    dimOff: document.getElementById('dim').classList.contains('is-off'),
    bubble: document.getElementById('bubble').hidden ? null : document.getElementById('bubble').innerHTML,
    hint: !document.getElementById('hint').hidden,
  }));
  p.drag = async (x0, y0, x1, y1) => {
    await p.page.mouse.move(x0, y0);
    await p.page.mouse.down();
    await p.page.mouse.move((x0 + x1) / 2, (y0 + y1) / 2);
    await p.page.mouse.move(x1, y1);
    await p.page.mouse.up();
  };
  return p;
}

test('the page styles itself only through its style block: no style attributes, one style element', () => {
  const html = readFileSync(join(WEB, 'snip.html'), 'utf8');
  assert.equal(/\sstyle\s*=/.test(html), false);
  assert.equal((html.match(/<style[\s>]/g) || []).length, 1);
  assert.equal(/errlog\.js|lockdown\.js/.test(html), false, 'the snip overlay loads no other module');
  const scripts = [...html.matchAll(/<script\b[^>]*src="([^"]+)"/g)].map((m) => m[1]);
  assert.deepEqual(scripts, ['snip.js']);
});

test('snip-go pulls the frame once and shows the aim bubble and the hint', async () => {
  const p = await openSnip();
  let look = await p.look();
  assert.equal(look.src, null);
  assert.equal(look.bubble, null, 'nothing shows before a snip starts');
  assert.equal(look.hint, false);
  await p.go();
  await until(p.page, () => !!document.getElementById('frozen').getAttribute('src'));
  look = await p.look();
  assert.match(look.src, /^data:image\/png;base64,/);
  assert.equal(look.bubble, '<b>Snip your meme.</b> Hold your <b>left mouse button</b> where you want the box to begin…');
  assert.equal(look.hint, true);
  assert.equal(look.sel, false);
  assert.equal(invoked(await p.calls(), 'take_snip_frame').length, 1);
  const hint = await p.page.evaluate(() => document.getElementById('hint').textContent);
  assert.equal(hint, 'Drag to select the picture for your meme · Esc or the capture key again to cancel');
  assert.deepEqual(p.errors, []);
  await p.close();
});

test('a 30 x 20 selection is too small; 30 x 30 is cropped and delivered, then the page closes', async () => {
  const p = await openSnip();
  await p.go();
  await until(p.page, () => !!document.getElementById('frozen').getAttribute('src'));
  await p.page.mouse.move(50, 60);
  await p.page.mouse.down();
  await p.page.mouse.move(70, 70);
  let look = await p.look();
  assert.equal(look.sel, true);
  assert.equal(look.dimOff, true, 'the box shadow dims while dragging');
  assert.equal(look.dims, '20 × 10');
  assert.match(look.bubble, /^…now drag to the opposite corner/);
  await p.page.mouse.move(80, 80);
  await p.page.mouse.up();
  look = await p.look();
  assert.equal(look.sel, false);
  assert.equal(look.dimOff, false);
  assert.equal(look.bubble, 'A little bigger — drag a box around the picture you want.');
  assert.deepEqual(invoked(await p.calls(), 'deliver_meme_image'), []);
  // Right to left works the same: the rectangle is spanned either way.
  await p.drag(130, 140, 100, 110);
  await until(p.page, () => window.__qvxFake.calls.some((c) => c.name === 'end_meme_snip'));
  const [d] = invoked(await p.calls(), 'deliver_meme_image');
  assert.equal(d.w, 30);
  assert.equal(d.h, 30);
  const img = decodeDataUrl(d.data);
  assert.equal(img.width, 30);
  assert.equal(img.height, 30);
  assert.deepEqual([...img.rgba.slice(0, 3)], [100, 110, 77], 'the crop starts at the selection\'s corner');
  await p.close();
});

test('at 150 % a 100 x 100 CSS selection gives a 150 x 150 crop of the full-size picture', async () => {
  const p = await openSnip({ viewport: { width: 400, height: 300 }, nat: { width: 600, height: 450 } });
  await p.go();
  await until(p.page, () => !!document.getElementById('frozen').getAttribute('src'));
  await p.drag(40, 20, 140, 120);
  await until(p.page, () => window.__qvxFake.calls.some((c) => c.name === 'deliver_meme_image'));
  const [d] = invoked(await p.calls(), 'deliver_meme_image');
  assert.equal(d.w, 150);
  assert.equal(d.h, 150);
  const img = decodeDataUrl(d.data);
  assert.equal(img.width, 150);
  assert.deepEqual([...img.rgba.slice(0, 3)], [60, 30, 77]);
  const last = ((149 * 150) + 149) * 4;
  assert.deepEqual([...img.rgba.slice(last, last + 3)], [209, 179, 77]);
  await p.close();
});

test('Escape closes; snip-cancel wipes the picture, the bubble and the hint', async () => {
  const p = await openSnip();
  await p.go();
  await until(p.page, () => !!document.getElementById('frozen').getAttribute('src'));
  await p.page.keyboard.press('Escape');
  await until(p.page, () => window.__qvxFake.calls.some((c) => c.name === 'end_meme_snip'));
  await p.push('qvx:snip-cancel', {});
  const look = await p.look();
  assert.equal(look.src, null);
  assert.equal(look.bubble, null);
  assert.equal(look.hint, false);
  const coach = await p.page.evaluate(async () => {
    const m = await import('/snip.js');
    return { h: m.state.coach.h, w: innerWidth, hh: innerHeight };
  });
  assert.deepEqual(coach.h, { x: coach.w * 0.8, y: coach.hh * 0.28 });
  await p.close();
});

test('a frame that cannot be taken closes the overlay; a null frame leaves the picture empty', async () => {
  const p = await openSnip({ nat: null, answers: { 'invoke:take_snip_frame': { error: 'snip state unreadable' } } });
  await p.go();
  await until(p.page, () => window.__qvxFake.calls.some((c) => c.name === 'end_meme_snip'));
  await p.close();
  const q = await openSnip({ nat: null, answers: { 'invoke:take_snip_frame': null } });
  await q.go();
  await q.page.waitForTimeout(100);
  assert.equal((await q.look()).src, null);
  assert.deepEqual(invoked(await q.calls(), 'end_meme_snip'), []);
  // A finished selection without a picture closes without delivering.
  await q.drag(10, 10, 100, 100);
  await until(q.page, () => window.__qvxFake.calls.some((c) => c.name === 'end_meme_snip'));
  assert.deepEqual(invoked(await q.calls(), 'deliver_meme_image'), []);
  await q.close();
});

test('a refused hand-over is logged and the overlay still closes', async () => {
  const p = await openSnip({ answers: { 'invoke:deliver_meme_image': { error: 'that was not an image' } } });
  await p.go();
  await until(p.page, () => !!document.getElementById('frozen').getAttribute('src'));
  await p.drag(10, 10, 60, 60);
  await until(p.page, () => window.__qvxFake.calls.some((c) => c.name === 'end_meme_snip'));
  assert.ok(p.errors.some((e) => e.includes('[snip] deliver_meme_image failed:') && e.includes('that was not an image')), p.errors.join('\n'));
  await p.close();
});

test('the coach: pushed from the mouse, pulled home, damped and kept inside; the bubble changes sides', async () => {
  const p = await openSnip({ nat: null });
  const got = await p.page.evaluate(async () => {
    const m = await import('/snip.js');
    const far = m.stepCoach({ p: { x: 500, y: 300 }, v: { x: 0, y: 0 }, h: { x: 600, y: 300 } }, { x: 0, y: 0 }, 1000, 800);
    const near = m.stepCoach({ p: { x: 500, y: 300 }, v: { x: 0, y: 0 }, h: { x: 500, y: 300 } }, { x: 405, y: 300 }, 1000, 800);
    const same = m.stepCoach({ p: { x: 500, y: 300 }, v: { x: 0, y: 0 }, h: { x: 500, y: 300 } }, { x: 500, y: 300 }, 1000, 800);
    const edge = m.stepCoach({ p: { x: 10, y: 790 }, v: { x: 0, y: 0 }, h: { x: 10, y: 790 } }, { x: 900, y: 0 }, 1000, 800);
    return {
      far: far.p, near: near.p, same: same.p, edge: edge.p,
      right: m.bubblePlace({ x: 100, y: 20 }, 1000, 800, 60), left: m.bubblePlace({ x: 800, y: 790 }, 1000, 800, 60),
      home: m.wanderHome(1000, 800, () => 0.5),
    };
  });
  // Pulled toward its home by 0.006 of the gap, damped by 0.86: 100 * 0.006 * 0.86.
  assert.ok(Math.abs(got.far.x - (500 + 100 * 0.006 * 0.86)) < 1e-9);
  // 95 px from the mouse: f = 0.9 * (1 - 95 / 190) = 0.45, pushed 0.45 * 6 * 0.86 away.
  assert.ok(Math.abs(got.near.x - (500 + 0.45 * 6 * 0.86)) < 1e-9);
  assert.equal(got.same.y, 300);
  assert.deepEqual(got.edge, { x: 60, y: 710 });
  assert.deepEqual(got.right, { left: 156, top: 10 });
  assert.deepEqual(got.left, { right: 256, top: 730 });
  assert.deepEqual(got.home, { x: 500, y: 260 });
  await p.close();
});

test('the coach wanders only while the overlay is seen', async () => {
  const p = await h.open('snip.html', { label: 'snip', viewport: { width: 400, height: 300 }, clock: true });
  await until(p.page, () => document.readyState === 'complete');
  // Moves the page's clock by ms, seen or hidden first, and tells whether a
  // new home was drawn meanwhile and where the coach's home is.
  const homeAfter = async (ms, hidden) => {
    const was = await p.page.evaluate(async (hidden) => {
      const m = await import('/snip.js');
      if (hidden !== null) {
        Object.defineProperty(document, 'hidden', { configurable: true, get: () => hidden });
        document.dispatchEvent(new Event('visibilitychange'));
      }
      window.__draws = 0;
      window.__random ??= Math.random;
      Math.random = () => { window.__draws += 1; return 0.25; };
      return { ...m.state.coach.h };
    }, hidden);
    await p.page.clock.runFor(ms);
    return p.page.evaluate(async (was) => {
      const m = await import('/snip.js');
      Math.random = window.__random;
      return { was, now: { ...m.state.coach.h }, draws: window.__draws };
    }, was);
  };
  const seen = await homeAfter(4200, null);
  assert.equal(seen.draws, 2, 'one new home a wander period');
  assert.notDeepEqual(seen.now, seen.was);
  const hidden = await homeAfter(5 * 4200, true);
  assert.equal(hidden.draws, 0, 'no wander while hidden');
  assert.deepEqual(hidden.now, hidden.was);
  const back = await homeAfter(4200, false);
  assert.equal(back.draws, 2, 'seen again, it wanders again');
  await p.close();
});
