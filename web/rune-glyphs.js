// The runes of the glyph pools, drawn as strokes. The webview lays the runic
// block out with no width and no ink whatever font the desktop offers, so
// each rune is a small line drawing in the text colour instead; the character
// stays on the element (data-glyph) for whoever asks which rune it is.

// Strokes in a 8 x 14 box, as SVG path data.
const STROKES = {
  'ᚠ': 'M2 0V14M2 4L7 1M2 8L7 5',
  'ᚢ': 'M1 14V0L7 4V14',
  'ᚦ': 'M2 0V14M2 4L6 7L2 10',
  'ᚨ': 'M2 0V14M2 0L7 3M2 5L7 8',
  'ᚱ': 'M2 0V14M2 0L7 3.5L2 7L7 14',
  'ᚲ': 'M6 2L2 7L6 12',
  'ᚷ': 'M1 2L7 12M7 2L1 12',
  'ᚹ': 'M2 0V14M2 0L6 3.5L2 7',
  'ᚺ': 'M1 0V14M7 0V14M1 4L7 9',
  'ᚾ': 'M4 0V14M1 5L7 9',
  'ᛁ': 'M4 0V14',
  'ᛃ': 'M3.5 2L1 5L3.5 8M4.5 6L7 9L4.5 12',
  'ᛇ': 'M4 0V14M4 0L7 3M4 14L1 11',
  'ᛈ': 'M1 0V14M1 0L6 3V0.5M1 14L6 11V13.5',
  'ᛉ': 'M4 0V14M4 5L0.5 1M4 5L7.5 1',
  'ᛋ': 'M6 0L2 5L6 9L2 14',
  'ᛏ': 'M4 0V14M0.5 4L4 0L7.5 4',
  'ᛒ': 'M1.5 0V14M1.5 0L6.5 3.5L1.5 7L6.5 10.5L1.5 14',
  'ᛖ': 'M1 14V0L4 5L7 0V14',
  'ᛗ': 'M1 14V0L7 6M7 14V0L1 6',
};

const SVG = 'http://www.w3.org/2000/svg';

// Whether the character is drawn here rather than set as text.
export const drawn = (ch) => Object.prototype.hasOwnProperty.call(STROKES, ch);

// Puts one glyph into the element, `size` px high: a stroked drawing for a
// rune, plain text for anything else (the braille pool renders as text).
// `glow` lays a wide faint stroke under the rune, the soft glow a text shadow
// gives the text glyphs, without a filter to repaint every frame.
export function setGlyph(doc, el, ch, size, { glow = false } = {}) {
  el.dataset.glyph = ch;
  el.style.fontSize = `${size.toFixed(1)}px`;
  if (!drawn(ch)) {
    el.textContent = ch;
    return el;
  }
  const svg = doc.createElementNS(SVG, 'svg');
  svg.setAttribute('viewBox', '-1 -1 10 16');
  svg.setAttribute('width', (size * 10 / 16).toFixed(1));
  svg.setAttribute('height', size.toFixed(1));
  svg.setAttribute('aria-hidden', 'true');
  const stroke = (width, opacity) => {
    const path = doc.createElementNS(SVG, 'path');
    path.setAttribute('d', STROKES[ch]);
    path.setAttribute('fill', 'none');
    path.setAttribute('stroke', 'currentColor');
    path.setAttribute('stroke-width', width);
    if (opacity) path.setAttribute('stroke-opacity', opacity);
    path.setAttribute('stroke-linecap', 'round');
    path.setAttribute('stroke-linejoin', 'round');
    svg.appendChild(path);
  };
  svg.setAttribute('overflow', 'visible');
  if (glow) stroke('3.6', '0.28');
  stroke('1.3');
  el.replaceChildren(svg);
  return el;
}

// `v` in steps of 1 / `per` as a whole number, the one toFixed rounds to
// (-0.5 for a small negative, which it writes as "-0.0"); NaN within a hair
// of a half step, where only toFixed itself can tell.
export const steps = (v, per) => {
  const h = v * per, n = Math.round(h);
  if (!(Math.abs(h - n) < 0.4999)) return NaN;
  return n === 0 && h < 0 ? -0.5 : n;
};

// The text of an opacity with two decimals, as toFixed(2) writes it, taken
// from a table made once: a twinkle writes one per glyph and frame, and a
// fresh string each time made the page's memory grow by megabytes a minute.
const OPACITY_TEXT = Array.from({ length: 101 }, (_, i) => (i / 100).toFixed(2));
export const opacityText = (o) => {
  const n = steps(o, 100);
  return n >= 0 && n <= 100 ? OPACITY_TEXT[n] : o.toFixed(2);
};

// Animation pacing shared by the rune layers. Their motion at rest is a slow,
// faint twinkle (periods of 1.8 s and more, at most .55 of opacity from dim
// to bright), which this rate cannot be told from 60 frames a second at;
// every frame the webview shows costs the composition of the whole window,
// however few glyphs changed.
export const REST_FPS = 8;

// Runs `frame(t)` once per animation frame while `busy()` says something
// moves fast (a glyph fleeing the pointer), else at REST_FPS; nothing at all
// while the page is hidden or minimised. `wake()` brings the next frame
// forward to the next animation frame (a pointer move); `stop()` ends it.
export function pace(frame, busy) {
  let raf = 0, timer = 0, running = true;
  const run = (t) => {
    raf = 0;
    if (!running) return;
    frame(t);
    next();
  };
  const next = () => {
    if (!running || raf || timer || globalThis.document.hidden) return;
    if (busy()) raf = requestAnimationFrame(run);
    else timer = setTimeout(() => { timer = 0; if (!raf && running) raf = requestAnimationFrame(run); }, 1000 / REST_FPS);
  };
  // The frame comes now: waiting out the rest timer would let a pointer that
  // keeps moving put every frame off until it stops.
  const wake = () => {
    if (timer) { clearTimeout(timer); timer = 0; }
    if (!running || raf || globalThis.document.hidden) return;
    raf = requestAnimationFrame(run);
  };
  const onVisibility = () => { if (!globalThis.document.hidden) wake(); };
  globalThis.document.addEventListener('visibilitychange', onVisibility);
  next();
  return {
    wake,
    stop() {
      running = false;
      if (raf) cancelAnimationFrame(raf);
      if (timer) clearTimeout(timer);
      raf = 0; timer = 0;
      globalThis.document.removeEventListener('visibilitychange', onVisibility);
    },
  };
}
