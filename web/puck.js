// The puck (window "puck"): the one overlay that is always up. A left click
// shows the reading box and, once it is up, reads it; a right click opens or
// closes the settings panel; a drag moves it. Its looks say what the player
// cannot otherwise see over a full-screen game: signed in or asleep, the
// output language, push-to-talk, an update on its way, and whether this
// machine is offline or the server is down. It also starts the update checks.
//
// Nothing here is stored: every look is rebuilt from events and probes after
// a start. Texts from other programs (a window title) or the server reach the
// page as the title attribute or textContent, never as markup.
import { SERVER } from './activation.js';
import { storedToken, serverCall, PREFS_KEY, isObj, storedPrefs } from './net.js';

export { PREFS_KEY };

export const SLOP = 4;
export const RING_C = 2 * Math.PI * 45;
export const STATUS_PATH = '/api/tessivane/status';
export const HEALTH_PATH = '/health';
export const STATUS_URL = SERVER + STATUS_PATH;
export const HEALTH_URL = SERVER + HEALTH_PATH;
export const STATUS_PAGE = SERVER + '/tessivane/status.html';

export const TIMING = {
  pulseMs: 420,
  dragSettleMs: 60,
  ringTickMs: 250,
  // The speech request gives up at 45 s; a ring still counting at 60 s means
  // a report was lost.
  ringMaxMs: 60000,
  timingShowMs: 1600,
  probeFirstMs: 900,
  probeEveryMs: 10000,
  probeAbortMs: 4000,
  updateFirstMs: 1200,
  updateEveryMs: 20 * 60 * 1000,
};

export const TIP = {
  awake: 'Left Click read and Translate\nRight Click Open Menu',
  asleep: 'Asleep — Right Click Open Menu, drag to move',
  wakeMe: 'Wake the puck — sign in to Tessivane™',
  offline: 'Offline — check this machine',
  noserver: 'Under Maintenance, Please Wait',
  ready: 'Ready — click to start',
  looking: 'Updating — looking',
  typed: 'Typed',
  pasted: 'Pasted',
  // Clipboard mode: the sentence went in with Ctrl+V and sits on the
  // clipboard as well.
  pastedClipboard: 'Pasted — also on the clipboard',
  blockedOther: 'Attached to another window',
  holdHint: 'Press your talk key again or Enter to send · Escape to clear',
  failed: 'That did not work',
  talkAsleep: 'Asleep — sign in to talk',
};

const api = globalThis.__QVX__ || null;
const doc = globalThis.document;
const $ = (id) => doc.getElementById(id);
const text = (v) => (typeof v === 'string' ? v : '');
const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null);
const messageOf = (e) => (typeof e === 'string' ? e : (e && e.message) || String(e));
const now = () => globalThis.performance.now();

// Page state: lives as long as the page.
export const state = {
  press: null,
  dragging: false,
  dragTimer: null,
  _updBusy: false,
  _updReady: false,
  _updInstalled: '',     // the version this run installed: the next start runs it
  link: null,            // "ok", "offline" or "noserver" once a probe has spoken
  probeSeq: 0,
  ringStart: 0,
  ringTimer: null,
  talk: 'idle',          // the last talk state
  timingShow: null,      // the read-timing text pinned in the centre
  timingTimer: null,
  pulseTimer: null,
  pulses: 0,             // counted, so a test can see an acknowledgement
};

const puckEl = () => $('puck');
const has = (cls) => !!puckEl() && puckEl().classList.contains(cls);
const setClass = (cls, on) => { if (puckEl()) puckEl().classList.toggle(cls, !!on); };

// Read fresh at every use: the settings panel may have changed them.
export const prefs = storedPrefs;
const autoInstall = () => prefs().autoInstall !== false;

export function tip(value) {
  const el = puckEl();
  if (el) el.title = value;
}

