// The settings panel (window "main"): the Preferences object every page reads,
// the tab bar, the render cycle with its small markup builders, the footer,
// and the window rules (standard size, hide instead of close, Escape).
//
// The panel is the only writer of "qvx.prefs.v5". It keeps the object in
// memory, stores it whole after every change and announces the display values
// with "qvx:prefs", so the other windows never have to poll storage.

const QVX = window.__QVX__ || null;

export const PREFS_KEY = 'qvx.prefs.v5';
export const SETUP_KEY = 'qvx.setup.v5';
export const ACTIVATION_KEY = 'qvx.activation.v5';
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

// ---- Sign-in restore ----

// The panel counts itself signed in while a stored record holds a token.
function restoreActivation() {
  const rec = readJson(ACTIVATION_KEY);
  if (isPlainObject(rec) && typeof rec.token === 'string' && rec.token !== '') {
    PREFS.signedIn = true;
    save();
    fitPanel();
  } else {
    PREFS.signedIn = false;
    save();
  }
}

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

  applyWinAlpha(PREFS.winAlpha);
  applyRuneHue(PREFS.hue);
  emitPrefs();

  restoreActivation();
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
