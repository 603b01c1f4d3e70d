// The reading box page (window "box"): the read request, the bar with its
// notes and update offer, auto-read in step with the preferences, sleep and
// wake, the edge colour and the panel alpha for the flyout.
//
// Every text that comes from the server or from other players reaches the
// DOM through textContent only: a chat line is never markup.
import { makeLock } from './lock.js';
import { wireResizeHandles } from './drag.js';
import { SERVER, storedToken, serverCall, isOk, PREFS_KEY, isObj, storedPrefs } from './net.js';

export { PREFS_KEY };

export const IDLE_TITLE = 'Tessivane™';
export const GOLD = '#e8bd4f';
export const UNKNOWN_COLOUR = '#4f8fe0';
export const NOTE_MS = 4000;
export const USAGE_TIMEOUT_MS = 4000;
export const READ_PATH = '/api/tessivane/read';
export const USAGE_PATH = '/api/tessivane/usage-ping';

const api = globalThis.__QVX__ || null;
const doc = globalThis.document;
const $ = (id) => doc.getElementById(id);

const text = (v) => (typeof v === 'string' ? v : '');
const messageOf = (e) => (typeof e === 'string' ? e : (e && e.message) || String(e));
const quiet = (fn) => {
  try {
    const p = fn();
    if (p && typeof p.then === 'function') p.then(() => {}, () => {});
  } catch (_) { /* never in the way */ }
};

// Page state: lives as long as the page, nothing goes to storage.
export const state = {
  busy: false,
  lastSeen: [],
  flyoutPlaced: false,
  updateIdle: false,
  updateVersion: null,
  noting: false,
  noteTimer: null,
  localTimer: null,
  asleep: false,
  // Counts the sign-outs: a read that sees it change on the way has lost
  // its sign-in and ends without a word. `readAbort` stops its request.
  sleeps: 0,
  readAbort: null,
  // Set after a read whose request failed: its capture already stored the
  // frame's signature, so without a forced capture the same chat would count
  // as unchanged and its lines would never be translated.
  forceNext: false,
};

// Read fresh at every use: the settings panel may have changed them.
export const prefs = storedPrefs;

// ---- Answer shaping (pure) ----

// The current answer shape, less every line that reads the same before and
// after translation; a language left with nothing is dropped. Keys keep the
// answer's order.
export function keepTranslated(byLang) {
  const out = {};
  if (!isObj(byLang)) return out;
  for (const code of Object.keys(byLang)) {
    const entry = byLang[code];
    const lines = isObj(entry) && Array.isArray(entry.lines) ? entry.lines : [];
    const kept = [];
    for (const l of lines) {
      if (!isObj(l)) continue;
      const src = text(l.src), tr = text(l.out);
      if (tr.trim() !== src.trim()) kept.push({ src, out: tr });
    }
    if (kept.length) out[code] = { lines: kept };
  }
  return out;
}

// Name and colour of each code from the ladder; an unknown language shows
// its code and the blue of the ladder's sixth rung.
export function paletteOf(codes, ladder) {
  const l = isObj(ladder) ? ladder : {};
  return codes.map((code) => {
    const rung = Object.prototype.hasOwnProperty.call(l, code) && isObj(l[code]) ? l[code] : {};
    return {
      code,
      name: typeof rung.name === 'string' && rung.name !== '' ? rung.name : code,
      colour: typeof rung.colour === 'string' && rung.colour !== '' ? rung.colour : UNKNOWN_COLOUR,
    };
  });
}

export function alphaOf(winAlpha) {
  const n = Number(winAlpha);
  const pct = winAlpha === undefined || winAlpha === null || !Number.isFinite(n) || n === 0 ? 97 : n;
  return Math.max(0.15, Math.min(1, pct / 100));
}

export function secondsText(ms) {
  const s = Math.max(0, ms) / 1000;
  return s < 10 ? s.toFixed(1) : String(Math.round(s));
}

export function readNote(count, into, ms) {
  if (count === 0) return `nothing to translate · ${secondsText(ms)}s`;
  return `${count} ${count === 1 ? 'language' : 'languages'} → ${into} · ${secondsText(ms)}s`;
}

export function olderNote({ lines, into, translator, aligned, ms }) {
  const t = translator ? ` · ${translator}` : '';
  return aligned ? `${lines} lines · ${into}${t} · ${secondsText(ms)}s` : `read · ${into}${t} · ${secondsText(ms)}s`;
}

const strings = (v) => (Array.isArray(v) ? v.filter((s) => typeof s === 'string') : []);

