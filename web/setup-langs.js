// The first-run wizard's language step: the user picks languages before an
// account may exist. A guest's picks wait in "qvx.lang.pending.v1" until the
// settings panel applies them after the first sign-in; an account that
// already has languages keeps them, read-only here.

import { readLanguages } from './languages.js';
import { storedToken } from './net.js';
import { configure, mountToolbar, close as closeMap, compareNames } from './langmap/qvx-lang-map.js';

export const PENDING_LANGS_KEY = 'qvx.lang.pending.v1';
const DATA_URL = 'assets/langmap/qvx-country-langs.json';
const MAP_URL = 'assets/langmap/qvx-world-map.svg';
const RESERVED = 'mzbin';
const LOAD_FAILED = 'Could not load the language list — pick them later in Settings → Languages.';

// Offered languages [{code, name}], the picks in pick order, and whether the
// signed-in account already has a choice of its own.
export const AVAILABLE = [];
export const PICKS = [];
let HAS_SERVER_LANGS = false;
let started = null;

const byId = (id) => document.getElementById(id);
const codeText = (v) => (typeof v === 'string' ? v : typeof v === 'number' ? String(v) : '');
const ENTITIES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' };
const esc = (v) => String(v == null ? '' : v).replace(/[&<>"]/g, (c) => ENTITIES[c]);

export function hasServerLangs() { return HAS_SERVER_LANGS; }

function nameOf(code) {
  const a = AVAILABLE.find((x) => x.code === code);
  return a ? a.name : code;
}

// Each code once, never empty, never the reserved one.
function offer(list) {
  AVAILABLE.length = 0;
  for (const a of list) {
    if (a.code === '' || a.code === RESERVED || AVAILABLE.some((x) => x.code === a.code)) continue;
    AVAILABLE.push(a);
  }
}

async function fromAccount() {
  if (!storedToken()) return false;
  let a;
  try { a = await readLanguages(); } catch { return false; }
  if (!a || !Array.isArray(a.available) || a.available.length === 0) return false;
  offer(a.available.map((x) => {
    const code = codeText(x && x.code);
    return { code, name: x && x.name != null && x.name !== '' ? String(x.name) : code };
  }));
  const chosen = (Array.isArray(a.chosen) ? a.chosen : []).map(codeText).filter((c) => c !== '' && c !== RESERVED);
  HAS_SERVER_LANGS = Array.isArray(a.chosen) && a.chosen.length > 0;
  if (HAS_SERVER_LANGS) PICKS.splice(0, PICKS.length, ...new Set(chosen));
  return AVAILABLE.length > 0;
}

async function fromCountryFile() {
  const r = await fetch(DATA_URL);
  if (!r.ok) throw new Error('country file ' + r.status);
  const d = await r.json();
  const names = d && typeof d.lang_names === 'object' && d.lang_names ? d.lang_names : {};
  const codes = [];
  for (const c of Object.values((d && d.countries) || {})) {
    for (const raw of Array.isArray(c && c.langs) ? c.langs : []) {
      const code = codeText(raw);
      if (!codes.includes(code)) codes.push(code);
    }
  }
  offer(codes.map((code) => ({ code, name: typeof names[code] === 'string' && names[code] !== '' ? names[code] : code })));
}

export function drawList() {
  const list = byId('setup-langpicks');
  if (!list) return;
  const picked = PICKS.map((code) => ({ code, name: nameOf(code) }));
  const others = AVAILABLE.filter((a) => !PICKS.includes(a.code));
  const sort = (g) => g.sort((x, y) => compareNames(x.name, y.name));
  const row = (a, on) => `<label class="langpick${on ? ' is-on' : ''}" data-lang="${esc(a.code)}" title="${esc(a.name)}">` +
    `<input type="checkbox" data-setup-lang="${esc(a.code)}"${on ? ' checked' : ''}><span class="nm">${esc(a.name)}</span></label>`;
  list.innerHTML = sort(picked).map((a) => row(a, true)).join('') + sort(others).map((a) => row(a, false)).join('');
  const count = byId('setup-lang-count');
  if (count) {
    const n = PICKS.length;
    const word = n === 1 ? ' language' : ' languages';
    count.textContent = HAS_SERVER_LANGS
      ? `Your account already has ${n}${word} — they are kept. Change them any time in Settings → Languages.`
      : n === 0 ? 'No languages picked yet.' : `${n}${word} picked.`;
  }
  // Whatever is typed in the picker's search stays applied to the new rows.
  const search = byId('qvx-lang-chip-search');
  if (search) search.dispatchEvent(new Event('input'));
}

function onToggle(e) {
  const box = e.target;
  if (!(box instanceof HTMLInputElement) || !box.hasAttribute('data-setup-lang')) return;
  if (!HAS_SERVER_LANGS) {
    const code = box.getAttribute('data-setup-lang');
    const i = PICKS.indexOf(code);
    if (box.checked && i < 0) PICKS.push(code);
    if (!box.checked && i >= 0) PICKS.splice(i, 1);
  }
  drawList();
}

// The map adds to the picks; it never replaces them.
export function applyFromMap(codes) {
  if (HAS_SERVER_LANGS) return;
  const offered = new Set(AVAILABLE.map((a) => a.code));
  for (const code of Array.isArray(codes) ? codes : []) {
    if (offered.has(code) && code !== RESERVED && !PICKS.includes(code)) PICKS.push(code);
  }
  drawList();
}

async function start() {
  let ok = false;
  try { ok = await fromAccount(); } catch { ok = false; }
  if (!ok) {
    HAS_SERVER_LANGS = false;
    try {
      await fromCountryFile();
    } catch (e) {
      AVAILABLE.length = 0;
      const note = byId('setup-lang-note');
      if (note) note.textContent = LOAD_FAILED;
      console.warn('[setup-langs]', (e && e.message) || String(e));
    }
  }
  configure({
    dataUrl: DATA_URL,
    mapUrl: MAP_URL,
    setupMode: true,
    isSignedIn: () => !!storedToken(),
    getToken: () => storedToken(),
    getCurrentLangs: () => PICKS.slice(),
    getLangName: (code) => nameOf(code),
    onApplyLanguages: (codes) => applyFromMap(codes),
  });
  try {
    mountToolbar(byId('setup-lang-toolbar'), { listRoot: byId('setup-langpicks') });
  } catch (e) {
    console.warn('[qvx-langmap]', (e && e.message) || String(e));
  }
  const list = byId('setup-langpicks');
  if (list) list.addEventListener('change', onToggle);
  drawList();
}

// Once per page, however often the step is entered.
export function initSetupLanguages() {
  if (!started) started = start();
  return started;
}

export function saveSetupLanguages() {
  try { closeMap(); } catch { /* nothing open */ }
  try {
    if (HAS_SERVER_LANGS || PICKS.length === 0) localStorage.removeItem(PENDING_LANGS_KEY);
    else localStorage.setItem(PENDING_LANGS_KEY, JSON.stringify({ codes: PICKS.slice(), at: new Date().toISOString() }));
  } catch { /* the user picks in Settings instead */ }
}
