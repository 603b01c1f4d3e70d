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
import { serverHost, storedToken, PREFS_KEY } from './net.js';
import { EN, loadUI, t as uiText } from './i18n.js';
import { configure as configureLangMap, mountToolbar as mountLangMapToolbar, compareNames } from './langmap/qvx-lang-map.js';

const QVX = window.__QVX__ || null;

export { ACTIVATION_KEY };
export { PREFS_KEY };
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
  wireKeyButtons(pane);
  for (const sel of pane.querySelectorAll('select[data-set]')) {
    sel.addEventListener('change', () => {
      const k = sel.getAttribute('data-set');
      // A key whose default is a number keeps a number (the flyout counts
      // its pages with it); every other select stores its text.
      PREFS[k] = typeof DEFAULTS[k] === 'number' ? Number(sel.value) : String(sel.value);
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

// ---- Meme tab ----
// The composer that draws on the stage and answers these controls is meme.js;
// the capture key's button is wired with the other key buttons.
export function viewMeme() {
  const keyText = SNIPKEY.capturing ? 'press a key…' : (SNIPKEY.value || 'F11');
  const keyErr = SNIPKEY.error ? `<p class="hint key-err">${esc(SNIPKEY.error)}</p>` : '';
  return section('Meme Generator',
    '<div class="meme">' +
      '<div class="meme-bar">' +
        '<button type="button" class="pbtn meme-go" data-meme="capture">Meme Capture</button>' +
        `<button type="button" class="keybtn${SNIPKEY.capturing ? ' is-capturing' : ''}" data-snipkey title="Capture hotkey">${esc(keyText)}</button>` +
      '</div>' + keyErr +
      '<div id="meme-stage" class="meme-stage is-empty">' +
        '<canvas id="meme-canvas" width="600" height="420" aria-label="Meme stage"></canvas>' +
      '</div>' +
      '<div class="meme-row">' +
        '<div class="pbtns meme-pos">' +
          '<button type="button" class="pbtn is-on" data-meme="top">Top</button>' +
          '<button type="button" class="pbtn" data-meme="bottom">Bottom</button>' +
        '</div>' +
        '<input id="meme-text" type="text" maxlength="90" autocomplete="off" placeholder="Caption — shows on the image live">' +
      '</div>' +
      '<div class="meme-row">' +
        '<div class="pbtns meme-out">' +
          '<button type="button" class="pbtn" data-meme="clip">Clipboard</button>' +
          '<button type="button" class="pbtn" data-meme="saveas">Save As</button>' +
          '<button type="button" class="pbtn" data-meme="both">Both</button>' +
        '</div>' +
        '<span id="meme-made" class="hint">0 memes made</span>' +
      '</div>' +
      '<p class="hint meme-foot">The <b>⠁⠝⠑</b> mark (top-left, near-invisible) and your <b>#MORVELT</b> credit ' +
        '(bottom-right) are baked into every save. Free mode snips the screen the puck is on; attached snips only that game.</p>' +
    '</div>');
}
VIEWS.meme = viewMeme;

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
  const sortGroup = (g) => g.sort((x, y) => compareNames(x.name, y.name));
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

// ---- Home, Settings and About ----

// A command call that fails cleanly outside the shell, so every caller has
// one error path.
function invoke(name, args) {
  if (!QVX || typeof QVX.invoke !== 'function') return Promise.reject(new Error('the program is not reachable from this page'));
  try {
    return Promise.resolve(QVX.invoke(name, args));
  } catch (e) {
    return Promise.reject(e);
  }
}

const errText = (e) => messageOf(e, String(e));

export function hint(text, cls = '') {
  return `<p class="hint${cls ? ' ' + cls : ''}">${esc(text)}</p>`;
}

function lead(main, sub) {
  return `<p class="page-lead">${esc(main)}<small>${esc(sub)}</small></p>`;
}

const option = (value, text, selected, extra = '') =>
  `<option value="${esc(value)}"${selected ? ' selected' : ''}${extra}>${esc(text)}</option>`;

// ---- Key capture ----

// What each capture binds through, where the player's choice is kept, and
// what its button shows before the native side has been asked.
export const captureHotkey = (e) => onCaptureKey(HOTKEY, e);
export const captureHideKey = (e) => onCaptureKey(HIDEKEY, e);
export const captureTranslateKey = (e) => onCaptureKey(TRANSLATE, e);
export const captureSnipKey = (e) => onCaptureKey(SNIPKEY, e);
const KEY_META = new Map([
  [HOTKEY, { set: 'set_hotkey', get: 'get_hotkey', pref: null, empty: 'F10', attr: 'data-hotkey', handler: captureHotkey }],
  [HIDEKEY, { set: 'set_hide_hotkey', get: 'get_hide_hotkey', pref: 'hideKey', empty: 'Alt+Backquote', attr: 'data-hidekey', handler: captureHideKey }],
  [TRANSLATE, { set: 'set_translate_hotkey', get: 'get_translate_hotkey', pref: 'translateKey', empty: 'Backquote', attr: 'data-translatekey', handler: captureTranslateKey }],
  [SNIPKEY, { set: 'set_snip_hotkey', get: 'get_snip_hotkey', pref: 'snipKey', empty: 'F11', attr: 'data-snipkey', handler: captureSnipKey }],
]);

// A modifier alone is no binding. Besides the four the browser names, X11
// keyboards report the level-3 shift and Super/Hyper under their own names.
const MODIFIER_KEYS = new Set(['Control', 'Alt', 'Shift', 'Meta', 'AltGraph', 'OS', 'Super', 'Hyper']);

export function accelerator(e) {
  const key = e && typeof e.key === 'string' ? e.key : '';
  if (key === '' || MODIFIER_KEYS.has(key)) return null;
  const parts = [];
  if (e.ctrlKey) parts.push('Ctrl');
  if (e.altKey) parts.push('Alt');
  if (e.shiftKey) parts.push('Shift');
  if (e.metaKey) parts.push('Super');
  let name;
  if (/^F[1-9][0-9]?$/.test(key)) name = key;
  else if (key === ' ') name = 'Space';
  else if ([...key].length === 1) name = key.toUpperCase();
  else name = key[0].toUpperCase() + key.slice(1);
  parts.push(name);
  return parts.join('+');
}

// The talk key is remembered per target: free mode, or one game window by title.
export function hotkeyKeyFor() {
  const a = PREFS.attached;
  return isPlainObject(a) ? 'game:' + (a.title == null ? '' : String(a.title)) : 'free';
}

const hotkeyMap = () => (isPlainObject(PREFS.hotkeys) ? PREFS.hotkeys : {});

export function keyLabel(rec) {
  if (rec.capturing) return 'press a key…';
  return rec.value || KEY_META.get(rec).empty;
}

// The key button of a record; the Meme tab puts SNIPKEY's under its own row.
export function keyButton(rec) {
  const m = KEY_META.get(rec);
  return `<button type="button" class="keybtn${rec.capturing ? ' is-capturing' : ''}" ${m.attr}>${esc(keyLabel(rec))}</button>`;
}

export function keyError(rec) {
  return rec.error ? hint(rec.error, 'key-err') : '';
}

export function startCapture(rec) {
  const m = KEY_META.get(rec);
  rec.capturing = true;
  rec.error = '';
  render();
  // Capture phase on the window: the key is seen before any other listener
  // of the page, the Escape rule included.
  window.addEventListener('keydown', m.handler, true);
}

function onCaptureKey(rec, e) {
  const acc = accelerator(e);
  if (acc === null) return;
  e.preventDefault();
  const m = KEY_META.get(rec);
  window.removeEventListener('keydown', m.handler, true);
  rec.capturing = false;
  // The focused key button must not take Space or Enter as a click that
  // would start the capture again.
  const el = document.activeElement;
  if (el && el.classList && el.classList.contains('keybtn')) el.blur();
  return bindCaptured(rec, acc);
}

async function bindCaptured(rec, acc) {
  const m = KEY_META.get(rec);
  const target = hotkeyKeyFor();
  try {
    const v = await invoke(m.set, { accelerator: acc });
    rec.value = typeof v === 'string' && v !== '' ? v : acc;
    rec.error = '';
    if (m.pref) PREFS[m.pref] = rec.value;
    else PREFS.hotkeys = { ...hotkeyMap(), [target]: rec.value };
    save();
  } catch (e) {
    // The earlier key and the stored choice stay; only the refusal shows.
    rec.error = errText(e);
  }
  render();
}

export function wireKeyButtons(pane) {
  for (const [rec, m] of KEY_META) {
    for (const b of pane.querySelectorAll(`[${m.attr}]`)) b.addEventListener('click', () => startCapture(rec));
  }
}

export async function loadHotkey() {
  try {
    const v = await invoke('get_hotkey');
    HOTKEY.value = typeof v === 'string' && v !== '' ? v : 'F10';
    HOTKEY.error = '';
  } catch (e) {
    // A key the native side lost after a keyboard change reads as refused.
    HOTKEY.value = 'F10';
    HOTKEY.error = errText(e);
  }
}

// The native side starts every launch on its default, so a stored choice is
// bound again; without one the panel shows what is bound.
async function loadStoredKey(rec) {
  const m = KEY_META.get(rec);
  const stored = PREFS[m.pref];
  try {
    const v = typeof stored === 'string' && stored !== ''
      ? await invoke(m.set, { accelerator: stored })
      : await invoke(m.get);
    if (typeof v === 'string' && v !== '') rec.value = v;
    rec.error = '';
  } catch (e) {
    rec.error = errText(e);
  }
}
export const loadHideKey = () => loadStoredKey(HIDEKEY);
export const loadTranslateKey = () => loadStoredKey(TRANSLATE);
export const loadSnipKey = () => loadStoredKey(SNIPKEY);

export async function rebindKeys() {
  await loadHotkey();
  await loadHideKey();
  await loadTranslateKey();
  await loadSnipKey();
}
HOOKS.rebindKeys = rebindKeys;

export async function applyHotkeyForTarget() {
  const map = hotkeyMap();
  const target = hotkeyKeyFor();
  const want = Object.hasOwn(map, target) && typeof map[target] === 'string' && map[target] !== '' ? map[target] : null;
  if (want === null) return loadHotkey();
  try {
    const v = await invoke('set_hotkey', { accelerator: want });
    HOTKEY.value = typeof v === 'string' && v !== '' ? v : want;
    HOTKEY.error = '';
  } catch (e) {
    HOTKEY.error = errText(e);
  }
}

// ---- Attaching to a game window ----

export const COACH_KEY = 'qvx.coach.box.v1';
const FREE_OPTION = 'Free mode — works everywhere';

const attachedEntry = () => (isPlainObject(PREFS.attached) ? PREFS.attached : null);

export function attachStatus() {
  const a = attachedEntry();
  return a ? 'Attached — ' + (a.title == null ? '' : String(a.title)) : 'Free mode — reads wherever the puck sits';
}

export function viewAttach() {
  const a = attachedEntry();
  const opts = option('', FREE_OPTION, !a) + (a ? option(a.hwnd, a.title, true) : '');
  const talk = a ? 'The talk key is remembered for ' + (a.title == null ? '' : String(a.title)) + '. Free mode has its own.'
    : 'Free mode: the talk key works in any program.';
  return section('Connect to a window',
    `<p class="attach-status">${esc(attachStatus())}</p>` +
    `<select id="attach-pick" class="attach-pick" data-attach aria-label="Connect to a window">${opts}</select>` +
    hint(t('attach.note')) + hint(t('attach.need')) + hint(talk));
}

async function fillAttachList(sel) {
  const a = attachedEntry();
  let html;
  try {
    const list = await invoke('list_windows');
    html = option('', FREE_OPTION, !a) + (Array.isArray(list) ? list : [])
      .filter((w) => isPlainObject(w) && w.hwnd != null)
      .map((w) => option(w.hwnd, w.title, !!a && String(w.hwnd) === String(a.hwnd))).join('');
  } catch (e) {
    html = option('', FREE_OPTION, !a) + option('', errText(e), false, ' disabled');
  }
  // A later render has drawn a new picker; this answer is for the old one.
  if (sel.isConnected) sel.innerHTML = html;
}

async function onAttachChange(sel) {
  const value = sel.value;
  try {
    if (value === '') {
      await invoke('detach_window');
      PREFS.attached = null;
    } else {
      const chosen = sel.selectedOptions && sel.selectedOptions[0];
      const title = chosen ? chosen.textContent : '';
      const a = await invoke('attach_window', { hwnd: Number(value), title });
      PREFS.attached = isPlainObject(a) ? { hwnd: a.hwnd, title: a.title } : { hwnd: Number(value), title };
    }
    save();
    await applyHotkeyForTarget();
  } catch (e) {
    HOTKEY.error = errText(e);
  }
  render();
}

function wireAttach(pane) {
  const sel = pane.querySelector('select[data-attach]');
  if (!sel) return;
  sel.addEventListener('change', () => { onAttachChange(sel); });
  fillAttachList(sel);
}

function coachDismissed() {
  try { return localStorage.getItem(COACH_KEY) === '1'; } catch { return false; }
}

export function viewHowBox() {
  const items = [1, 2, 3, 4, 5, 6].map((i) => `<li>${esc(t('puck.how.' + i))}</li>`).join('');
  const ok = coachDismissed() ? '' : '<button type="button" class="pbtn" data-coach-ok>Got it</button>';
  return section('After you hit the puck', `<ol class="howto">${items}</ol>${ok}`);
}

function wireHowBox(pane) {
  const b = pane.querySelector('[data-coach-ok]');
  if (b) b.addEventListener('click', () => {
    try { localStorage.setItem(COACH_KEY, '1'); } catch { /* shown again next time */ }
    render();
  });
}

// ---- Home ----

const presetList = () => {
  const p = Array.isArray(PREFS.preset) ? PREFS.preset : [];
  return [0, 1, 2].map((i) => (p[i] == null ? '' : String(p[i])));
};

export function viewPresets() {
  const btn = (value, label, on, title) =>
    `<button type="button" class="pbtn${on ? ' is-on' : ''}" data-preseton="${esc(value)}"${title ? ` title="${esc(title)}"` : ''}>${esc(label)}</button>`;
  const buttons = [btn('', 'Plain', PREFS.presetOn == null, '')];
  presetList().forEach((text, i) => {
    const label = text.trim();
    if (label !== '') buttons.push(btn(i, label, PREFS.presetOn === i, 'Send with ' + label + ' in front'));
  });
  return section('Send to', `<div class="pbtns">${buttons.join('')}</div>` +
    hint('Put in front of everything you send. Edit them in Settings.'));
}

export function viewHome() {
  const ttsOn = !!PREFS.tts;
  const tts = section('Read it out loud',
    `<div class="pbtns"><button type="button" class="pbtn${ttsOn ? ' is-on' : ''}" data-tts="1">Speak on</button>` +
    `<button type="button" class="pbtn${ttsOn ? '' : ' is-on'}" data-tts="">Off</button></div>` + hint(t('tts.hint')));
  const locked = !!PREFS.locked;
  const frames = section('The frames',
    `<div class="pbtns"><button type="button" class="pbtn${locked ? ' is-on' : ''}" data-lockall>${locked ? 'Unlock windows' : 'Lock windows'}</button></div>` +
    hint('Lock on the box or here: clicks pass through to the game. Locked looks different — gold corner arrows fade and the runes take the border. Only Read, Clear and the language dots still answer.'));
  const keepUp = section('Keep up',
    toggle('auto', 'Auto translate', 'Re-reads the box every ' + PREFS.autoSecs + 's and keeps up as lines arrive.') +
    pick('dwell', 'Keep translation on screen', t('dwell.note'), ['5', '10', '15', 'infinite']));
  // A failed attach or detach is the talk key's error; Home has no talk key
  // row, so it is shown under the picker where the change was made.
  return lead(t('home.lead'), t('home.lead.sub')) + viewAttach() + keyError(HOTKEY) + viewHowBox() + tts + frames + viewPresets() +
    viewLanguages() + keepUp;
}

async function toggleLocks() {
  try {
    PREFS.locked = (await invoke('toggle_all_locks')) === true;
    save();
    render();
  } catch (e) {
    console.warn('[locks] failed:', errText(e));
  }
}

function wireHome(pane) {
  wireAttach(pane);
  wireHowBox(pane);
  for (const b of pane.querySelectorAll('[data-tts]')) b.addEventListener('click', () => {
    PREFS.tts = b.getAttribute('data-tts') !== '';
    save();
    render();
  });
  const lock = pane.querySelector('[data-lockall]');
  if (lock) lock.addEventListener('click', () => { toggleLocks(); });
  for (const b of pane.querySelectorAll('[data-preseton]')) b.addEventListener('click', () => {
    const v = b.getAttribute('data-preseton');
    PREFS.presetOn = v === '' ? null : Number(v);
    save();
    render();
  });
  wireLanguages(pane);
}

// ---- Settings ----

export function viewHardware() {
  const mic = typeof PREFS.mic === 'string' ? PREFS.mic : '';
  const micOpts = option('', 'System default', mic === '') + (mic !== '' ? option(mic, mic, true) : '');
  return section('Hardware',
    row('Microphone', t('mic.note'), `<select id="mic-pick" data-set="mic">${micOpts}</select>`) +
    pick('deliver', 'Send the translation by', t('deliver.note'), [
      ['type', 'Type (default) - widest game support'],
      ['paste', 'Paste - one Ctrl+V for you'],
      ['clipboard', 'Clipboard — pastes after channel preset'],
    ]) +
    hint(t('hardware.hint')));
}

// A failing list is one option holding the reason, so "no microphone"
// reads as a state; choosing it stores the system default.
async function fillMics(sel) {
  const mic = typeof PREFS.mic === 'string' ? PREFS.mic : '';
  let html;
  try {
    const list = await invoke('list_microphones');
    html = option('', 'System default', mic === '') + (Array.isArray(list) ? list : [])
      .filter((m) => isPlainObject(m) && typeof m.name === 'string')
      .map((m) => option(m.name, m.name + (m.is_default === true ? ' (system default)' : ''), m.name === mic)).join('');
  } catch (e) {
    html = option('', errText(e), true);
  }
  if (sel.isConnected) sel.innerHTML = html;
}

// ---- Updates ----

export const UPD = { note: '', available: null };
let updBusy = false;
const UPD_IDLE = 'Checked when the program starts. Auto install is on.';

const updLabel = () => (UPD.available ? 'Install ' + UPD.available : 'Check now');

export function viewUpdates() {
  const label = updLabel();
  return section('Updates',
    row('Update channel', t('update.note'),
      `<button type="button" id="qvx-update-install" class="pbtn" data-updates${updBusy ? ' disabled' : ''}>${esc(label)}</button>`) +
    toggle('autoInstall', 'Auto install', 'On by default. Opening Tessivane™ installs a signed update so old builds do not sit around.') +
    `<p id="upd-note" class="hint">${esc(UPD.note || UPD_IDLE)}</p>`);
}

// The update rows follow the state in place. A download reports up to ten
// times a second; rebuilding the pane for each would throw away what the
// player is typing, move the caret, close an open select and ask the core
// for the microphones and windows again.
function paintUpdRows() {
  const n = byId('upd-note');
  if (n && n.textContent !== (UPD.note || UPD_IDLE)) n.textContent = UPD.note || UPD_IDLE;
  const b = byId('qvx-update-install');
  if (b && b.textContent !== updLabel()) b.textContent = updLabel();
}

export async function runUpdateButton() {
  if (updBusy) return;
  updBusy = true;
  const b = byId('qvx-update-install');
  if (b) b.disabled = true;
  try {
    await invoke('update_check', { install: !!UPD.available });
  } catch (e) {
    UPD.note = 'Update check failed — ' + errText(e);
    paintUpdRows();
  } finally {
    updBusy = false;
    const now = byId('qvx-update-install');
    if (now) now.disabled = false;
  }
}

const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

export function speedText(bps) {
  const b = num(bps);
  if (b >= 1e6) return (b / 1e6).toFixed(1) + ' MB/s';
  if (b >= 1e3) return Math.round(b / 1e3) + ' KB/s';
  return '';
}

export function updateNote(p) {
  const v = p.version == null ? '' : String(p.version);
  switch (p.state) {
    case 'checking': return 'Asking ' + serverHost() + '…';
    case 'none': return 'Up to date.';
    case 'available': return 'Version ' + v + ' — the puck is taking it down.';
    case 'downloading': {
      const speed = speedText(p.bps);
      const total = num(p.total);
      return 'Downloading ' + v + '…' + (speed ? ' ' + speed : '') +
        (total > 0 ? ' · ' + Math.round(num(p.received) / total * 100) + '%' : '');
    }
    case 'installing': return 'Installing ' + v + '…';
    case 'installed': return 'Installed ' + v + ' — click the blinking puck, then keep working. It takes over when the app closes.';
    case 'error': return 'Update trouble: ' + (p.detail == null || p.detail === '' ? 'unknown' : String(p.detail));
    default: return '';
  }
}

export function onUpdate(payload) {
  const p = isPlainObject(payload) ? payload : {};
  UPD.note = updateNote(p);
  if (p.state === 'available') UPD.available = p.version == null ? null : String(p.version);
  else if (p.state === 'none' || p.state === 'installed') UPD.available = null;
  // Never a tab switch, a focus grab or a rebuilt pane for an update: the
  // rows on screen, if any, follow.
  paintUpdRows();
}

export function viewSettings() {
  const p = presetList();
  const presetRow = (i) => row('Preset ' + (i + 1), i === 0 ? 'Prefix sent before your text.' : '',
    `<input type="text" data-preset="${i}" value="${esc(p[i])}" title="e.g. /s /l /r" spellcheck="false">`);
  const talk = section('Talk button',
    row('Hold this to speak', 'Click, then press the key you want. Hold it to talk. Translate now, below, is the one that reads the box.',
      keyButton(HOTKEY)) + keyError(HOTKEY) +
    toggle('talkHold', 'Press and hold to speak', t('talk.hold')) +
    toggle('autoSend', 'Auto send', t('talk.autosend')) +
    row('Hide everything', 'Clears the screen — puck, frames and settings. Press it again to bring the puck and the reading frame back.',
      keyButton(HIDEKEY)) + keyError(HIDEKEY) +
    row('Translate now', 'One press translates - like clicking the puck or Read. For games that will not let you click without losing focus.',
      keyButton(TRANSLATE)) + keyError(TRANSLATE));
  const presets = section('Presets', presetRow(0) + presetRow(1) + presetRow(2) +
    pick('openKey', 'Open chat first', 'Pressed before typing, to open the game chat. Enter fits most games; some use T or Y. If the chat line is already open, pick None — Enter would send an empty line first.',
      ['Enter', 'T', 'Y', 'U', 'None']) +
    pick('sendKey', 'Send key', 'Pressed after the text is typed.', ['Enter', 'Ctrl+Enter', 'None']));
  const history = section('History', pick('historyPages', 'Pages kept in memory', t('history.note'), ['1', '2', '3']));
  const hue = num(PREFS.hue);
  const win = section('Window',
    row('Background transparency', t('window.note'),
      `<input type="range" min="20" max="100" step="1" data-alpha value="${esc(num(PREFS.winAlpha))}">`) +
    row('Rune and counter colour', 'The hue of the reader lock-runes, these fireflies, and the puck second counter.',
      `<input type="range" min="0" max="360" step="1" data-hue value="${esc(hue)}">` +
      `<span class="hue-sw" data-hue-sw style="${esc(swatchStyle(hue))}"></span>`) +
    hint('Size resets to ' + RESET_W + ' × ' + RESET_H + ' on close. Position is remembered.'));
  return lead(t('set.lead'), t('set.lead.sub')) + viewAttach() + viewHardware() + talk + presets + history + win + viewUpdates();
}

const swatchStyle = (h) => `background: hsl(${h}, 90%, 55%); box-shadow: 0 0 6px hsl(${h}, 90%, 55%);`;

function wireSettings(pane) {
  wireAttach(pane);
  const mic = pane.querySelector('#mic-pick');
  if (mic) fillMics(mic);
  for (const inp of pane.querySelectorAll('input[data-preset]')) inp.addEventListener('change', () => {
    const i = Number(inp.getAttribute('data-preset'));
    const list = presetList();
    list[i] = inp.value;
    PREFS.preset = list;
    // Typing a prefix turns it on when none is on; editing one while
    // another is on does not switch channels.
    if (PREFS.presetOn == null && inp.value.trim() !== '') PREFS.presetOn = i;
    save();
    render();
  });
  const alpha = pane.querySelector('input[data-alpha]');
  if (alpha) alpha.addEventListener('input', () => {
    PREFS.winAlpha = Number(alpha.value);
    save();
    document.documentElement.style.setProperty('--win-alpha', (PREFS.winAlpha / 100).toFixed(2));
  });
  const hue = pane.querySelector('input[data-hue]');
  const sw = pane.querySelector('[data-hue-sw]');
  if (hue) hue.addEventListener('input', () => {
    PREFS.hue = Number(hue.value);
    save();
    applyRuneHue(PREFS.hue);
    if (sw) sw.setAttribute('style', swatchStyle(PREFS.hue));
  });
  const upd = pane.querySelector('[data-updates]');
  if (upd) upd.addEventListener('click', () => { runUpdateButton(); });
}

// ---- About ----

// The two house links. Both lie under the product website's origin, a build
// setting the shell hands over: of the maker's sites `open_url` lets only
// that one through besides the server and the login site.
// Each is labelled by what it opens: both share one host, so the host name
// cannot tell them apart.
export function aboutLinks() {
  const site = QVX && typeof QVX.site === 'string' ? QVX.site : '';
  return site === '' ? [] : [
    { url: site + '/', label: 'Tessivane™ website' },
    { url: site + '/morvelt/', label: 'MORVELT home site' },
  ];
}

export const WHAT_NEW_DAYS = 90;
export const WHAT_NEW = { loaded: false, error: '', entries: [] };
let newsLoading = null;

export function loadWhatsNew(force) {
  if (WHAT_NEW.loaded && !force) return Promise.resolve();
  if (newsLoading) return newsLoading;
  newsLoading = (async () => {
    try {
      const r = await fetch('whats-new.json', { cache: 'no-store' });
      if (!r.ok) throw new Error('whats-new.json ' + r.status);
      const doc = await r.json();
      const list = isPlainObject(doc) && Array.isArray(doc.entries) ? doc.entries : null;
      if (!list) throw new Error('whats-new.json holds no list of entries');
      const cutoff = Date.now() - WHAT_NEW_DAYS * 86400000;
      WHAT_NEW.entries = list.filter((e) => {
        if (!isPlainObject(e) || typeof e.date !== 'string') return false;
        const at = Date.parse(e.date);
        return Number.isFinite(at) && at >= cutoff;
      });
      WHAT_NEW.error = '';
    } catch (e) {
      WHAT_NEW.entries = [];
      WHAT_NEW.error = errText(e) || 'whats-new.json could not be read';
    }
    WHAT_NEW.loaded = true;
    newsLoading = null;
    if (tab === 'about') render();
  })();
  return newsLoading;
}

export function viewWhatsNewList() {
  if (!WHAT_NEW.loaded) {
    loadWhatsNew(false);
    return hint('Loading…');
  }
  if (WHAT_NEW.error) {
    return hint(WHAT_NEW.error, 'key-err') + '<button type="button" class="pbtn" data-about-news-reload>Try again</button>';
  }
  if (WHAT_NEW.entries.length === 0) return hint('No ships in the last ' + WHAT_NEW_DAYS + ' days.');
  return WHAT_NEW.entries.map((e) => {
    const notes = (Array.isArray(e.notes) ? e.notes : []).map((n) => `<li>${esc(n)}</li>`).join('');
    return `<div class="about-ship"><div class="about-ship-head"><b>v${esc(e.version)}</b>` +
      `<time datetime="${esc(e.date)}">${esc(e.date)}</time></div><ul>${notes}</ul></div>`;
  }).join('');
}

export function viewAbout() {
  const hero = '<div class="about-hero"><img src="assets/Tessivane-Logo-Small-SOLO.png" width="64" height="64" alt="Tessivane™" draggable="false">' +
    '<p class="about-motto">We are all Morvel</p>' +
    `<p class="about-ver">Current version <b>${APP_VERSION ? 'v' + esc(APP_VERSION) : '…'}</b></p></div>`;
  const links = aboutLinks().map((l) => `<button type="button" class="pbtn" data-about-url="${esc(l.url)}" ` +
    `title="${esc(l.url)}">${esc(l.label)}</button>`).join('');
  return hero +
    section('Tessivane™',
      hint('Tessivane™ is a MORVELT house overlay — it never touches the game. ' + 'Translate, talk, and meme from a layer that stays out of the title.') +
      hint('Sign in is the gate. An update fuzzes the puck logo, says Updating, and fills the ring with size and speed. When it is in, Ready pulses Green — click it, then the puck works. Offline pulses Red on this machine. No Server pulses Orange when the house is in maintenance or down — click it for the status page. Account is the Account tab. How the box works is on Home.') +
      `<div class="pbtns">${links}</div>`) +
    section("What's New", hint('Ships from the last ' + WHAT_NEW_DAYS + ' days. Scroll for more.') +
      `<div id="about-news" class="about-news">${viewWhatsNewList()}</div>`);
}

function wireAbout(pane) {
  for (const b of pane.querySelectorAll('[data-about-url]')) b.addEventListener('click', async () => {
    try {
      await invoke('open_url', { url: b.getAttribute('data-about-url') });
    } catch (e) {
      window.alert(errText(e));
    }
  });
  const again = pane.querySelector('[data-about-news-reload]');
  if (again) again.addEventListener('click', () => {
    WHAT_NEW.loaded = false;
    render();
    loadWhatsNew(true);
  });
}

VIEWS.home = viewHome;
WIRING.home = wireHome;
VIEWS.set = viewSettings;
WIRING.set = wireSettings;
VIEWS.about = viewAbout;
WIRING.about = wireAbout;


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
  listen('qvx:update', onUpdate);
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