// ---- Bar title, notes and the update offer ----

const titleEl = () => $('title');

export function note(message, sticky = false) {
  const t = titleEl();
  if (!t) return;
  clearTimeout(state.noteTimer);
  state.noteTimer = null;
  state.noting = true;
  t.textContent = message;
  t.classList.add('is-note');
  if (!sticky) state.noteTimer = setTimeout(idleTitle, NOTE_MS);
  paintIdleUpdate();
}

function idleTitle() {
  const t = titleEl();
  state.noteTimer = null;
  state.noting = false;
  if (t) {
    t.textContent = IDLE_TITLE;
    t.classList.remove('is-note');
  }
  paintIdleUpdate();
}

export function paintIdleUpdate() {
  const t = titleEl(), upd = $('box-upd');
  if (!t || !upd) return;
  const offer = state.updateIdle && !state.busy && !state.noting;
  upd.hidden = !offer;
  t.hidden = offer;
  if (offer) upd.textContent = 'Install available' + (state.updateVersion ? ` · ${state.updateVersion}` : '');
}

export function onUpdate(payload) {
  const s = isObj(payload) ? payload.state : undefined;
  if (s === 'available') {
    state.updateIdle = true;
    state.updateVersion = typeof payload.version === 'string' && payload.version ? payload.version : null;
  } else if (['none', 'installed', 'error', 'downloading', 'installing'].includes(s)) {
    state.updateIdle = false;
  }
  paintIdleUpdate();
}

// ---- The result panel ----

const panel = () => $('out');

// Empty and hide the panel, so the chat shows through the hole again.
function panelClear() {
  const out = panel();
  if (!out) return;
  out.replaceChildren();
  out.hidden = true;
}

function panelMessage(message) {
  const out = panel();
  if (!out) return;
  const p = doc.createElement('p');
  p.className = 'msg';
  p.textContent = message;
  out.replaceChildren(p);
  out.hidden = false;
}

function panelLines(body) {
  const out = panel();
  if (!out) return;
  const nodes = [];
  if (body.degraded === true) {
    const n = doc.createElement('p');
    n.className = 'msg';
    n.textContent = typeof body.notice === 'string' && body.notice ? body.notice : 'Backup translator in use.';
    nodes.push(n);
  }
  for (const l of body.lines) {
    const line = isObj(l) ? l : {};
    const p = doc.createElement('p');
    if (body.aligned === false) p.className = 'block';
    const tr = doc.createElement('span');
    tr.className = 'tr';
    tr.dir = 'auto';
    tr.textContent = text(line.out);
    const src = doc.createElement('span');
    src.className = 'src';
    src.dir = 'auto';
    src.textContent = text(line.src);
    p.append(tr, src);
    nodes.push(p);
  }
  out.replaceChildren(...nodes);
  out.hidden = false;
}

// WebKit paints in another process: a panel hidden now may still be in the
// next screen copy. Two animation frames mean the hidden state has been
// painted; a hidden window paints no frames at all, so the wait is capped.
export function painted(capMs = 120) {
  return new Promise((resolve) => {
    const done = () => { clearTimeout(timer); resolve(); };
    const timer = setTimeout(done, capMs);
    try {
      requestAnimationFrame(() => requestAnimationFrame(done));
    } catch (_) {
      done();
    }
  });
}

// ---- The read ----

const now = () => performance.now();

export function reportReadTiming(record) {
  quiet(() => api.emit('qvx:read-timing', record));
  quiet(() => api.invoke('log_js', { level: 'info', window: 'box', msg: '[read-timing] ' + JSON.stringify(record) }));
  if (!storedToken()) return;
  quiet(() => {
    const ac = new AbortController();
    const timer = setTimeout(() => ac.abort(), USAGE_TIMEOUT_MS);
    return serverCall(USAGE_PATH, { method: 'POST', body: record, bearer: true, signal: ac.signal })
      .finally(() => clearTimeout(timer));
  });
}

function timingRecord({ started, captureMs, networkMs, langs, into, quietRead }) {
  let region = '';
  try { region = typeof navigator.language === 'string' ? navigator.language : ''; } catch (_) { /* none */ }
  return {
    kind: 'read',
    duration_ms: Math.round(now() - started),
    capture_ms: captureMs,
    network_ms: networkMs,
    langs,
    into,
    region,
    default_lang: into,
    quiet: quietRead,
  };
}

const dash = (v) => (v === undefined || v === null || v === '' ? '-' : v);