export function pulse() {
  const el = puckEl();
  if (!el) return;
  state.pulses += 1;
  el.classList.remove('is-pulse');
  void el.offsetWidth;  // restart the animation when one is still running
  el.classList.add('is-pulse');
  clearTimeout(state.pulseTimer);
  state.pulseTimer = setTimeout(() => el.classList.remove('is-pulse'), TIMING.pulseMs);
}

// ---- Formats (pure) ----

export function speedText(bps) {
  const b = num(bps) ?? 0;
  if (b >= 1e6) return (b / 1e6).toFixed(1) + ' MB/s';
  if (b >= 1000) return Math.round(b / 1000) + ' KB/s';
  if (b > 0) return Math.round(b) + ' B/s';
  return '';
}

export function sizeText(bytes) {
  const b = num(bytes) ?? 0;
  if (b >= 1e6) return (b / 1e6).toFixed(1) + ' MB';
  if (b >= 1000) return (b < 10000 ? (b / 1000).toFixed(1) : String(Math.round(b / 1000))) + ' KB';
  if (b > 0) return Math.round(b) + ' B';
  return '';
}

export function etaText(secs) {
  const s = Math.round(num(secs) ?? 0);
  if (!(s >= 1)) return '';
  if (s < 60) return s + 's';
  return Math.floor(s / 60) + 'm ' + (s % 60) + 's';
}

// What a downloading event shows: the ring's fill, the detail line and the tooltip.
export function downloadLook(ev) {
  const received = Math.max(0, num(ev && ev.received) ?? 0);
  const total = num(ev && ev.total) !== null && ev.total > 0 ? ev.total : null;
  const bps = Math.max(0, num(ev && ev.bps) ?? 0);
  const p = total !== null ? received / total : Math.min(0.9, received / (received + 8e6));
  const size = total !== null ? `${sizeText(received) || '0 B'} / ${sizeText(total)}` : sizeText(received);
  const speed = speedText(bps);
  const eta = total !== null && bps > 0 ? etaText(Math.max(0, total - received) / bps) : '';
  const detail = [size, speed, eta].filter(Boolean).join(' · ') || 'Downloading';
  const tooltip = ['Updating', speed, size].filter(Boolean).join(' · ');
  return { ring: clamp01(p) * 0.92, detail, tooltip };
}

export function secsText(ms) {
  const m = Math.max(0, ms);
  return m < 10000 ? (m / 1000).toFixed(1) : String(Math.round(m / 1000));
}

// The tooltip and the centre of a read-timing report.
export function timingLook(rec) {
  const r = isObj(rec) ? rec : {};
  const ms = num(r.duration_ms) ?? 0;
  const secs = secsText(ms);
  const langs = (Array.isArray(r.langs) ? r.langs : []).filter((l) => typeof l === 'string' && l !== '').join(', ');
  return {
    tooltip: langs ? `Read ${secs}s · ${langs} → ${text(r.into)}` : `Read ${secs}s`,
    centre: secs.replace(/\.0$/, ''),
  };
}

function clamp01(p) {
  const n = Number(p);
  return Number.isFinite(n) ? Math.min(1, Math.max(0, n)) : 0;
}

// ---- Ring, word and counter ----

export function setRing(p) {
  const arc = doc.querySelector('.puck-arc');
  if (arc) arc.style.strokeDashoffset = String(RING_C * (1 - clamp01(p)));
}

function showWord(word, detail) {
  const box = $('puck-upd');
  if (!box) return;
  $('puck-upd-word').textContent = word;
  $('puck-upd-meta').textContent = detail || '';
  box.hidden = false;
}

function hideWord() {
  const box = $('puck-upd');
  if (box) box.hidden = true;
}

const timerEl = () => $('puck-timer');

function tick() {
  const ms = now() - state.ringStart;
  if (ms >= TIMING.ringMaxMs) { ringStop(); return; }
  if (state.timingShow === null && timerEl()) timerEl().textContent = String(Math.floor(ms / 1000));
}

