// The flyout page (window "flyout"): each read's lines appended as a chat
// log, coloured by language, with a filter by language, speech, and a hide
// timer (the dwell) that waits while the player is busy with the frames.
//
// Its content comes only from the box page's events. Every translation,
// source line and language name reaches the DOM as text, never as markup.
import { makeLock } from './lock.js';
import { wireResizeHandles } from './drag.js';
import { PREFS_KEY, isObj, storedPrefs } from './net.js';

export { PREFS_KEY };

export const LINES_PER_PAGE = 40;
export const UNKNOWN_COLOUR = '#4f8fe0';
export const TITLE = 'Translations';
export const NOTHING_NEW_MS = 1800;
export const ADJUST_QUIET_MS = 3000;
export const ADJUST_RETRY_MS = 3050;
export const EMPTY_DWELL_MS = 2500;
export const PIN_SLACK_PX = 24;

const api = globalThis.__QVX__ || null;
const doc = globalThis.document;
const $ = (id) => doc.getElementById(id);
const text = (v) => (typeof v === 'string' ? v : '');
const now = () => Date.now();

// Read fresh at every use: the settings panel may have changed them.
export const prefs = storedPrefs;

export const state = {
  palette: [],
  filter: null,
  pinned: true,
  hideTimer: null,
  hideArmed: false,
  lastHadContent: false,
  hovering: false,
  lastAdjust: 0,
  overlayBusy: false,
  autoOn: prefs().auto === true,
  sides: [],
  currentSide: null,
  titleTimer: null,
  lock: null,
};

// Rows the log keeps: `historyPages` pages of 40, 3 pages when it is not a
// number above 0. Digits stored as text (the panel once stored the select's
// text) read as their number.
export function pageCap(historyPages) {
  const n = typeof historyPages === 'string' && /^\s*\d+\s*$/.test(historyPages) ? Number(historyPages) : historyPages;
  const pages = typeof n === 'number' && Number.isFinite(n) && n > 0 ? n : 3;
  return Math.max(1, Math.floor(Math.max(1, pages) * LINES_PER_PAGE));
}

// The hide delay in ms, or null for never: `dwell` seconds with content
// ("10" when absent or not a number), 2.5 s for an empty read.
export function dwellMs(dwell, hadContent) {
  if (dwell === 'infinite') return null;
  if (!hadContent) return EMPTY_DWELL_MS;
  const n = typeof dwell === 'number' || (typeof dwell === 'string' && dwell.trim() !== '') ? Number(dwell) : NaN;
  return (Number.isFinite(n) && n > 0 ? n : 10) * 1000;
}

export function nextSide(sides, current) {
  if (!Array.isArray(sides) || sides.length === 0) return null;
  const i = sides.indexOf(current);
  return i < 0 ? sides[0] : sides[(i + 1) % sides.length];
}

const locked = () => !!(state.lock && state.lock.isLocked());

// ---- The log ----

const log = () => $('log');

function setTitle(t) {
  const el = $('title');
  if (el) el.textContent = t;
}

function scrollToBottom() {
  const l = log();
  if (l) l.scrollTop = l.scrollHeight;
}

function rowFor(lang, src, out) {
  const p = doc.createElement('p');
  p.className = 'row';
  p.dataset.lang = lang.code;
  if (state.filter && state.filter !== lang.code) p.hidden = true;
  const pip = doc.createElement('span');
  pip.className = 'pip';
  pip.title = lang.name;
  pip.style.background = lang.colour;
  const tr = doc.createElement('span');
  tr.className = 'tr';
  tr.dir = 'auto';
  tr.textContent = out;
  const s = doc.createElement('span');
  s.className = 'src';
  s.dir = 'auto';
  s.textContent = src;
  p.append(pip, tr, s);
  return p;
}

