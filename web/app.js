// The settings panel (window "main"): the Preferences object every page reads,
// the tab bar, the render cycle with its small markup builders, the footer,
// and the window rules (standard size, hide instead of close, Escape).
//
// The panel is the only writer of "qvx.prefs.v5". It keeps the object in
// memory, stores it whole after every change and announces the display values
// with "qvx:prefs", so the other windows never have to poll storage.

import {
  ACTIVATION_KEY, activate, restore, clearActivation, publicIdentity, emitWake, emitSleep,
} from './activation.js';
import { openVantilOverlay, defaultLangHint, wakeFromVantilSession, PAGELANG_KEY } from './vantil-gate.js';
import { rungOf, readLanguages, saveLanguages } from './languages.js';
import { serverHost, storedToken } from './net.js';
import { EN, loadUI, t as uiText } from './i18n.js';
import { configure as configureLangMap, mountToolbar as mountLangMapToolbar } from './langmap/qvx-lang-map.js';

const QVX = window.__QVX__ || null;

export { ACTIVATION_KEY };
export const PREFS_KEY = 'qvx.prefs.v5';
export const SETUP_KEY = 'qvx.setup.v5';
export const PENDING_LANGS_KEY = 'qvx.lang.pending.v1';
export const RESET_W = 460;
export const RESET_H = 760;

// Keys and defaults, in the order the object is stored.
export const DEFAULTS = Object.freeze({
  signedIn: false,
  out: null,
  auto: false,
  autoSecs: 3,
  tts: false,
  dwell: '10',
  historyPages: 2,
  talkHold: true,
  autoSend: false,
  preset: Object.freeze(['/s', '/l', '/r']),
  presetOn: null,
  sendKey: 'Enter',
  openKey: 'Enter',
  winAlpha: 97,
  hue: 190,
  attached: null,
  hotkeys: Object.freeze({}),
  hideKey: '',
  locked: false,
  mic: '',
  autoInstall: true,
  deliver: 'type',
  deliverSet: false,
  translateKey: '',
  snipKey: '',
  outColour: null,
});

// The four key captures. Only their waiting flag matters to the shell (the
// Escape rule); the views that drive them fill in value and error.
export const HOTKEY = { value: '', capturing: false, error: '' };
export const HIDEKEY = { value: 'Alt+Backquote', capturing: false, error: '' };
export const TRANSLATE = { value: '', capturing: false, error: '' };
export const SNIPKEY = { value: 'F11', capturing: false, error: '' };
const KEY_CAPTURES = [HOTKEY, HIDEKEY, TRANSLATE, SNIPKEY];

// The in-memory object; `load` fills it at boot. The binding never changes
// after that, so other modules may hold on to it.
export const PREFS = {};
export let APP_VERSION = '5.1.3';
let tab = 'home';
let _qvxScrollUpdate = false;

// A call into the shell that may be missing, throw or reject: the panel keeps
// working and the step is skipped.
function quiet(fn) {
  try {
    const p = fn();
    if (p && typeof p.then === 'function') return p.then((v) => v, () => undefined);
    return Promise.resolve(p);
  } catch {
    return Promise.resolve(undefined);
  }
}

const isPlainObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

function readJson(key) {
  try {
    const text = localStorage.getItem(key);
    return text == null ? null : JSON.parse(text);
  } catch {
    return null;
  }
}

// ---- Preferences ----

export function load() {
  const prefs = structuredClone(DEFAULTS);
  try {
    const text = localStorage.getItem(PREFS_KEY);
    const stored = JSON.parse(text == null ? '{}' : text);
    // A stored array or scalar holds none of our keys: the defaults stand.
    if (!isPlainObject(stored)) return prefs;
    for (const k of Object.keys(prefs)) if (stored[k] !== undefined) prefs[k] = stored[k];
    // "clipboard" used to be the silent default; a user who never picked a
    // mode gets typing. Storage is rewritten so pages reading it directly
    // agree with the panel.
    if (!stored.deliverSet && (stored.deliver === undefined || stored.deliver === 'clipboard')) {
      prefs.deliver = 'type';
      if (stored.deliver === 'clipboard') {
        try { localStorage.setItem(PREFS_KEY, JSON.stringify({ ...stored, deliver: 'type' })); } catch { /* kept in memory */ }
      }
    }
  } catch {
    // unreadable storage: whatever was copied so far, which is the defaults
  }
  return prefs;
}