// A step of the flyout hand-off whose failure is said on the bar while the
// read goes on.
async function flyoutStep(fn, signedOut) {
  if (signedOut()) return undefined;
  try {
    return await fn();
  } catch (e) {
    note(messageOf(e), true);
    return undefined;
  }
}

export async function read(quietRead) {
  if (state.busy) return;
  if (!storedToken()) {
    note('sign in first');
    return;
  }
  const p = prefs();
  const into = typeof p.uiLang === 'string' && p.uiLang ? p.uiLang : 'en';
  const langs = strings(p.langs);
  const readBtn = $('read');
  const sleeps = state.sleeps;
  const signedOut = () => state.sleeps !== sleeps;
  const abort = new AbortController();
  state.readAbort = abort;
  state.busy = true;
  if (readBtn) readBtn.disabled = true;
  paintIdleUpdate();
  if (!quietRead) note('reading…', true);
  const started = now();
  let captureMs = 0, networkMs = 0;
  try {
    const out = panel();
    const wasShown = !!out && !out.hidden;
    if (wasShown) {
      out.hidden = true;
      await painted();
    }
    const force = !quietRead || state.forceNext;
    const tc = now();
    let cap;
    try {
      cap = await api.invoke('capture_box', { force });
    } finally {
      captureMs = Math.round(now() - tc);
    }
    if (signedOut()) return;
    if (!isObj(cap) || cap.changed !== true || typeof cap.image !== 'string') {
      // Nothing changed (or a drag is running): nothing leaves the machine.
      if (wasShown) out.hidden = false;
      if (!quietRead) idleTitle();
      return;
    }
    if (force) state.forceNext = false;

    const tn = now();
    let answer;
    try {
      answer = await serverCall(READ_PATH, {
        method: 'POST', bearer: true,
        body: { image: cap.image, into, targets: langs, source: 'auto', since: state.lastSeen },
        signal: abort.signal,
      });
    } catch (e) {
      state.forceNext = true;
      throw e;
    } finally {
      networkMs = Math.round(now() - tn);
    }
    if (signedOut()) return;
    const body = answer.body;
    if (!isOk(answer)) {
      state.forceNext = true;
      console.error('[read] failed:', answer.status, `code=${dash(isObj(body) ? body.code : null)}`,
        `error=${dash(isObj(body) ? body.error : null)}`, `type=${dash(answer.type)}`, `targets=${JSON.stringify(langs)}`);
      const msg = isObj(body) && typeof body.error === 'string' && body.error.trim() !== ''
        ? body.error : `The server refused the read (${answer.status}).`;
      note(msg, true);
      panelMessage(msg);
      return;
    }

    if (isObj(body.by_lang)) {
      // The lines go to the flyout: an earlier error or result must not
      // stay over the chat.
      panelClear();
      const kept = keepTranslated(body.by_lang);
      const palette = paletteOf(Object.keys(kept), p.ladder);
      const srcLines = Array.isArray(body.src_lines) ? strings(body.src_lines) : null;
      if (palette.length === 0) {
        quiet(() => api.invoke('show_flyout', { show: false }));
        if (srcLines) state.lastSeen = srcLines;
        note('nothing to translate');
        return;
      }
      await flyoutStep(() => api.invoke('show_flyout', { show: true }), signedOut);
      if (!state.flyoutPlaced) {
        await flyoutStep(async () => {
          const placed = await api.invoke('place_flyout', { prefer: null });
          state.flyoutPlaced = true;
          if (signedOut()) return;
          await api.emit('qvx:flyout-placed', placed);
        }, signedOut);
      }
      await flyoutStep(() => api.emit('qvx:translations', { by_lang: kept, langs: palette, src_lines: srcLines || [] }), signedOut);
      if (signedOut()) {
        // Signed out after the flyout came up: it holds nothing, so it goes.
        quiet(() => api.invoke('show_flyout', { show: false }));
        return;
      }
      if (srcLines) state.lastSeen = srcLines;
      const record = timingRecord({ started, captureMs, networkMs, langs: palette.map((l) => l.code), into, quietRead });
      reportReadTiming(record);
      note(readNote(palette.length, into, record.duration_ms));
      return;
    }

    if (Array.isArray(body.lines)) {
      if (body.lines.length === 0) {
        note('nothing to read');
        panelMessage('Nothing readable in the box.');
        return;
      }
      panelLines(body);
      const record = timingRecord({ started, captureMs, networkMs, langs, into, quietRead });
      reportReadTiming(record);
      const translator = isObj(body.engine) && typeof body.engine.translator === 'string' ? body.engine.translator : '';
      note(olderNote({ lines: body.lines.length, into, translator, aligned: body.aligned !== false, ms: record.duration_ms }));
      return;
    }

    // ok, but neither shape: nothing to show, and the user is told so.
    state.forceNext = true;
    console.error('[read] failed:', answer.status, 'code=-', 'error=-', `type=${dash(answer.type)}`,
      `targets=${JSON.stringify(langs)}`, 'the answer holds no lines');
    const msg = 'The server answered without any lines.';
    note(msg, true);
    panelMessage(msg);
  } catch (e) {
    if (signedOut()) return;
    console.error('[read] threw:', e);
    const msg = messageOf(e);
    note(msg, true);
    panelMessage(msg);
  } finally {
    if (state.readAbort === abort) state.readAbort = null;
    state.busy = false;
    if (readBtn) readBtn.disabled = state.asleep;
    paintIdleUpdate();
  }
}

