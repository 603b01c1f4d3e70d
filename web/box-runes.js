// The locked box's frame: while the body has the class `is-locked`, the
// border turns transparent (box.css) and twinkling glyphs stand on its
// centre line instead, so the player still sees where the box reads.
//
// The layer is clipped to everything outside the frame's interior: nothing
// but the result panel may lie over the hole, or the glyphs would be in the
// photograph (and, twinkling, make every automatic read look changed).
//
// The twinkle is slow, so it runs at the rest rate of rune-glyphs.js, only
// while the lock holds and the window is seen, and writes an opacity only
// when its two-decimal value changed.

import { setGlyph, pace, opacityText } from './rune-glyphs.js';

export const STEP = 22;
export const BRAILLE = '⠞⠑⠎⠎⠊⠧⠁⠝⠑⠞⠑⠇⠍⠿⠷⠮⠾⠻';
export const RUNES = 'ᚠᚢᚦᚨᚱᚲᚷᚹᚺᚾᛁᛃᛇᛈᛉᛋᛏᛒᛖᛗ';
const BRAILLE_SHARE = 0.34;

// Homes on the centre line of the stroke, given the frame's rectangle and
// its border widths (there is no top border: the top home line is the
// frame's top edge).
export function runeHomes(rect, borders) {
  const left = rect.left + borders.left / 2;
  const right = rect.right - borders.right / 2;
  const bottom = rect.bottom - borders.bottom / 2;
  const top = rect.top;
  const homes = [];
  for (let x = left; x <= right; x += STEP) homes.push({ x, y: top }, { x, y: bottom });
  for (let y = top + STEP; y < bottom; y += STEP) homes.push({ x: left, y }, { x: right, y });
  return homes;
}

const pick = (pool, rnd) => {
  const chars = [...pool];
  return chars[Math.min(chars.length - 1, Math.floor(rnd() * chars.length))];
};

export function glyphFor(rnd = Math.random) {
  const ch = rnd() < BRAILLE_SHARE ? pick(BRAILLE, rnd) : pick(RUNES, rnd);
  return { ch, size: 9 + rnd() * 4, phase: rnd() * 6.28, speed: 0.6 + rnd() * 1.6 };
}

export const opacityAt = (t, g) => 0.06 + 0.94 * (0.5 + 0.5 * Math.sin((t / 620) * g.speed + g.phase));

// The clip that keeps the layer off the interior: the window less the hole,
// as one even-odd polygon.
export function clipOutside(inner, width, height) {
  const o = `0 0, ${width}px 0, ${width}px ${height}px, 0 ${height}px, 0 0`;
  const i = `${inner.left}px ${inner.top}px, ${inner.left}px ${inner.bottom}px, ${inner.right}px ${inner.bottom}px, ${inner.right}px ${inner.top}px, ${inner.left}px ${inner.top}px`;
  return `polygon(evenodd, ${o}, ${i})`;
}

function mount() {
  const doc = globalThis.document;
  const layer = doc.querySelector('.runes');
  const frame = doc.querySelector('.box');
  const bar = doc.querySelector('.box-bar');
  if (!layer || !frame) return;
  let glyphs = [];
  let pacer = null;

  const stop = () => {
    if (pacer) pacer.stop();
    pacer = null;
  };
  const tick = (t) => {
    for (const g of glyphs) {
      const o = opacityText(opacityAt(t, g));
      if (g.shown === o) continue;
      g.shown = o;
      g.el.style.opacity = o;
    }
  };
  const build = () => {
    layer.replaceChildren();
    const r = frame.getBoundingClientRect();
    const cs = getComputedStyle(frame);
    const borders = { left: parseFloat(cs.borderLeftWidth) || 0, right: parseFloat(cs.borderRightWidth) || 0, bottom: parseFloat(cs.borderBottomWidth) || 0 };
    const barH = bar ? bar.getBoundingClientRect().height : 0;
    const inner = { left: r.left + borders.left, right: r.right - borders.right, top: r.top + barH, bottom: r.bottom - borders.bottom };
    layer.style.clipPath = clipOutside(inner, innerWidth, innerHeight);
    glyphs = runeHomes(r, borders).map((home) => {
      const g = glyphFor();
      const el = setGlyph(doc, doc.createElement('span'), g.ch, g.size, { glow: true });
      el.style.left = `${home.x}px`;
      el.style.top = `${home.y}px`;
      layer.appendChild(el);
      return { ...g, el, shown: '' };
    });
  };
  const locked = () => doc.body.classList.contains('is-locked');
  const sync = () => {
    if (locked()) {
      build();
      layer.classList.add('is-on');
      if (!pacer) pacer = pace(tick, () => false);
    } else if (layer.classList.contains('is-on')) {
      // Fade out first, then stop and let the glyphs go.
      layer.classList.remove('is-on');
      setTimeout(() => {
        if (locked()) return;
        stop();
        glyphs = [];
        layer.replaceChildren();
      }, 300);
    }
  };
  new MutationObserver(sync).observe(doc.body, { attributes: true, attributeFilter: ['class'] });
  const rebuild = () => { if (locked()) build(); };
  addEventListener('resize', rebuild);
  if (typeof ResizeObserver === 'function') new ResizeObserver(rebuild).observe(frame);
  sync();
}

if (typeof document !== 'undefined') {
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', mount, { once: true });
  else mount();
}