export function ringGo() {
  if (state.ringTimer !== null) return;
  state.ringStart = now();
  setClass('is-working', true);
  if (timerEl()) timerEl().textContent = state.timingShow ?? '0';
  state.ringTimer = setInterval(tick, TIMING.ringTickMs);
}

export function ringStop() {
  clearInterval(state.ringTimer);
  state.ringTimer = null;
  clearTimeout(state.timingTimer);
  state.timingTimer = null;
  state.timingShow = null;
  setClass('is-working', false);
  if (timerEl()) timerEl().textContent = '';
}

const talking = () => state.talk === 'listening' || state.talk === 'thinking';

export function onReadTiming(rec) {
  const look = timingLook(rec);
  tip(look.tooltip);
  ringGo();
  state.timingShow = look.centre;
  if (timerEl()) timerEl().textContent = look.centre;
  clearTimeout(state.timingTimer);
  state.timingTimer = setTimeout(() => {
    state.timingTimer = null;
    state.timingShow = null;
    // A recording that started meanwhile keeps its ring and its count.
    if (talking()) tick();
    else ringStop();
  }, TIMING.timingShowMs);
}

// ---- Sign-in and output colour ----

const idleTip = () => (has('is-asleep') ? TIP.asleep : TIP.awake);

function clearColour() {
  const el = puckEl();
  if (!el) return;
  el.style.borderColor = '';
  el.style.boxShadow = '';
}

export function wake() {
  setClass('is-asleep', false);
  tip(TIP.awake);
}

export function sleep() {
  setClass('is-asleep', true);
  clearColour();
  tip(TIP.asleep);
}

export function onOutput(payload) {
  const p = isObj(payload) ? payload : {};
  const colour = text(p.colour);
  if (!colour) return;
  const el = puckEl();
  if (!el) return;
  setClass('is-asleep', false);
  el.style.borderColor = colour;
  el.style.boxShadow = `0 0 20px -2px ${colour}, 0 5px 16px rgba(0,0,0,.65)`;
  el.style.setProperty('--ring', colour);
  tip(`${text(p.lang)}\n${TIP.awake}`);
}

export function applyHue(hue) {
  const h = typeof hue === 'number' ? hue : typeof hue === 'string' && hue.trim() !== '' ? Number(hue) : NaN;
  if (!Number.isFinite(h)) return false;
  const col = `hsl(${h}, 100%, 66%)`;
  doc.body.style.setProperty('--timer-col', col);
  doc.documentElement.style.setProperty('--rune-col', col);
  return true;
}

// ---- Push-to-talk display ----

export function onTalkState(payload) {
  const p = isObj(payload) ? payload : {};
  const s = p.state;
  if (typeof s !== 'string') return;
  state.talk = s;
  setClass('is-listening', s === 'listening');
  setClass('is-thinking', s === 'thinking');
  if (s === 'listening' || s === 'thinking') {
    // A read's seconds in the centre give way to the recording's count.
    if (state.timingShow !== null) ringStop();
    ringGo();
  } else {
    ringStop();
  }
  if (s !== 'holding') setClass('is-holding', false);
  switch (s) {
    case 'sent':
      tip(p.how === 'typed' ? TIP.typed : p.mode === 'clipboard' ? TIP.pastedClipboard : TIP.pasted);
      pulse();
      break;
    case 'blocked':
      tip(text(p.window) ? `Attached to ${p.window} — bring it to the front to talk` : TIP.blockedOther);
      pulse();
      break;
    case 'holding':
      setClass('is-holding', true);
      tip(`${text(p.text)}\n\n${TIP.holdHint}`);
      break;
    case 'error':
      tip(text(p.message) || TIP.failed);
      pulse();
      break;
    case 'asleep':
      setClass('is-asleep', true);
      clearColour();
      tip(text(p.reason) || TIP.talkAsleep);
      pulse();
      break;
    default:
      break;
  }
}

// ---- Update look ----

const updateOwns = () => has('is-updating') || has('is-upd-ready');

