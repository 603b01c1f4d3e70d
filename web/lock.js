// The lock control of a frame. A locked frame stays in view but lets every
// click through to the game, except over its live controls, whose rectangles
// the page measures here and hands to the core in physical pixels.
//
// The choice is kept in page storage under "qvx.lock.<label>" ('1' or '0'),
// so a restart brings it back; the core's own list survives a page reload.

export const LOCKED_TEXT = '🔒';
export const UNLOCKED_TEXT = '🔓';
export const LOCKED_TIP = 'Locked — clicks pass through to the game. Click to unlock.';
export const UNLOCKED_TIP = 'Lock: seen but clicked through';

const INT_MIN = -2147483648;
const INT_MAX = 2147483647;

export const storageKey = (label) => `qvx.lock.${label}`;

// Nearest integer, halves upwards, kept inside the core's signed 32-bit range.
const px = (v, ratio) => Math.min(INT_MAX, Math.max(INT_MIN, Math.round(v * ratio)));

// The rectangles of the laid-out elements matching the selector, physical pixels
// from the frame's top-left corner.
export function liveRects(selector) {
  const win = globalThis.window || globalThis;
  const ratio = Number(win.devicePixelRatio) > 0 ? Number(win.devicePixelRatio) : 1;
  const out = [];
  for (const el of globalThis.document.querySelectorAll(selector)) {
    if (!el.offsetParent) continue;  // display: none, or not in the page
    const r = el.getBoundingClientRect();
    if (![r.left, r.top, r.width, r.height].every(Number.isFinite)) continue;
    out.push({ x: px(r.left, ratio), y: px(r.top, ratio), w: px(r.width, ratio), h: px(r.height, ratio) });
  }
  return out;
}

function readStored(label) {
  try { return globalThis.localStorage.getItem(storageKey(label)) === '1'; } catch (_) { return false; }
}
function writeStored(label, locked) {
  try { globalThis.localStorage.setItem(storageKey(label), locked ? '1' : '0'); } catch (_) { /* kept in memory */ }
}

const messageOf = (e) => (typeof e === 'string' ? e : (e && e.message) || String(e));

export function makeLock(label, selector, button) {
  const api = globalThis.__QVX__;
  const doc = globalThis.document;
  const win = globalThis.window || globalThis;
  let locked = readStored(label);

  const paint = () => {
    if (button) {
      button.textContent = locked ? LOCKED_TEXT : UNLOCKED_TEXT;
      button.title = locked ? LOCKED_TIP : UNLOCKED_TIP;
    }
    if (doc && doc.body) doc.body.classList.toggle('is-locked', locked);
  };

  const apply = async () => {
    writeStored(label, locked);
    try {
      if (!api) throw new Error('the page API is not available');
      await api.invoke('set_window_lock', { label, locked, live: locked ? liveRects(selector) : [] });
    } catch (e) {
      console.error('[lock] failed:', messageOf(e));
    }
    // The control shows the user's choice whatever the core said.
    paint();
  };

  if (button) button.addEventListener('click', () => { locked = !locked; apply(); });

  // The live controls may move: re-send while locked.
  win.addEventListener('resize', () => { if (locked) apply(); });
  if (typeof globalThis.MutationObserver === 'function' && doc && doc.body) {
    const observer = new globalThis.MutationObserver((records) => {
      // The control's own relabelling is not a layout change.
      const moved = records.some((r) => !(button && (r.target === button || button.contains(r.target))));
      if (moved && locked) apply();
    });
    observer.observe(doc.body, { childList: true, subtree: true });
  }

  if (api) {
    api.listen('qvx:locks', (e) => {
      locked = !!(e && e.payload && e.payload.locked === true);
      apply();
    });
  }

  const ready = (async () => {
    try {
      const labels = await api.invoke('locked_windows', {});
      if (Array.isArray(labels) && labels.includes(label)) locked = true;
    } catch (_) { /* the stored choice stands */ }
    if (doc && doc.readyState !== 'complete') await new Promise((r) => win.addEventListener('load', r, { once: true }));
    await apply();
  })();

  return { ready, apply, isLocked: () => locked };
}