export function prefsPayload(p = PREFS) {
  return { auto: p.auto, autoSecs: p.autoSecs, winAlpha: p.winAlpha, hue: p.hue, autoInstall: p.autoInstall !== false };
}

function emitPrefs() {
  return quiet(() => QVX.emit('qvx:prefs', prefsPayload()));
}

export function save() {
  try { localStorage.setItem(PREFS_KEY, JSON.stringify(PREFS)); } catch { /* the in-memory object stays in force */ }
  return emitPrefs();
}

// ---- Window ----

export function fitPanel() {
  return quiet(() => QVX.window.setSize(RESET_W, RESET_H));
}

// The panel window is never closed: it hides at its standard size and keeps
// its position, its page and its tab.
export async function hideSettings() {
  await fitPanel();
  await quiet(() => QVX.window.hide());
}

export function minimise() {
  return quiet(() => QVX.window.minimize());
}

export async function openSettingsToInstall(payload) {
  if (!isPlainObject(payload) || (payload.anchor !== 'qvx-update-install' && payload.tab !== 'set')) return;
  tab = 'set';
  _qvxScrollUpdate = true;
  markTab(tab);
  render();
  await quiet(() => QVX.window.unminimize());
  await quiet(() => QVX.window.show());
  await quiet(() => QVX.window.setFocus());
}

export function applyRuneHue(h) {
  if (typeof h !== 'number' || !Number.isFinite(h)) return;
  document.documentElement.style.setProperty('--rune-col', `hsl(${h}, 90%, 58%)`);
}

// Opacity comes from storage that anything could have written; outside the
// slider's 20..100 the panel would vanish or the value would be no colour at
// all, so it is shown clamped and the stored value is left alone.
export function applyWinAlpha(a) {
  if (typeof a !== 'number' || !Number.isFinite(a)) return;
  const pct = Math.min(100, Math.max(20, a));
  document.documentElement.style.setProperty('--win-alpha', (pct / 100).toFixed(2));
}

// ---- Markup builders ----

