// The rune ring: glyphs that hover in the transparent gutter around the
// chrome box of the panel and the wizard, and flee the pointer. A classic
// script, so it starts as soon as the chrome box has been parsed; the glyph
// drawings and the frame pacing come from rune-glyphs.js.
//
// Cost: glyphs move only by transform and opacity, and a style is written
// only when its value changed. At rest (nothing fleeing, every glyph home)
// only the slow twinkle runs, at the lower rate of rune-glyphs.js; a pointer
// move near a glyph brings full-rate frames back at once, one far from every
// glyph changes nothing; a hidden or minimised window runs none.
(async function () {
  'use strict';
  if (window.__qvxChromeRunes) return;
  window.__qvxChromeRunes = true;
  const body = document.body;
  if (!body || !body.classList.contains('win')) return;
  if (window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches) return;
  const box = document.querySelector('.qvx-chrome');
  if (!box) return;

  const POOL = 'ᚠᚢᚦᚨᚱᚲᚷᚹᚺᚾᛁᛃᛇᛈᛉᛋᛏᛒᛖᛗ';
  const GLYPHS = Array.from(POOL);
  const STEP = 22;          // px between homes
  const GROW = 7;           // the ring sits just outside the box
  const INSET = 8;          // and never closer than this to the window edge
  const MIN_BOX = 40;       // a smaller box gets no ring
  const FLEE_RADIUS = 120;
  const FLEE_PUSH = 70;
  const LEASH = 400;
  const STATS = { n: 0, lastMs: 0 };
  window.__mzBorderRuneStats = STATS;

  let glyphs;
  try { glyphs = await import('./rune-glyphs.js'); } catch (_) { return; }

  const layer = document.createElement('div');
  layer.className = 'mz-border-runes';
  layer.setAttribute('aria-hidden', 'true');
  body.appendChild(layer);

  const setHue = (h) => {
    if (typeof h === 'number' && Number.isFinite(h)) document.documentElement.style.setProperty('--rune-col', `hsl(${h}, 90%, 58%)`);
  };
  try { setHue((JSON.parse(localStorage.getItem('qvx.prefs.v5') || '{}') || {}).hue); } catch (_) { /* gold fallback */ }
  try {
    const api = window.__QVX__;
    if (api) api.listen('qvx:prefs', (e) => setHue(e && e.payload && e.payload.hue)).catch(() => {});
  } catch (_) { /* outside the shell: the stored hue stays */ }

  const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

  function homes() {
    const r = box.getBoundingClientRect();
    if (r.width < MIN_BOX || r.height < MIN_BOX) return [];
    const W = window.innerWidth, H = window.innerHeight;
    const left = clamp(r.left - GROW, INSET, W - INSET), right = clamp(r.right + GROW, INSET, W - INSET);
    const top = clamp(r.top - GROW, INSET, H - INSET), bottom = clamp(r.bottom + GROW, INSET, H - INSET);
    const out = [];
    for (let x = left; x <= right; x += STEP) out.push([x, top], [x, bottom]);
    for (let y = top + STEP; y < bottom; y += STEP) out.push([left, y], [right, y]);
    return out;
  }

  let runes = [];
  let built = false;

  function build(list) {
    layer.textContent = '';
    const r = box.getBoundingClientRect();
    const cx = r.left + r.width / 2, cy = r.top + r.height / 2;
    // The first ring settles inward onto its homes; a rebuild starts on them.
    const inward = !built;
    built = true;
    runes = list.map(([hx, hy]) => {
      const el = glyphs.setGlyph(document, document.createElement('span'), GLYPHS[Math.floor(Math.random() * GLYPHS.length)], 11 + 5 * Math.random());
      const spread = 1.12 + 0.22 * Math.random();
      layer.appendChild(el);
      return {
        el, hx, hy,
        x: inward ? cx + (hx - cx) * spread : hx,
        y: inward ? cy + (hy - cy) * spread : hy,
        phase: 6.28 * Math.random(),
        speed: 0.6 + 1.6 * Math.random(),
        opacity: '', transform: '', rx: NaN, ry: NaN,
      };
    });
    STATS.n = runes.length;
  }

  let queued = false;
  let pacer = null;
  function retarget() {
    if (queued) return;
    queued = true;
    requestAnimationFrame(() => {
      queued = false;
      const list = homes();
      if (list.length !== runes.length) build(list);
      else list.forEach(([hx, hy], i) => { runes[i].hx = hx; runes[i].hy = hy; });
      if (pacer) pacer.wake();
    });
  }

  let px = -9999, py = -9999;
  // A pointer far from every glyph moves none of them: it wakes nothing.
  const nearAGlyph = () => runes.some((g) => Math.hypot(g.x - px, g.y - py) < FLEE_RADIUS);
  document.addEventListener('pointermove', (e) => {
    px = e.clientX; py = e.clientY;
    if (pacer && nearAGlyph()) pacer.wake();
  }, { passive: true });
  document.documentElement.addEventListener('pointerleave', () => { px = -9999; py = -9999; if (pacer) pacer.wake(); });

  // Whether the last frame moved anything by more than a tenth of a pixel:
  // then the next frame comes at full rate.
  let moving = true;
  const write = (g, key, value) => {
    if (g[key] === value) return;
    g[key] = value;
    g.el.style[key] = value;
  };
  function frame(t) {
    const t0 = performance.now();
    moving = false;
    for (const g of runes) {
      const opacity = Math.max(0, 0.10 + 0.55 * (0.5 + 0.5 * Math.sin(t / 620 * g.speed + g.phase)));
      let tx = g.hx, ty = g.hy;
      const dx = g.x - px, dy = g.y - py;
      const d = Math.hypot(dx, dy);
      const fleeing = d < FLEE_RADIUS && d > 0;
      if (fleeing) {
        const push = (1 - d / FLEE_RADIUS) * FLEE_PUSH;
        tx = g.x + (dx / d) * push;
        ty = g.y + (dy / d) * push;
      }
      const k = fleeing ? 0.11 : 0.16;
      const x0 = g.x, y0 = g.y;
      g.x += (tx - g.x) * k;
      g.y += (ty - g.y) * k;
      const ox = g.x - g.hx, oy = g.y - g.hy, od = Math.hypot(ox, oy);
      if (od > LEASH) { g.x = g.hx + (ox / od) * LEASH; g.y = g.hy + (oy / od) * LEASH; }
      if (!fleeing) { g.x += (g.hx - g.x) * 0.05; g.y += (g.hy - g.y) * 0.05; }
      if (fleeing || Math.abs(g.x - x0) > 0.1 || Math.abs(g.y - y0) > 0.1) moving = true;
      write(g, 'opacity', glyphs.opacityText(opacity));
      // The placement's text is made only when a tenth of a pixel changed:
      // at rest nothing moves, and a new string each frame would be garbage.
      const rx = glyphs.steps(g.x, 10), ry = glyphs.steps(g.y, 10);
      if (!(rx === g.rx && ry === g.ry)) {
        g.rx = rx; g.ry = ry;
        write(g, 'transform', `translate(${g.x.toFixed(1)}px, ${g.y.toFixed(1)}px) translate(-50%, -50%)`);
      }
    }
    STATS.lastMs = performance.now() - t0;
  }

  const start = () => {
    build(homes());
    pacer = glyphs.pace(frame, () => moving);
    window.addEventListener('resize', retarget);
    if (window.ResizeObserver) new ResizeObserver(retarget).observe(box);
  };
  // A hidden window's ring is built when the window is first shown: until
  // then nothing of it is seen, and it settles inward only once shown either
  // way. Built at load, it made the hidden panel lay itself out early and
  // style and place its glyphs in the start's busiest moments.
  if (!document.hidden) start();
  else {
    const shown = () => {
      if (document.hidden) return;
      document.removeEventListener('visibilitychange', shown);
      start();
    };
    document.addEventListener('visibilitychange', shown);
  }
})();
