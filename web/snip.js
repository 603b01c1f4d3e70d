// The snip overlay (window "snip"): the frozen picture under a dim layer, the
// rectangle the player drags over it, the crop at the picture's full
// resolution handed to the core, and a small coach that explains the gesture
// and keeps out of the cursor's way.
//
// The page loads no other module and styles itself only through its own style
// block and through script: its style policy carries a nonce, so inline style
// attributes in markup would be refused.

export const SAY = Object.freeze({
  aim: '<b>Snip your meme.</b> Hold your <b>left mouse button</b> where you want the box to begin…',
  drag: '…now drag to the opposite corner. <b>Release</b> when the box covers what you want.',
  tiny: 'A little bigger — drag a box around the picture you want.',
});

export const MIN_SIDE = 24;
export const REPEL_R = 190;
export const REPEL_F = 0.9;
export const RETURN = 0.006;
export const DAMP = 0.86;
export const WANDER_MS = 4200;

// The rectangle spanned by the start point and the pointer, CSS pixels.
export function spanRect(sx, sy, x, y) {
  return { x: Math.min(sx, x), y: Math.min(sy, y), w: Math.abs(x - sx), h: Math.abs(y - sy) };
}

// Whether a finished selection is big enough to deliver.
export function bigEnough(rect) {
  return !!rect && rect.w >= MIN_SIDE && rect.h >= MIN_SIDE;
}

// The size label: width and height to the nearest whole CSS pixel.
export function dimsText(rect) {
  return `${Math.round(rect.w)} × ${Math.round(rect.h)}`;
}

// Where the selection lies in the picture's own pixels, and the output size.
// `natural` is the picture's pixel size, `shown` its on-screen box.
export function cropOf(rect, natural, shown) {
  const sX = natural.w / shown.w;
  const sY = natural.h / shown.h;
  return {
    sx: rect.x * sX, sy: rect.y * sY, sw: rect.w * sX, sh: rect.h * sY,
    cw: Math.max(1, Math.round(rect.w * sX)), ch: Math.max(1, Math.round(rect.h * sY)),
  };
}

// One animation frame of the coach: pushed away from the mouse when it comes
// near, pulled gently home, damped, kept inside the window.
export function stepCoach(c, m, W, H) {
  let dx = c.p.x - m.x;
  let dy = c.p.y - m.y;
  let d = Math.hypot(dx, dy);
  if (d === 0) d = 1;
  if (d < REPEL_R) {
    const f = REPEL_F * (1 - d / REPEL_R);
    c.v.x += (dx / d) * f * 6;
    c.v.y += (dy / d) * f * 6;
  }
  c.v.x += (c.h.x - c.p.x) * RETURN;
  c.v.y += (c.h.y - c.p.y) * RETURN;
  c.v.x *= DAMP;
  c.v.y *= DAMP;
  c.p.x += c.v.x;
  c.p.y += c.v.y;
  c.p.x = Math.min(Math.max(c.p.x, 60), W - 60);
  c.p.y = Math.min(Math.max(c.p.y, 60), H - 90);
  return c;
}

// The bubble beside the coach: to its right while there is room, else to its
// left; its top kept inside the window. Gives {left} or {right}, and top.
export function bubblePlace(p, W, H, bubbleH) {
  const top = Math.min(Math.max(p.y - 30, 10), H - bubbleH - 10);
  return p.x < W - 300 ? { left: p.x + 56, top } : { right: W - (p.x - 56), top };
}

// A random home for the coach: anywhere across, in the upper half.
export function wanderHome(W, H, rnd = Math.random) {
  return { x: 60 + rnd() * (W - 120), y: 60 + rnd() * (H / 2) };
}

// ---- the page -------------------------------------------------------------

const api = globalThis.__QVX__ || null;
const doc = globalThis.document;

export const state = {
  dragging: false, sx: 0, sy: 0, rect: null,
  mouse: { x: 0, y: 0 },
  coach: { p: { x: 0, y: 0 }, v: { x: 0, y: 0 }, h: { x: 0, y: 0 } },
  finishing: false,
};

const $ = (id) => doc.getElementById(id);
const W = () => globalThis.innerWidth || 1;
const H = () => globalThis.innerHeight || 1;

function say(key) {
  const b = $('bubble');
  if (b) b.innerHTML = key ? SAY[key] : '';  // our own constant texts only
}

function showBox(rect) {
  const sel = $('sel');
  const dims = $('dims');
  sel.hidden = false;
  sel.style.left = `${rect.x}px`;
  sel.style.top = `${rect.y}px`;
  sel.style.width = `${rect.w}px`;
  sel.style.height = `${rect.h}px`;
  dims.hidden = false;
  dims.textContent = dimsText(rect);
  dims.style.left = `${rect.x}px`;
  dims.style.top = `${rect.y - 24}px`;
}

function hideBox() {
  $('sel').hidden = true;
  $('dims').hidden = true;
  $('dim').classList.remove('is-off');
}

export function reset() {
  state.dragging = false;
  state.rect = null;
  state.finishing = false;
  hideBox();
  $('bubble').hidden = false;
  $('hint').hidden = false;
  say('aim');
}