// ---- Auto-read, sleep and wake ----

function stopLocal() {
  clearInterval(state.localTimer);
  state.localTimer = null;
}

export async function syncAuto() {
  const p = prefs();
  stopLocal();
  const enabled = p.auto === true;
  const n = Number(p.autoSecs);
  const secs = Math.max(2, Math.round(Number.isFinite(n) && n > 0 ? n : 3));
  try {
    await api.invoke('set_auto_read', { enabled, intervalSecs: secs });
  } catch (_) {
    // Without the native tick the page keeps its own time.
    if (enabled) state.localTimer = setInterval(() => { if (!state.busy) read(true); }, secs * 1000);
  }
}

function sleep() {
  state.asleep = true;
  state.sleeps += 1;
  if (state.readAbort) state.readAbort.abort();
  stopLocal();
  quiet(() => api.invoke('set_auto_read', { enabled: false }));
  panelClear();
  const b = $('read');
  if (b) b.disabled = true;
  note('asleep — sign in first', true);
}

function wake() {
  state.asleep = false;
  const b = $('read');
  if (b) b.disabled = state.busy;
  syncAuto();
  note('ready');
}

// ---- Looks ----

export function applyAlpha(winAlpha) {
  const a = alphaOf(winAlpha === undefined ? prefs().winAlpha : winAlpha);
  doc.documentElement.style.setProperty('--win-alpha', String(a));
  quiet(() => api.emit('qvx:alpha', { alpha: a }));
  return a;
}

function setEdge(colour) {
  doc.documentElement.style.setProperty('--edge', typeof colour === 'string' && colour ? colour : GOLD);
}

function setRuneHue(hue) {
  const h = Number(hue);
  if (hue !== undefined && hue !== null && Number.isFinite(h)) doc.documentElement.style.setProperty('--rune-col', `hsl(${h}, 90%, 58%)`);
}

// ---- Wiring ----

function boot() {
  if (!doc || !$('read')) return;
  makeLock('box', '#read, #clear, #lock', $('lock'));
  $('read').addEventListener('click', () => read(false));
  $('clear').addEventListener('click', () => {
    panelClear();
    note('cleared');
  });
  // ✕ only hides the box; the window lives for the whole run.
  $('close').addEventListener('click', () => {
    stopLocal();
    if (!api) return;
    quiet(() => api.invoke('show_flyout', { show: false }));
    api.window.hide().catch((e) => console.warn('[box] hide failed:', messageOf(e)));
  });
  $('box-upd').addEventListener('click', () => quiet(() => api.emit('qvx:open-settings', { anchor: 'qvx-update-install' })));
  wireResizeHandles();

  const p = prefs();
  setEdge(p.outColour);
  setRuneHue(p.hue);
  if (!api) return;
  const on = (event, fn) => api.listen(event, (e) => fn(e && e.payload));
  on('qvx:read', () => read(false));
  on('qvx:auto-read', () => { if (!state.busy) read(true); });
  on('qvx:prefs', (payload) => {
    const pl = isObj(payload) ? payload : {};
    syncAuto();
    applyAlpha(pl.winAlpha);
    setRuneHue(pl.hue);
  });
  on('qvx:output', (payload) => {
    const pl = isObj(payload) ? payload : {};
    setEdge(pl.colour);
    if (typeof pl.lang === 'string') doc.title = `${IDLE_TITLE} — ${pl.lang}`;
    syncAuto();
  });
  on('qvx:wake', wake);
  on('qvx:sleep', sleep);
  on('qvx:update', onUpdate);
  applyAlpha();
  syncAuto();
  if (!SERVER) console.warn('[read] this build has no server address');
}

boot();