export function append(payload) {
  const pl = isObj(payload) ? payload : {};
  const langs = Array.isArray(pl.langs) ? pl.langs : [];
  state.palette = langs.filter(isObj).map((l) => ({
    code: text(l.code),
    name: text(l.name) || text(l.code),
    colour: text(l.colour) || UNKNOWN_COLOUR,
  })).filter((l) => l.code !== '');
  renderDots();

  const byLang = isObj(pl.by_lang) ? pl.by_lang : {};
  const rows = [];
  for (const lang of state.palette) {
    const entry = Object.prototype.hasOwnProperty.call(byLang, lang.code) ? byLang[lang.code] : null;
    const lines = isObj(entry) && Array.isArray(entry.lines) ? entry.lines : [];
    for (const line of lines) {
      if (!isObj(line)) continue;
      const out = text(line.out).trim();
      if (out === '') continue;
      rows.push({ lang, src: text(line.src).trim(), out });
    }
  }
  const p = prefs();
  const cap = pageCap(p.historyPages);
  const l = log();
  if (rows.length > 0 && l) {
    // Rows past the cap would be dropped at once: an oversized answer costs
    // only the rows that can stay.
    const fresh = rows.slice(-cap);
    const frag = doc.createDocumentFragment();
    for (const r of fresh) frag.appendChild(rowFor(r.lang, r.src, r.out));
    l.appendChild(frag);
    if (p.tts === true) for (const r of fresh) speak(r.out);
    while (l.children.length > cap) l.firstElementChild.remove();
    if (state.pinned) scrollToBottom();
    clearTimeout(state.titleTimer);
    state.titleTimer = null;
    setTitle(TITLE);
  } else if (l && l.children.length === 0) {
    setTitle('nothing new');
    clearTimeout(state.titleTimer);
    state.titleTimer = setTimeout(() => { state.titleTimer = null; setTitle(TITLE); }, NOTHING_NEW_MS);
  }
  restartDwell(rows.length > 0 || (!!l && l.children.length > 0));
}

// ---- Language dots and the filter ----

export function renderDots() {
  const host = $('dots');
  if (!host) return;
  const nodes = state.palette.map((lang) => {
    const b = doc.createElement('button');
    b.type = 'button';
    b.className = 'dot' + (state.filter === lang.code ? ' is-on' : '');
    b.dataset.lang = lang.code;
    b.title = `${lang.name} — click to show only this`;
    b.style.background = lang.colour;
    b.addEventListener('click', () => setFilter(lang.code));
    return b;
  });
  if (state.filter) {
    const all = doc.createElement('button');
    all.type = 'button';
    all.className = 'dot dot-all';
    all.title = 'Show all';
    all.textContent = '×';
    all.addEventListener('click', () => setFilter(null));
    nodes.push(all);
  }
  host.replaceChildren(...nodes);
}

export function setFilter(code) {
  state.filter = code || null;
  renderDots();
  const l = log();
  if (l) for (const row of l.children) row.hidden = !!state.filter && row.dataset.lang !== state.filter;
  if (state.pinned) scrollToBottom();
}

// ---- Speech ----

function speak(message) {
  const synth = globalThis.speechSynthesis;
  if (!synth || typeof globalThis.SpeechSynthesisUtterance !== 'function') return;
  try {
    const p = prefs();
    const lang = typeof p.uiLang === 'string' && p.uiLang ? p.uiLang : 'en';
    const u = new globalThis.SpeechSynthesisUtterance(message);
    u.lang = lang;
    u.rate = 1.1;
    const want = lang.toLowerCase();
    const voice = (synth.getVoices() || []).find((v) => String(v.lang || '').toLowerCase().startsWith(want));
    if (voice) u.voice = voice;
    synth.speak(u);  // the synthesiser queues utterances one after another
  } catch (_) { /* the line is on screen either way */ }
}

// ---- The dwell ----

function cancelHide() {
  clearTimeout(state.hideTimer);
  state.hideTimer = null;
  state.hideArmed = false;
}