function updatingLook(detail, ring, tooltip) {
  setClass('is-updating', true);
  setClass('is-upd-ready', false);
  setClass('is-offline', false);
  setClass('is-noserver', false);
  showWord('Updating', detail);
  setRing(ring);
  if (tooltip !== undefined) tip(tooltip);
}

function dropUpdateLook() {
  setClass('is-updating', false);
  hideWord();
  setRing(0);
}

function readyLook() {
  setClass('is-upd-ready', true);
  setClass('is-updating', false);
  setClass('is-offline', false);
  setClass('is-noserver', false);
  showWord('Ready', '');
  setRing(1);
  tip(TIP.ready);
}

// The end of an update that went nowhere: back to Ready when an installed
// one still waits for its click, else the idle look and a fresh probe. Never
// the updating look: it ignores every click.
function updateSettled() {
  state._updBusy = false;
  if (state._updReady) { readyLook(); return; }
  dropUpdateLook();
  probeLink();
}

// One call of the update command. Its failure normally arrives as an
// "error" event as well; without one (the command refused outright) an
// updating look would stay up and swallow every click, so it settles here.
function callUpdate(install, note) {
  if (!api) return;
  if (install) state._updBusy = true;
  // The answer comes when the command's work is over: installed, nothing
  // newer, or only offered.
  api.invoke('update_check', { install }).then(() => {
    if (install) state._updBusy = false;
  }, (e) => {
    if (note) console.warn(note, messageOf(e));
    if (install) state._updBusy = false;
    if (has('is-updating')) updateSettled();
  });
}

export function applyUpdateEvent(payload) {
  const ev = isObj(payload) ? payload : {};
  const version = text(ev.version);
  switch (ev.state) {
    case 'checking':
      // Once a version is in, a look can only confirm the pending restart
      // or offer a newer one, which "available" shows.
      if (state._updReady || state._updInstalled) break;
      if (autoInstall() || state._updBusy) updatingLook('Looking…', 0.04, TIP.looking);
      break;
    case 'available':
      if (autoInstall()) {
        updatingLook('Starting…', 0.08, 'Updating ' + version);
        if (!state._updBusy) callUpdate(true, '[update] install failed:');
      } else {
        setClass('is-updating', false);
        setClass('is-upd-ready', false);
        state._updReady = false;
        hideWord();
        setRing(0);
      }
      break;
    case 'downloading': {
      const look = downloadLook(ev);
      updatingLook(look.detail, look.ring, look.tooltip);
      break;
    }
    case 'installing':
      updatingLook('Installing', 0.96, 'Updating — installing ' + version);
      break;
    case 'installed':
      state._updBusy = false;
      // The same version again, after its Ready was clicked: the player
      // knows; the puck stays at work.
      if (version !== '' && version === state._updInstalled && !state._updReady) {
        if (has('is-updating')) { dropUpdateLook(); probeLink(); }
        break;
      }
      state._updInstalled = version;
      state._updReady = true;
      readyLook();
      break;
    case 'none':
    case 'error':
      updateSettled();
      break;
    default:
      break;
  }
}

export function finishUpdate() {
  state._updReady = false;
  setClass('is-upd-ready', false);
  hideWord();
  setRing(0);
  tip(idleTip());
  probeLink();
}

export function startUpdateCheck() {
  callUpdate(autoInstall(), '[update] check failed:');
}

// Every 20 minutes a look without an install; the "available" row above
// asks for the install when auto-install is on.
function periodicUpdateCheck() {
  if (state._updBusy || has('is-updating')) return;
  callUpdate(false, null);
}

// ---- Link probe ----

const reportsOffline = () => {
  try { return globalThis.navigator.onLine === false; } catch (_) { return false; }
};
const success = (status) => status >= 200 && status < 300;

