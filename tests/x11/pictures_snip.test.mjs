// The snip overlay's coach as a person sees it: the dragon with its blue glow
// (a 14 px drop shadow in rgba(120, 180, 255, .55)), at rest and at the top of
// its bob, over a dark and a light ground, matches the same dragon made to
// glow by the page engine's own drop-shadow filter in the same window. The
// same holds once the overlay was hidden and shown again. The glow is really
// there: the dragon without it differs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startApp, standInEnv, windows } from '../lib/desktop.mjs';
import { difference, pageDriver, settledShot, windowOf } from '../lib/pictures.mjs';
import { list, pictureDesktop, server, steps, usePictureServer } from '../lib/picture-states.mjs';

usePictureServer('pictures_snip');

const SNIP = 'Tessivane\u2122 \u2014 capture';
const CELL = 160;  // a coach's 96 px box with its glow, 32 px to spare on each side
// Cells of the picture: the coach in every pose, and the reference beside it.
const POSES = [
  { name: 'dark, at rest', ground: 0, delay: '0s' },
  { name: 'dark, bob at its top', ground: 0, delay: '-1.7s' },
  { name: 'light, at rest', ground: 1, delay: '0s' },
  { name: 'light, bob at its top', ground: 1, delay: '-1.7s' },
];
const coachCell = (i) => ({ x: CELL * 2 * (i % 2), y: 300 * POSES[i].ground + 20 });
const referenceCell = (i) => ({ ...coachCell(i), x: coachCell(i).x + CELL });
const PLAIN = { x: 640, y: 20 };  // the drawing without a glow, dark ground

const STEPS = `{
  setUp: async () => {
    const look = new CSSStyleSheet();
    // The picture's two grounds; the dim layer and the wandering coach stay out of it.
    look.replaceSync('html { background: linear-gradient(#1c2a38 50%, #c8d0c0 50%) !important; }' +
      '#dim { display: none !important; } #dragon:not(.posed) { display: none !important; }');
    document.adoptedStyleSheets = [...document.adoptedStyleSheets, look];
    const at = (el, cell) => { el.style.setProperty('left', (cell.x + 32) + 'px', 'important'); el.style.setProperty('top', (cell.y + 32) + 'px', 'important'); };
    const pose = (img, delay) => { img.style.setProperty('animation-play-state', 'paused', 'important'); img.style.setProperty('animation-delay', delay, 'important'); };
    const coach = $('#dragon');
    const place = (cell, delay) => {
      const c = coach.cloneNode(true);
      c.classList.add('posed');
      at(c, cell);
      pose(c.querySelector('img'), delay);
      document.body.appendChild(c);
      return c;
    };
    const poses = ${JSON.stringify(POSES.map((p, i) => ({ delay: p.delay, coach: coachCell(i), reference: referenceCell(i) })))};
    // The bare drawing in its box, glowing by a filter as the look describes it, or not at all.
    const drawn = (cell, delay, filter) => {
      const r = document.createElement('div');
      r.style.cssText = 'position: fixed; width: 96px; height: 96px; filter: ' + filter;
      at(r, cell);
      const img = document.createElement('img');
      img.src = 'assets/dragon.png';
      img.style.cssText = 'width: 100%; height: 100%; object-fit: contain; animation: bob 3.4s ease-in-out infinite';
      pose(img, delay);
      r.appendChild(img);
      document.body.appendChild(r);
    };
    for (const p of poses) {
      place(p.coach, p.delay);
      drawn(p.reference, p.delay, 'drop-shadow(0 0 14px rgba(120, 180, 255, .55))');
    }
    drawn(${JSON.stringify(PLAIN)}, '0s', 'none');
    await Promise.all([...document.images].map((i) => i.decode().catch(() => {})));
  },
  show: async () => { await api.window.show(); await until(() => api.window.isVisible()); await frames(); },
  hide: async () => { await api.window.hide(); await until(async () => !(await api.window.isVisible())); },
}`;

const crop = (p, { x, y }) => {
  const rgba = new Uint8Array(CELL * CELL * 4);
  for (let row = 0; row < CELL; row++) rgba.set(p.rgba.subarray(((y + row) * p.width + x) * 4, ((y + row) * p.width + x + CELL) * 4), row * CELL * 4);
  return { width: CELL, height: CELL, rgba };
};
// A shade of antialiasing on the drawing's edges is allowed, as in the other
// pictures; a missing or misplaced glow changes hundreds of pixels.
const TOLERANCE = 24;
const ALLOWED = 12;

function coachesMatch(shot, when) {
  POSES.forEach((p, i) => {
    const d = difference(crop(shot, coachCell(i)), crop(shot, referenceCell(i)), { tolerance: TOLERANCE });
    list(shot, `${when}: the coach ${p.name}; ${d.bad} pixels differ from the filter-drawn glow beside it (${ALLOWED} allowed)`);
    assert.ok(d.bad <= ALLOWED, `${when}, coach ${p.name}: ${d.bad} pixels differ from the filter-drawn glow (${shot.file}) ${JSON.stringify(d.first)}`);
  });
}

test('the snip coach glows as the filter would draw it, shown and shown again', { timeout: 600000 }, async () => {
  const desk = await pictureDesktop();
  const app = startApp(desk, { env: standInEnv(server), evalIn: { label: 'snip', script: pageDriver('snip', STEPS) } });
  try {
    await steps.run('snip', 'setUp');
    await steps.run('snip', 'show');
    const w = await windowOf(desk, windows, SNIP);
    const first = await settledShot(desk, w.id, 'pictures-snip-coach');
    coachesMatch(first, 'first shown');
    const plain = difference(crop(first, coachCell(0)), crop(first, PLAIN), { tolerance: TOLERANCE });
    list(first, `the coach without its glow: ${plain.bad} pixels differ from the glowing one`);
    assert.ok(plain.bad > 20 * ALLOWED, `the glow does not show: only ${plain.bad} pixels differ without it (${first.file})`);

    await steps.run('snip', 'hide');
    await steps.run('snip', 'show');
    const again = await settledShot(desk, (await windowOf(desk, windows, SNIP)).id, 'pictures-snip-coach-again');
    coachesMatch(again, 'shown again');
  } finally {
    steps.forget('snip');
    await app.stop();
    await desk.stop();
  }
});