export function restartDwell(hadContent) {
  cancelHide();
  state.lastHadContent = hadContent;
  const p = prefs();
  const ms = dwellMs(p.dwell === undefined ? '10' : p.dwell, hadContent);
  if (ms === null) return;
  if (locked() || state.hovering || state.overlayBusy || state.autoOn || p.auto === true) return;
  const since = now() - state.lastAdjust;
  if (since < ADJUST_QUIET_MS) {
    state.hideArmed = true;
    state.hideTimer = setTimeout(() => restartDwell(hadContent), ADJUST_RETRY_MS - since);
    return;
  }
  state.hideArmed = true;
  state.hideTimer = setTimeout(fire, ms);
}

async function fire() {
  state.hideTimer = null;
  state.hideArmed = false;
  if (locked() || state.hovering || state.overlayBusy || !api) return;
  try {
    if ((await api.invoke('is_dragging', {})) === true) return;
  } catch (_) { /* a failed question does not keep the flyout up */ }
  api.invoke('show_flyout', { show: false }).catch(() => {});
}

// The window was moved or resized: hold the hide off. A pending hide is
// re-armed rather than dropped; these reports arrive after the drag's end
// or the placement that caused them, and dropping the hide then would keep
// the flyout up for good.
function adjusted() {
  state.lastAdjust = now();
  if (state.hideArmed) restartDwell(state.lastHadContent);
  else cancelHide();
}

function onSleep() {
  const l = log();
  if (l) l.replaceChildren();
  state.palette = [];
  state.filter = null;
  renderDots();
  try { globalThis.speechSynthesis && globalThis.speechSynthesis.cancel(); } catch (_) { /* nothing to stop */ }
}

// ---- Wiring ----

function boot() {
  if (!doc || !$('log')) return;
  state.lock = makeLock('flyout', '#lock, .dot', $('lock'));
  wireResizeHandles();
  const l = log();
  l.addEventListener('scroll', () => {
    state.pinned = l.scrollHeight - l.scrollTop - l.clientHeight < PIN_SLACK_PX;
  }, { passive: true });
  $('close').addEventListener('click', () => { if (api) api.invoke('show_flyout', { show: false }).catch(() => {}); });
  $('side').addEventListener('click', async () => {
    if (!api) return;
    try {
      const placed = await api.invoke('place_flyout', { prefer: nextSide(state.sides, state.currentSide) });
      if (isObj(placed)) {
        state.sides = Array.isArray(placed.options) ? placed.options : [];
        state.currentSide = typeof placed.side === 'string' ? placed.side : null;
      }
    } catch (_) { /* a closed box: the flyout stays where it is */ }
  });
  const root = doc.documentElement;
  root.addEventListener('mouseenter', () => { state.hovering = true; cancelHide(); });
  root.addEventListener('mouseleave', () => { state.hovering = false; restartDwell(true); });

  if (!api) return;
  const on = (event, fn) => api.listen(event, (e) => fn(isObj(e && e.payload) ? e.payload : {}));
  on('qvx:translations', append);
  on('qvx:flyout-placed', (pl) => {
    state.sides = Array.isArray(pl.options) ? pl.options : [];
    state.currentSide = typeof pl.side === 'string' ? pl.side : null;
  });
  on('qvx:alpha', (pl) => {
    const a = Number(pl.alpha);
    if (pl.alpha !== undefined && pl.alpha !== null && Number.isFinite(a)) root.style.setProperty('--win-alpha', String(a));
  });
  on('qvx:activity', () => { state.lastAdjust = now(); cancelHide(); restartDwell(true); });
  on('qvx:drag', (pl) => {
    state.overlayBusy = pl.active === true;
    state.lastAdjust = now();
    if (state.overlayBusy) cancelHide();
    else restartDwell(true);
  });
  on('qvx:window-moved', adjusted);
  on('qvx:window-resized', adjusted);
  on('qvx:prefs', (pl) => {
    if (!('auto' in pl)) return;
    state.autoOn = pl.auto === true;
    if (state.autoOn) cancelHide();
  });
  on('qvx:sleep', onSleep);
}

boot();