export function showLink(link) {
  state.link = link;
  if (link === 'ok') {
    setClass('is-offline', false);
    setClass('is-noserver', false);
    if (!state._updBusy && !state._updReady) hideWord();
    if ($('puck-upd-word')) $('puck-upd-word').textContent = 'Updating';
    if ($('puck-upd-meta')) $('puck-upd-meta').textContent = '';
    setRing(0);
    // A sentence waiting for its yes keeps its tooltip: a probe comes every
    // 10 s and the player would lose sight of what is about to be sent.
    if (!has('is-holding')) tip(has('is-asleep') ? TIP.wakeMe : TIP.awake);
    return;
  }
  const off = link === 'offline';
  setClass('is-offline', off);
  setClass('is-noserver', !off);
  showWord(off ? 'Offline' : 'No Server', '');
  setRing(1);
  tip(off ? TIP.offline : TIP.noserver);
}

export async function probeLink() {
  if (updateOwns()) return;
  const mine = ++state.probeSeq;
  let link;
  if (reportsOffline()) {
    link = 'offline';
  } else {
    const ctl = new AbortController();
    const timer = setTimeout(() => ctl.abort(new Error('the status probe took too long')), TIMING.probeAbortMs);
    try {
      const a = await serverCall(STATUS_PATH, { signal: ctl.signal });
      if (success(a.status)) {
        const b = isObj(a.body) ? a.body : {};
        link = b.state === 'maintenance' || b.ok === false ? 'noserver' : 'ok';
      } else if (a.status === 404) {
        const h = await serverCall(HEALTH_PATH, { signal: ctl.signal });
        link = success(h.status) ? 'ok' : 'noserver';
      } else {
        link = 'noserver';
      }
    } catch (_) {
      link = reportsOffline() ? 'offline' : 'noserver';
    } finally {
      clearTimeout(timer);
    }
  }
  // A later probe, or an update that took the puck meanwhile, speaks instead.
  if (mine !== state.probeSeq || updateOwns()) return;
  showLink(link);
}

// ---- Windows ----

async function windowExists(label) {
  try {
    const all = await api.shell('window:get_all_windows', {});
    if (Array.isArray(all)) return all.includes(label);
  } catch (_) { /* asked below */ }
  try {
    await api.windows.get(label).isVisible();
    return true;
  } catch (_) {
    return false;
  }
}

async function openMain() {
  const w = api.windows.get('main');
  try { await w.unminimize(); } catch (_) { /* it was not minimised */ }
  try {
    await w.show();
    await w.setFocus();
  } catch (e) {
    console.warn('[puck] the settings window did not open:', messageOf(e));
    pulse();
  }
}

// ---- Clicks ----

export async function onClick() {
  if (has('is-upd-ready')) { finishUpdate(); return; }
  if (has('is-updating')) return;
  if (has('is-offline')) { pulse(); return; }
  if (has('is-noserver')) {
    try {
      await api.invoke('open_url', { url: STATUS_PAGE });
    } catch (e) {
      console.warn('[puck] the status page did not open:', messageOf(e));
      pulse();
    }
    return;
  }
  if (has('is-asleep')) {
    pulse();
    if (await windowExists('main')) await openMain();
    return;
  }
  if (!(await windowExists('box'))) { pulse(); return; }
  try {
    const wasUp = await api.invoke('show_box', {});
    if (wasUp === true) await api.emit('qvx:read', {});
  } catch (e) {
    console.warn('[puck] show_box failed:', messageOf(e));
    pulse();
  }
  // The click took the focus from the game; hand it back.
  try { await api.invoke('focus_attached', {}); } catch (_) { /* nothing attached */ }
}

export async function onRightClick() {
  if (updateOwns()) return;
  if (!(await windowExists('main'))) { pulse(); return; }
  const w = api.windows.get('main');
  let shown = false;
  try {
    // A minimised window reports itself visible but is not shown.
    shown = (await w.isVisible()) === true && (await w.isMinimized()) !== true;
  } catch (_) { shown = false; }
  if (!shown) { await openMain(); return; }
  try {
    await w.hide();
  } catch (e) {
    console.warn('[puck] the settings window did not hide:', messageOf(e));
    pulse();
  }
}