export function hardReset() {
  reset();
  $('frozen').removeAttribute('src');
  $('bubble').hidden = true;
  $('hint').hidden = true;
  say(null);
  const c = state.coach;
  c.p = { x: W() * 0.78, y: H() * 0.3 };
  c.v = { x: 0, y: 0 };
  c.h = { x: W() * 0.8, y: H() * 0.28 };
  paintCoach();
}

function quiet(p) {
  if (p && typeof p.then === 'function') p.then(() => {}, () => {});
}

// The core hides the window and sends "qvx:snip-cancel", which wipes the page.
export function close() {
  try { quiet(api && api.invoke('end_meme_snip')); } catch (_) { /* nothing to tell */ }
}

async function onGo() {
  reset();
  let url = null;
  try {
    url = await api.invoke('take_snip_frame');
  } catch (_) {
    close();
    return;
  }
  if (typeof url === 'string' && url) $('frozen').src = url;
}

// The picture's on-screen box, else the window, else the picture itself.
function shownSize(img) {
  const r = img.getBoundingClientRect();
  if (r.width > 0 && r.height > 0) return { w: r.width, h: r.height };
  if (W() > 0 && H() > 0) return { w: W(), h: H() };
  return { w: img.naturalWidth, h: img.naturalHeight };
}

export async function finish(rect) {
  state.finishing = true;
  const img = $('frozen');
  try {
    if (!img.getAttribute('src')) throw new Error('no picture');
    await img.decode();
  } catch (_) {
    close();
    return;
  }
  const c = cropOf(rect, { w: img.naturalWidth, h: img.naturalHeight }, shownSize(img));
  let data = null;
  try {
    const canvas = doc.createElement('canvas');
    canvas.width = c.cw;
    canvas.height = c.ch;
    canvas.getContext('2d').drawImage(img, c.sx, c.sy, c.sw, c.sh, 0, 0, c.cw, c.ch);
    data = canvas.toDataURL('image/png');
  } catch (e) {
    console.error('[snip] deliver_meme_image failed:', e);
  }
  if (data) {
    try {
      await api.invoke('deliver_meme_image', { data, w: c.cw, h: c.ch });
    } catch (e) {
      console.error('[snip] deliver_meme_image failed:', e);
    }
  }
  close();
}

function onMove(e) {
  state.mouse = { x: e.clientX, y: e.clientY };
  if (!state.dragging) return;
  state.rect = spanRect(state.sx, state.sy, e.clientX, e.clientY);
  showBox(state.rect);
}

function onDown(e) {
  if (e.button !== 0 || state.finishing) return;
  e.preventDefault();
  state.dragging = true;
  state.sx = e.clientX;
  state.sy = e.clientY;
  state.rect = { x: e.clientX, y: e.clientY, w: 0, h: 0 };
  showBox(state.rect);
  $('dim').classList.add('is-off');  // the box's own shadow dims the rest now
  say('drag');
}

function onUp(e) {
  if (!state.dragging) return;
  state.dragging = false;
  if (e && typeof e.clientX === 'number') state.rect = spanRect(state.sx, state.sy, e.clientX, e.clientY);
  const rect = state.rect;
  if (!bigEnough(rect)) {
    state.rect = null;
    hideBox();
    say('tiny');
    return;
  }
  finish(rect);
}

function paintCoach() {
  const c = state.coach;
  const dragon = $('dragon');
  if (!dragon) return;
  dragon.style.left = `${c.p.x - 48}px`;
  dragon.style.top = `${c.p.y - 48}px`;
  const b = $('bubble');
  if (b && !b.hidden) {
    const at = bubblePlace(c.p, W(), H(), b.offsetHeight || 0);
    b.style.top = `${at.top}px`;
    if ('left' in at) {
      b.style.left = `${at.left}px`;
      b.style.right = '';
    } else {
      b.style.right = `${at.right}px`;
      b.style.left = '';
    }
  }
}

function animate() {
  stepCoach(state.coach, state.mouse, W(), H());
  paintCoach();
  globalThis.requestAnimationFrame(animate);
}

function boot() {
  state.mouse = { x: W() / 2, y: H() / 2 };
  hardReset();
  doc.addEventListener('mousemove', onMove);
  doc.addEventListener('mousedown', onDown);
  doc.addEventListener('mouseup', onUp);
  doc.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      close();
    }
  });
  doc.addEventListener('contextmenu', (e) => e.preventDefault());
  doc.addEventListener('dragstart', (e) => e.preventDefault());
  if (api) {
    quiet(api.listen('qvx:snip-go', () => { onGo(); }));
    quiet(api.listen('qvx:snip-cancel', () => hardReset()));
  }
  // The overlay is hidden between snips: its coach's bob and its wander stop
  // with it (the frames stop by themselves), so a hidden page costs nothing.
  let wander = 0;
  const seen = () => {
    doc.documentElement.classList.toggle('is-unseen', doc.hidden);
    if (doc.hidden) {
      globalThis.clearInterval(wander);
      wander = 0;
    } else if (!wander) {
      wander = globalThis.setInterval(() => { state.coach.h = wanderHome(W(), H()); }, WANDER_MS);
    }
  };
  doc.addEventListener('visibilitychange', seen);
  seen();
  globalThis.requestAnimationFrame(animate);
}

if (doc && doc.getElementById('frozen')) boot();