const ENTITIES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' };
export function esc(v) {
  if (v == null) return '';
  return String(v).replace(/[&<>"]/g, (c) => ENTITIES[c]);
}

export function section(title, inner) {
  return `<div class="sect"><h4>${esc(title)}</h4>${inner == null ? '' : inner}</div>`;
}

export function row(label, note, control) {
  const noteHtml = note == null || note === '' ? '' : `<small>${esc(note)}</small>`;
  return `<div class="row"><div class="copy"><b>${esc(label)}</b>${noteHtml}</div>` +
    `<div class="ctl">${control == null ? '' : control}</div></div>`;
}

export function toggle(key, label, note) {
  const on = !!PREFS[key];
  return row(label, note, `<span class="sw${on ? ' is-on' : ''}" data-sw="${esc(key)}" role="switch" ` +
    `aria-checked="${on}" tabindex="0" title="${esc(label)}"></span>`);
}

// Options are values, or [value, text] pairs when the text differs.
export function pick(key, label, note, options) {
  const current = String(PREFS[key]);
  const opts = (options || []).map((o) => {
    const [value, text] = Array.isArray(o) ? o : [o, o];
    const sel = String(value) === current ? ' selected' : '';
    return `<option value="${esc(value)}"${sel}>${esc(text)}</option>`;
  }).join('');
  return row(label, note, `<select data-set="${esc(key)}">${opts}</select>`);
}

export function kv(key, value) {
  return `<div class="row kv"><b>${esc(key)}</b><span class="kv-v">${esc(value)}</span></div>`;
}

export function cvar(name) {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
}

// ---- Views ----

// Each tab's markup and its own handlers. The tabs' contents are filled in by
// the modules that own them; until then a tab shows an empty pane.
export const VIEWS = {
  home: () => '',
  set: () => '',
  acct: () => '',
  meme: () => '',
  about: () => '',
};
export const WIRING = {};

const PANES = ['home', 'set', 'acct', 'meme', 'about'];

function byId(id) { return document.getElementById(id); }

function clearPane(p) {
  p.hidden = true;
  p.setAttribute('aria-hidden', 'true');
  p.innerHTML = '';
}

function tabStage(body) {
  let stage = byId('tab-stage');
  if (stage) return stage;
  stage = document.createElement('div');
  stage.id = 'tab-stage';
  stage.className = 'tab-stage';
  for (const id of PANES) {
    const p = document.createElement('div');
    p.className = 'tab-pane';
    p.setAttribute('data-pane', id);
    p.setAttribute('role', 'tabpanel');
    clearPane(p);
    stage.appendChild(p);
  }
  body.appendChild(stage);
  return stage;
}

function wireControls(pane) {
  for (const sw of pane.querySelectorAll('[data-sw]')) {
    const flip = () => {
      const k = sw.getAttribute('data-sw');
      PREFS[k] = !PREFS[k];
      save();
      render();
    };
    sw.addEventListener('click', flip);
    sw.addEventListener('keydown', (e) => {
      if (e.key === ' ' || e.key === 'Enter') { e.preventDefault(); flip(); }
    });
  }
  for (const sel of pane.querySelectorAll('select[data-set]')) {
    sel.addEventListener('change', () => {
      const k = sel.getAttribute('data-set');
      PREFS[k] = String(sel.value);
      if (k === 'deliver') PREFS.deliverSet = true;
      save();
      render();
    });
  }
}

export function render() {
  const gate = byId('gate');
  const body = byId('body');
  if (!body) return;
  if (!PREFS.signedIn) {
    if (gate) gate.hidden = false;
    body.hidden = true;
    const stage = byId('tab-stage');
    if (stage) for (const p of stage.querySelectorAll('.tab-pane')) clearPane(p);
    paintFoot();
    return;
  }
  if (gate) gate.hidden = true;
  body.hidden = false;
  const same = body.getAttribute('data-tab') === tab;
  const scroll = same ? body.scrollTop : 0;
  body.setAttribute('data-tab', tab);
  const stage = tabStage(body);
  const panes = [...stage.querySelectorAll('.tab-pane')];
  if (!same) {
    // The window is transparent: the last tab's paint must be gone before
    // the new one is drawn, or it shows through.
    for (const p of panes) clearPane(p);
    void stage.offsetHeight;
  }
  let pane = null;
  for (const p of panes) {
    if (p.getAttribute('data-pane') === tab) pane = p;
    else clearPane(p);
  }
  if (pane) {
    pane.hidden = false;
    pane.removeAttribute('aria-hidden');
    const view = VIEWS[tab];
    pane.innerHTML = typeof view === 'function' ? view() : '';
    if (tab === 'meme' && typeof window.qvxMemeMounted === 'function') {
      try { window.qvxMemeMounted(); } catch (e) { console.error('[meme] mount failed:', e); }
    }
    wireControls(pane);
    if (typeof WIRING[tab] === 'function') WIRING[tab](pane);
  }
  body.scrollTop = scroll;
  if (tab === 'set' && _qvxScrollUpdate) {
    _qvxScrollUpdate = false;
    requestAnimationFrame(() => {
      const b = byId('qvx-update-install');
      if (!b) return;
      b.scrollIntoView({ block: 'center' });
      b.focus();
    });
  }
  paintFoot();
}

// ---- Footer ----

export async function openTranslator() {
  try {
    await QVX.invoke('show_box');
    await QVX.emit('qvx:read', {});
  } catch (e) {
    const msg = '[read-button] ' + (typeof e === 'string' ? e : (e && e.message) || String(e));
    quiet(() => QVX.invoke('log_js', { level: 'warn', window: 'main', msg }));
  }
}

let footWired = false;
export function paintFoot() {
  const read = byId('foot-read');
  if (read && !footWired) {
    footWired = true;
    read.addEventListener('click', () => { openTranslator(); });
  }
  const out = byId('foot-out');
  if (!out) return;
  out.style.color = '';
  // Only a language code names a language; anything else stored there
  // would be named falsely.
  const code = typeof PREFS.out === 'string' && PREFS.out !== '' ? PREFS.out : null;
  if (!PREFS.signedIn) out.textContent = 'Signed out';
  else if (code === null) out.textContent = 'No output language';
  else {
    out.textContent = 'Output: ' + code;
    const entry = isPlainObject(PREFS.ladder) ? PREFS.ladder[code] : null;
    if (isPlainObject(entry) && typeof entry.colour === 'string') out.style.color = entry.colour;
  }
}

// ---- Tabs and keys ----

function markTab(id) {
  for (const b of document.querySelectorAll('#tabs .tab')) b.classList.toggle('is-on', b.getAttribute('data-tab') === id);
}

function onTabClick(e) {
  const b = e.target instanceof Element ? e.target.closest('.tab[data-tab]') : null;
  if (!b || !e.currentTarget.contains(b)) return;
  markTab(b.getAttribute('data-tab'));
  tab = b.getAttribute('data-tab');
  render();
}

const NOT_TEXT = new Set(['checkbox', 'radio', 'range', 'button', 'submit', 'reset', 'color', 'file']);
function isTextEntry(el) {
  if (!el || el === document.body) return false;
  if (el.isContentEditable) return true;
  const t = el.tagName;
  if (t === 'TEXTAREA' || t === 'SELECT') return true;
  return t === 'INPUT' && !NOT_TEXT.has((el.getAttribute('type') || 'text').toLowerCase());
}

function dialogOpen() {
  for (const el of document.querySelectorAll('[aria-modal="true"]')) if (!el.closest('[hidden]')) return true;
  return !!document.querySelector('.qvx-langmap-backdrop.is-open, .qvx-lang-info-backdrop.is-open');
}

// Bubble phase on the window: every inner listener has had its turn and
// prevents Escape when it took it.
export function onEscape(e) {
  if (e.key !== 'Escape') return;
  if (e.defaultPrevented || e.repeat || e.ctrlKey || e.altKey || e.shiftKey || e.metaKey) return;
  if (KEY_CAPTURES.some((c) => c.capturing)) return;
  if (dialogOpen()) return;
  e.preventDefault();
  const el = document.activeElement;
  if (isTextEntry(el)) { el.blur(); return; }
  hideSettings();
}

// ---- Sign-in: the gate, the Account tab ----

// The panel's copy of the current Sign-in record, or null.
export let ACT = null;

// Steps that other parts of the panel fill in: the interface texts for a
// language, the re-binding of the stored hotkeys, the map picker's host, and
// the text of an interface key. Until they are there the step is skipped.
export const HOOKS = { loadUI, rebindKeys: null, mountLangMap: null, t: uiText };

// The world-map picker with the Home tab as its host: applying replaces the
// account's chosen list.
HOOKS.mountLangMap = ({ current, nameOf: name, apply, host, list }) => {
  configureLangMap({ setupMode: false, getCurrentLangs: () => current.slice(), getLangName: name, onApplyLanguages: apply });
  mountLangMapToolbar(host, { listRoot: list });
};

export function t(key) {
  try {
    const v = typeof HOOKS.t === 'function' ? HOOKS.t(key) : '';
    if (typeof v === 'string' && v !== '') return v;
  } catch { /* English stands */ }
  return (Object.hasOwn(EN, key) && EN[key]) || key;
}

const GATE_W = 460;
const GATE_TALL_H = Math.max(RESET_H, 820);

function gateNote(text) {
  const n = byId('gate-note');
  if (n) n.textContent = text;
}

const messageOf = (e, fallback = '') => {
  if (typeof e === 'string') return e || fallback;
  return (e && typeof e.message === 'string' && e.message) || fallback;
};

// The languages load is started, not waited for: the tabs open at once with
// the list saying it is asking, so a server slow to answer the languages can
// neither keep a signed-in user on the gate nor hold the form's button down.
// The load's promise is returned for whoever wants to follow it.
export function applyActivation(rec) {
  ACT = rec;
  PREFS.signedIn = true;
  save();
  fitPanel();
  emitWake();
  return loadLanguages();
}

export function showGateTidewell(open) {
  const asleep = byId('gate-asleep');
  const tide = byId('gate-tidewell');
  if (asleep) asleep.hidden = !!open;
  if (tide) tide.hidden = !open;
  if (open) {
    gateNote('Your password goes to ' + serverHost() + ' and nowhere else. It is not stored here.');
    const login = byId('gf-login');
    if (login) login.focus();
    quiet(() => QVX.window.setSize(GATE_W, GATE_TALL_H));
  } else {
    gateNote('Not connected.');
    quiet(() => QVX.window.setSize(RESET_W, RESET_H));
  }
}

export async function launchVantil(register) {
  try {
    await openVantilOverlay({ register: !!register, lang: defaultLangHint(PREFS.uiLang) });
    gateNote(register
      ? 'Vantil™ is on this screen — finish the invitation, then sign in there.'
      : 'Vantil™ is on this screen — cube and dragon, same account as the website.');
  } catch (e) {
    showGateTidewell(true);
    gateNote(messageOf(e, 'Could not open Vantil™ here — type your account below.'));
  }
}

export function finishVantilHandoff(payload) {
  if (PREFS.signedIn) return Promise.resolve();
  return wakeFromVantilSession(payload, {
    onOk: (rec) => { applyActivation(rec); render(); },
    onCancel: () => gateNote('Vantil™ closed. Sign in when you are ready.'),
    onErr: (e) => { showGateTidewell(true); gateNote(messageOf(e)); },
  });
}

export async function submitGate(e) {
  if (e) e.preventDefault();
  const login = (byId('gf-login')?.value || '').trim();
  const password = byId('gf-pass')?.value || '';
  if (login === '' || password === '') {
    gateNote('Both the name and the password, please.');
    return;
  }
  const go = byId('gf-go');
  if (go) go.disabled = true;
  gateNote('Asking the server…');
  try {
    const rec = await activate({ login, password, totp: (byId('gf-totp')?.value || '').trim() });
    applyActivation(rec);
    gateNote('');
    render();
  } catch (err) {
    if (err && err.code === 'TOTP_REQUIRED') {
      const code = byId('gf-totp');
      if (code) {
        code.placeholder = 'authenticator code — REQUIRED for this account';
        code.style.borderColor = '#e8bd4f';
        code.focus();
      }
    }
    gateNote(messageOf(err, 'The sign-in failed.'));
  } finally {
    if (go) go.disabled = false;
  }
}

function wireGate() {
  const on = (id, fn) => { const el = byId(id); if (el) el.addEventListener('click', fn); };
  on('btn-signin', () => { launchVantil(false); });
  on('btn-register-asleep', () => { launchVantil(true); });
  on('btn-register', () => { launchVantil(true); });
  on('btn-type-account', () => showGateTidewell(true));
  on('btn-gate-back', () => showGateTidewell(false));
  const form = byId('gate-form');
  if (form) form.addEventListener('submit', (e) => { submitGate(e); });
}

export function signOut() {
  clearActivation();
  ACT = null;
  // The next account must not see this one's list, nor get its retries.
  Object.assign(LANG, { available: [], chosen: [], default: null, loaded: false, error: '' });
  emptyRetries = 0;
  clearTimeout(retryTimer);
  retryTimer = null;
  PREFS.signedIn = false;
  save();
  emitSleep();
  render();
  fitPanel();
}

function viewAccount() {
  const id = publicIdentity(ACT);
  return section('Identity', kv('Display name', id.display_name || '—') + kv('Public handle', id.public_handle || '—')) +
    section('Session',
      '<button type="button" id="btn-signout" class="wide-btn">Sign out — the app goes back to sleep</button>' +
      '<button type="button" id="btn-quit" class="wide-btn">Quit Tessivane™ — close the app</button>');
}

function wireAccount(pane) {
  const out = pane.querySelector('#btn-signout');
  if (out) out.addEventListener('click', signOut);
  const quit = pane.querySelector('#btn-quit');
  if (quit) quit.addEventListener('click', async () => {
    quit.disabled = true;
    try {
      await QVX.invoke('quit_app');
    } catch (e) {
      quit.disabled = false;
      quit.textContent = 'Could not close — ' + messageOf(e, String(e));
    }
  });
}

VIEWS.acct = viewAccount;
WIRING.acct = wireAccount;

// ---- Account languages ----

export const LANG = { available: [], chosen: [], default: null, loaded: false, error: '' };
// An empty list is asked again after `ms`, at most `max` times in a row.
export const EMPTY_RETRY = { ms: 4000, max: 15 };
let emptyRetries = 0;
let retryTimer = null;
let showAll = false;
let langNote = '';

const codeText = (v) => (typeof v === 'string' ? v : typeof v === 'number' ? String(v) : '');

// The answer as the list can use it: codes are text, each code at most once
// (a server list with repeats must not give one language two rows or two
// rungs), names fall back to the code.
function cleanAvailable(list) {
  const seen = new Set();
  const out = [];
  for (const a of Array.isArray(list) ? list : []) {
    const code = codeText(a && a.code);
    if (code === '' || seen.has(code)) continue;
    seen.add(code);
    const name = a.name == null || a.name === '' ? code : String(a.name);
    out.push({ code, name });
  }
  return out;
}
function cleanChosen(list) {
  const seen = new Set();
  const out = [];
  for (const c of Array.isArray(list) ? list : []) {
    const code = codeText(c);
    if (code === '' || seen.has(code)) continue;
    seen.add(code);
    out.push(code);
  }
  return out;
}
const cleanDefault = (d) => (codeText(d) === '' ? null : codeText(d));

function nameOf(code) {
  const a = LANG.available.find((x) => x.code === code);
  return a ? a.name : code;
}

// The colour of an output language: gold for the default, the rung of its
// place among the chosen ones, or none.
function outColourOf(code) {
  if (code != null && code === LANG.default) return cvar('--gold');
  const i = LANG.chosen.indexOf(code);
  return i < 0 ? null : cvar(rungOf(i).css);
}

function emitOutput(lang, colour) {
  quiet(() => QVX.emit('qvx:output', { lang, colour }));
}

export function rememberLadder() {
  const ladder = Object.fromEntries(LANG.chosen.map((code, i) => {
    const r = rungOf(i);
    return [code, { name: nameOf(code), colour: cvar(r.css), seat: r.seat }];
  }));
  PREFS.langs = LANG.chosen.slice();
  PREFS.uiLang = LANG.default || 'en';
  PREFS.ladder = ladder;
  try { localStorage.setItem(PAGELANG_KEY, String(PREFS.uiLang).toLowerCase()); } catch { /* the hint is optional */ }
  // When the ladder shifts, a chosen output language takes its new rung's
  // colour, or the puck and the box edge would wear another language's.
  let moved = false;
  if (typeof PREFS.out === 'string' && PREFS.out !== LANG.default && Object.hasOwn(ladder, PREFS.out)) {
    const c = ladder[PREFS.out].colour;
    if (c !== PREFS.outColour) { PREFS.outColour = c; moved = true; }
  }
  save();
  if (moved) emitOutput(PREFS.out, PREFS.outColour);
}

function scheduleRetry() {
  clearTimeout(retryTimer);
  retryTimer = setTimeout(() => { retryTimer = null; loadLanguages(); }, EMPTY_RETRY.ms);
}

async function quietStep(fn) {
  if (typeof fn !== 'function') return true;
  try { await fn(); return true; } catch { return false; }
}

export async function loadLanguages() {
  if (!PREFS.signedIn) return;
  let ok = false;
  try {
    const a = await readLanguages();
    // Signed out while asking: the answer belongs to nobody now.
    if (!PREFS.signedIn) return;
    LANG.available = cleanAvailable(a.available);
    LANG.chosen = cleanChosen(a.chosen);
    LANG.default = cleanDefault(a.default);
    LANG.loaded = true;
    LANG.error = '';
    ok = true;
    if (Array.isArray(a.available) && LANG.available.length === 0) {
      if (PREFS.signedIn && emptyRetries < EMPTY_RETRY.max) {
        emptyRetries += 1;
        scheduleRetry();
      }
    } else if (LANG.available.length > 0) {
      emptyRetries = 0;
    }
    const token = storedToken();
    (await quietStep(HOOKS.loadUI && (() => HOOKS.loadUI(LANG.default || 'en', token)))) &&
      (await quietStep(rememberLadder)) &&
      (await quietStep(HOOKS.rebindKeys));
    if (PREFS.out == null && LANG.default) {
      PREFS.out = LANG.default;
      PREFS.outColour = null;
      save();
    }
  } catch (e) {
    if (!PREFS.signedIn) return;
    LANG.loaded = true;
    LANG.error = messageOf(e, 'The languages could not be loaded.');
  }
  if (ok) {
    try { await applyPendingSetupLanguages(); } catch (e) { console.warn('[setup-langs]', messageOf(e, String(e))); }
  }
  render();
}

let pendingBusy = false;
export async function applyPendingSetupLanguages() {
  const rec = readJson(PENDING_LANGS_KEY);
  if (!isPlainObject(rec) || !Array.isArray(rec.codes) || rec.codes.length === 0) return;
  const drop = () => { try { localStorage.removeItem(PENDING_LANGS_KEY); } catch { /* tried */ } };
  if (LANG.chosen.length > 0) { drop(); return; }
  if (LANG.available.length === 0) return;
  if (pendingBusy) return;
  const offered = new Set(LANG.available.map((a) => a.code));
  const keep = cleanChosen(rec.codes).filter((c) => offered.has(c));
  if (keep.length === 0) { drop(); return; }
  // The picks are forgotten only once the server has them: a failed save
  // keeps them for the next load.
  pendingBusy = true;
  try {
    if (await pushLanguages(keep)) drop();
  } finally {
    pendingBusy = false;
  }
}

// Saves run one after another, and a tick's list is built when its turn
// comes, from the last answer: two quick ticks both reach the server.
// `languages` is a list, or a function from the current chosen list to one.
let saveChain = Promise.resolve();
export function pushLanguages(languages, def) {
  const run = saveChain.then(() => pushNow(languages, def));
  saveChain = run.then(() => {}, () => {});
  return run;
}

async function pushNow(languages, def) {
  langNote = 'Saving…';
  const note = byId('lang-note');
  if (note) note.textContent = langNote;
  const before = LANG.default;
  let ok = false;
  try {
    const list = cleanChosen(typeof languages === 'function' ? languages(LANG.chosen.slice()) : languages);
    const d = def === '' || def == null ? undefined : def;
    const a = await saveLanguages(list, d);
    LANG.chosen = Array.isArray(a.chosen) ? cleanChosen(a.chosen) : list;
    LANG.default = 'default' in a ? cleanDefault(a.default) : (d === undefined ? before : cleanDefault(d));
    rememberLadder();
    if (LANG.default && LANG.default !== before) {
      await quietStep(HOOKS.loadUI && (() => HOOKS.loadUI(LANG.default, storedToken())));
      if (PREFS.out == null || PREFS.out === before) {
        PREFS.out = LANG.default;
        PREFS.outColour = null;
        save();
        emitOutput(LANG.default, null);
      }
    }
    langNote = '';
    ok = true;
  } catch (e) {
    langNote = messageOf(e, 'The languages could not be saved.');
  }
  render();
  return ok;
}

export function pickOutput(code) {
  const colour = outColourOf(code);
  PREFS.out = code;
  PREFS.outColour = colour;
  save();
  emitOutput(code, colour);
  render();
}

const byName = new Intl.Collator(undefined, { sensitivity: 'base' });

function langRow(a, { chosen, index, isDefault, isOut }) {
  const outMark = isOut ? ' <i>out</i>' : '';
  if (isDefault) {
    return `<div class="langpick is-on is-default" data-lang="${esc(a.code)}" title="${esc(a.name + ' — your language, always available')}">` +
      '<span class="star" title="Always yours">★</span>' +
      `<button type="button" class="seat is-gold${isOut ? ' is-out' : ''}" data-outlang="${esc(a.code)}" ` +
      `title="${esc(a.name + ' — speak in your own language. Click to make it the output.')}"></button>` +
      `<span class="nm">${esc(a.name)}${outMark}</span></div>`;
  }
  const r = chosen ? rungOf(index) : null;
  const tip = chosen ? `${a.name} — ${r.name}. Click to send in this language.` : 'Tick it first';
  return `<div class="langpick${chosen ? ' is-on' : ''}" data-lang="${esc(a.code)}" title="${esc(a.name)}">` +
    `<input type="checkbox" data-langpick="${esc(a.code)}"${chosen ? ' checked' : ''}>` +
    `<button type="button" class="seat${isOut ? ' is-out' : ''}" data-outlang="${esc(a.code)}"` +
    `${r ? ` data-seat="${r.seat}"` : ' disabled'} title="${esc(tip)}"></button>` +
    `<span class="nm">${esc(a.name)}${outMark}</span></div>`;
}

export function viewLanguages() {
  if (!LANG.loaded) return section('Languages', `<p class="lang-msg">${esc(t('lang.asking'))}</p>`);
  if (LANG.error) return section('Languages', `<p class="lang-msg">${esc(LANG.error)}</p>`);
  if (LANG.available.length === 0) return section('Languages', `<p class="lang-msg">${esc(t('lang.none'))}</p>`);

  const def = LANG.default;
  const opts = (def == null ? '<option value="" selected disabled>—</option>' : '') +
    LANG.available.map((a) => `<option value="${esc(a.code)}"${a.code === def ? ' selected' : ''}>${esc(a.name)}</option>`).join('');
  const defaultSect = section('Default language',
    row('Spoken out as', t('default.note'), `<select data-langdefault>${opts}</select>`));

  const chosenSet = new Set(LANG.chosen);
  const others = LANG.available.filter((a) => a.code !== def);
  const sortGroup = (g) => g.sort((x, y) => byName.compare(x.name, y.name));
  const on = sortGroup(others.filter((a) => chosenSet.has(a.code)));
  const off = sortGroup(others.filter((a) => !chosenSet.has(a.code)));
  const limit = !showAll && on.length > 0;
  const rows = [];
  if (def != null) rows.push(langRow({ code: def, name: nameOf(def) }, { isDefault: true, isOut: PREFS.out === def }));
  for (const a of on) rows.push(langRow(a, { chosen: true, index: LANG.chosen.indexOf(a.code), isOut: PREFS.out === a.code }));
  if (!limit) for (const a of off) rows.push(langRow(a, { chosen: false, isOut: PREFS.out === a.code }));
  const more = on.length > 0 && off.length > 0
    ? `<button type="button" class="morebtn" data-langs-more>${esc(showAll ? 'Show only the ones I use' : `Show all languages — ${off.length} more`)}</button>`
    : '';
  return defaultSect + section('Languages',
    '<div id="qvx-lang-toolbar-host" class="qvx-lang-toolbar-host"></div>' +
    `<div id="langpicks" class="langpicks">${rows.join('')}</div>` + more +
    `<p id="lang-note" class="lang-note">${esc(langNote)}</p>`);
}

export function wireLanguages(pane) {
  const sel = pane.querySelector('select[data-langdefault]');
  if (sel) sel.addEventListener('change', () => { pushLanguages((chosen) => chosen, String(sel.value)); });
  for (const box of pane.querySelectorAll('input[data-langpick]')) {
    box.addEventListener('change', () => {
      const code = box.getAttribute('data-langpick');
      const tick = box.checked;
      pushLanguages((chosen) => (tick ? (chosen.includes(code) ? chosen : [...chosen, code]) : chosen.filter((c) => c !== code)));
    });
  }
  for (const b of pane.querySelectorAll('[data-outlang]')) {
    b.addEventListener('click', () => { if (!b.disabled) pickOutput(b.getAttribute('data-outlang')); });
  }
  const more = pane.querySelector('[data-langs-more]');
  if (more) more.addEventListener('click', () => { showAll = !showAll; render(); });
  if (typeof HOOKS.mountLangMap === 'function' && pane.querySelector('#langpicks')) {
    try {
      HOOKS.mountLangMap({
        current: LANG.chosen.slice(),
        nameOf,
        apply: (codes) => pushLanguages((Array.isArray(codes) ? codes : []).filter((c) => c && c !== 'mzbin')),
        host: pane.querySelector('#qvx-lang-toolbar-host'),
        list: pane.querySelector('#langpicks'),
      });
    } catch (e) {
      console.warn('[qvx-langmap]', messageOf(e, String(e)));
    }
  }
}

VIEWS.home = viewLanguages;
WIRING.home = wireLanguages;

// ---- Boot ----

function setupDone() {
  const rec = readJson(SETUP_KEY);
  return isPlainObject(rec) && !!rec.done;
}

function listen(event, fn) {
  quiet(() => QVX.listen(event, (e) => fn(e && e.payload)));
}

function boot() {
  if (!setupDone()) {
    location.replace('setup.html');
    return;
  }
  Object.assign(PREFS, load());
  tab = 'home';

  listen('qvx:open-settings', openSettingsToInstall);
  const tabs = byId('tabs');
  if (tabs) tabs.addEventListener('click', onTabClick);
  listen('qvx:locks', (p) => {
    PREFS.locked = !!(isPlainObject(p) && p.locked);
    save();
    render();
  });
  const min = byId('btn-min');
  if (min) min.addEventListener('click', () => { minimise(); });
  const close = byId('btn-close');
  if (close) close.addEventListener('click', () => { hideSettings(); });
  window.addEventListener('keydown', onEscape);
  listen('qvx:vantil-session', (p) => finishVantilHandoff(p == null ? {} : p));
  wireGate();

  applyWinAlpha(PREFS.winAlpha);
  applyRuneHue(PREFS.hue);
  emitPrefs();

  const rec = restore();
  if (rec) applyActivation(rec);
  else {
    PREFS.signedIn = false;
    save();
  }
  render();
  fitPanel();

  quiet(() => QVX.app.version()).then((v) => {
    if (typeof v !== 'string' || v === '') return;
    APP_VERSION = v;
    const size = byId('foot-size');
    if (size) size.textContent = `${RESET_W} × ${RESET_H} · v${v}`;
  });
}

boot();