export async function onTranslate() {
  if (['is-offline', 'is-noserver', 'is-updating', 'is-upd-ready', 'is-asleep'].some(has)) { pulse(); return; }
  try {
    await api.invoke('show_box', {});
    await api.emit('qvx:read', {});
  } catch (e) {
    console.warn('[puck] show_box failed:', messageOf(e));
    pulse();
  }
}

// ---- Press and drag ----

function onPointerDown(e) {
  if (e.button !== 0) return;
  clearTimeout(state.dragTimer);
  state.press = { x: e.screenX, y: e.screenY };
  state.dragging = false;
  // The window is barely larger than the puck: without the capture the
  // pointer would leave it at once.
  try { puckEl().setPointerCapture(e.pointerId); } catch (_) { /* not capturable */ }
}

function onPointerMove(e) {
  if (!state.press || state.dragging) return;
  if (Math.abs(e.screenX - state.press.x) <= SLOP && Math.abs(e.screenY - state.press.y) <= SLOP) return;
  state.dragging = true;
  doc.body.classList.add('is-drag');
  if (api) {
    api.invoke('begin_manual_drag', { label: 'puck' }).catch((err) => console.warn('[drag] failed:', messageOf(err)));
  }
}

function onPointerUp(e) {
  if (!state.press) return;
  try { puckEl().releasePointerCapture(e.pointerId); } catch (_) { /* already released */ }
  doc.body.classList.remove('is-drag');
  if (!state.dragging) { state.press = null; return; }
  // The click that follows the release belongs to the drag.
  clearTimeout(state.dragTimer);
  state.dragTimer = setTimeout(() => {
    state.dragging = false;
    state.press = null;
    state.dragTimer = null;
  }, TIMING.dragSettleMs);
}

// ---- Wiring ----

function boot() {
  const el = puckEl();
  if (!doc || !el) return;
  el.addEventListener('pointerdown', onPointerDown);
  el.addEventListener('pointermove', onPointerMove);
  el.addEventListener('pointerup', onPointerUp);
  el.addEventListener('pointercancel', onPointerUp);
  el.addEventListener('click', (e) => {
    if (e.button !== 0 || state.dragging) return;
    onClick();
  });
  el.addEventListener('contextmenu', (e) => {
    e.preventDefault();
    onRightClick();
  });

  if (storedToken()) wake();
  else { setClass('is-asleep', true); tip(TIP.asleep); }
  if (!applyHue(prefs().hue)) doc.body.style.setProperty('--timer-col', '#00e5ff');

  globalThis.addEventListener('offline', () => { if (!updateOwns()) { state.probeSeq++; showLink('offline'); } });
  globalThis.addEventListener('online', () => probeLink());

  if (!api) return;
  const on = (event, fn) => api.listen(event, (e) => fn(e && e.payload));
  on('qvx:wake', wake);
  on('qvx:sleep', sleep);
  on('qvx:output', onOutput);
  on('qvx:prefs', (p) => { if (isObj(p)) applyHue(p.hue); });
  on('qvx:translate', onTranslate);
  on('qvx:talk-state', onTalkState);
  on('qvx:read-timing', onReadTiming);
  on('qvx:update', applyUpdateEvent);
  // The core ends a drag when the button is let go; the grabbing cursor
  // must not outlive it even if the release never reached the page.
  on('qvx:drag', (p) => { if (isObj(p) && p.label === 'puck' && p.active === false) doc.body.classList.remove('is-drag'); });

  setTimeout(() => {
    startUpdateCheck();
    setInterval(periodicUpdateCheck, TIMING.updateEveryMs);
  }, TIMING.updateFirstMs);
  setTimeout(() => {
    probeLink();
    setInterval(probeLink, TIMING.probeEveryMs);
  }, TIMING.probeFirstMs);
  if (!SERVER) console.warn('[puck] this build has no server address');
}

boot();
