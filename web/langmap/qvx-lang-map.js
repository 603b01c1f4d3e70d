// The world-map language picker: a modal overlay with a world map on which
// the countries that have languages to offer are lit. Clicking countries
// gathers their languages; the player ticks the wanted ones and applies them
// to whichever host configured the picker (the panel's Home tab replaces the
// account's list, the first-run wizard adds to its picks). Beside a host's
// language list the module also puts a small toolbar: the map button and a
// search box that filters that list by name or code.
//
// The map and the country data are embedded assets, fetched once per page and
// only when the overlay first opens; the overlay itself is built on first use.

const RESERVED = 'mzbin';

const SETTINGS = {
  dataUrl: './assets/langmap/qvx-country-langs.json',
  mapUrl: './assets/langmap/qvx-world-map.svg',
  setupMode: false,
  getCurrentLangs: () => [],
  getLangName: () => '',
  onApplyLanguages: async () => {},
};

// One picker per page; the selection survives closing and reopening.
const STATE = {
  data: null,
  mapIn: false,
  paths: new Map(), // lower-cased code → path element
  selected: new Set(),
  ticked: new Set(),
  current: [],
  overlay: null,
  opening: null,
};

// Names in the order a reader expects, ignoring case and accents; the panel
// and the wizard sort their language lists with it too. The collator is made
// on first use: the first one of the process loads the engine's collation
// tables, some 10 ms of the start, where no page sorts anything yet.
let collator = null;
export const compareNames = (a, b) => (collator ||= new Intl.Collator(undefined, { sensitivity: 'base' })).compare(a, b);
const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const cleanCodes = (list) => {
  const out = [];
  for (const c of Array.isArray(list) ? list : []) {
    const code = typeof c === 'string' ? c : c == null ? '' : String(c);
    if (code !== '' && code !== RESERVED && !out.includes(code)) out.push(code);
  }
  return out;
};
const messageOf = (e) => (typeof e === 'string' ? e : (e && typeof e.message === 'string' && e.message) || '');

export function configure(settings) {
  if (isObject(settings)) Object.assign(SETTINGS, settings);
}

// Host callbacks may throw; that counts as giving nothing.
function hostCurrent() {
  try {
    const v = SETTINGS.getCurrentLangs();
    return Array.isArray(v) ? cleanCodes(v) : null;
  } catch {
    return null;
  }
}

export function langName(code) {
  try {
    const v = SETTINGS.getLangName(code);
    if (typeof v === 'string' && v !== '') return v;
  } catch { /* fall back */ }
  const names = STATE.data && isObject(STATE.data.lang_names) ? STATE.data.lang_names : null;
  if (names && typeof names[code] === 'string' && names[code] !== '') return names[code];
  return code;
}

const el = (tag, props = {}, ...kids) => {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (k === 'class') e.className = v;
    else if (k === 'text') e.textContent = v;
    else e.setAttribute(k, v);
  }
  for (const k of kids) e.append(k);
  return e;
};

// ---- Toolbar beside a host's list ----

// The rows of a list: shown when the query is empty or is part of the row's
// name or its code.
export function filterList(root, query) {
  if (!root) return;
  const q = String(query == null ? '' : query).trim().toLowerCase();
  for (const row of root.querySelectorAll('.langpick')) {
    const nm = row.querySelector('.nm');
    const name = (nm ? nm.textContent : '').toLowerCase();
    const circle = row.querySelector('[data-outlang]');
    const code = (row.getAttribute('data-lang') || (circle && circle.getAttribute('data-outlang')) || '').toLowerCase();
    const show = q === '' || name.includes(q) || code.includes(q);
    row.hidden = !show;
    row.classList.toggle('is-filtered-out', !show);
  }
}

export function mountToolbar(host, { listRoot } = {}) {
  if (!host) return undefined;
  let bar = [...host.children].find((c) => c.classList.contains('qvx-langmap-open'));
  if (!bar) {
    const btn = el('button', { type: 'button', class: 'btn qvx-map-btn', id: 'qvx-langmap-open-btn', text: 'Browse by world map' });
    const label = el('label', { class: 'qvx-vh', for: 'qvx-lang-chip-search', text: 'Language Search' });
    const search = el('input', {
      type: 'search', id: 'qvx-lang-chip-search', placeholder: 'Language Search',
      'aria-label': 'Language Search — filter by name or code', autocomplete: 'off', spellcheck: 'false',
    });
    bar = el('div', { class: 'qvx-langmap-open' }, btn, label, search);
    btn.addEventListener('click', () => { open(); });
    search.addEventListener('input', () => {
      filterList(bar.__qvxListRoot || document.querySelector('.langpicks'), search.value);
    });
    host.prepend(bar);
  }
  bar.__qvxListRoot = listRoot || null;
  return bar;
}

// ---- Overlay ----

function buildOverlay() {
  if (STATE.overlay) return STATE.overlay;
  const close1 = el('button', { type: 'button', class: 'qvx-langmap-x', 'aria-label': 'Close', text: '×' });
  const head = el('div', { class: 'qvx-langmap-head' },
    el('div', {},
      el('h3', { id: 'qvx-langmap-title', text: 'Choose by map' }),
      el('p', { class: 'qvx-langmap-sub', text: 'Lit countries have packs from our 110 — official languages and major communities. Grey ones are not clickable.' })),
    close1);
  const search = el('input', {
    type: 'search', id: 'qvx-langmap-search', placeholder: 'Type a country name…', 'aria-label': 'Search country',
    autocomplete: 'off', spellcheck: 'false',
  });
  const clear = el('button', { type: 'button', class: 'btn qvx-langmap-clear', title: 'Clear country and language selections', text: 'Clear selection' });
  const tip = el('div', { class: 'qvx-langmap-tip', role: 'tooltip' });
  tip.hidden = true;
  const mapwrap = el('div', { id: 'qvx-langmap-mapwrap', class: 'qvx-langmap-mapwrap' }, tip);
  const apply = el('button', { type: 'button', class: 'btn qvx-langmap-apply', text: 'Use these languages' });
  const panel = el('div', { class: 'qvx-langmap-panel' },
    head,
    el('div', { class: 'qvx-langmap-toolbar' }, search, clear),
    mapwrap,
    el('section', { class: 'qvx-langmap-sect' },
      el('h4', { text: 'Languages for selected countries' }),
      el('p', { id: 'qvx-langmap-avail-hint', class: 'qvx-langmap-hint' }),
      el('div', { id: 'qvx-langmap-available', class: 'qvx-langmap-list' })),
    el('section', { class: 'qvx-langmap-sect' },
      el('h4', { text: 'Your current languages' }),
      el('div', { id: 'qvx-langmap-current', class: 'qvx-langmap-list' })),
    el('div', { id: 'qvx-langmap-actions', class: 'qvx-langmap-actions' }, apply));
  const overlay = el('div', {
    id: 'qvx-langmap', class: 'qvx-langmap-backdrop', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'qvx-langmap-title',
  }, panel);
  overlay.hidden = true;

  close1.addEventListener('click', () => close());
  overlay.addEventListener('click', (e) => { if (e.target === overlay) close(); });
  clear.addEventListener('click', () => clearSelection());
  apply.addEventListener('click', () => { applyTicked(); });
  search.addEventListener('input', () => searchCountry(search.value));
  overlay.querySelector('#qvx-langmap-available').addEventListener('change', (e) => {
    const box = e.target;
    if (!(box instanceof HTMLInputElement) || !box.hasAttribute('data-code')) return;
    const code = box.getAttribute('data-code');
    if (box.checked) STATE.ticked.add(code); else STATE.ticked.delete(code);
    drawAvailable();
    drawActions();
  });
  wireMap(mapwrap, tip);
  // The settings window hides on Escape; with the overlay open Escape only
  // closes the overlay, and the panel's rule sees it as taken.
  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape' || !overlay.classList.contains('is-open')) return;
    e.preventDefault();
    e.stopPropagation();
    close();
  });
  document.body.appendChild(overlay);
  STATE.overlay = overlay;
  return overlay;
}

// One set of listeners on the holder serves every path: the map has a few
// hundred of them.
function wireMap(mapwrap, tip) {
  const litPath = (t) => (t instanceof Element ? t.closest('path.qvx-lit') : null);
  let hovered = null;
  mapwrap.addEventListener('click', (e) => {
    const p = litPath(e.target);
    if (p) toggleCountry(p.getAttribute('data-iso'));
  });
  mapwrap.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' && e.key !== ' ') return;
    const p = litPath(e.target);
    if (!p) return;
    e.preventDefault();
    toggleCountry(p.getAttribute('data-iso'));
  });
  mapwrap.addEventListener('mousemove', (e) => {
    const p = e.target instanceof Element ? e.target.closest('path[data-tip]') : null;
    if (p !== hovered) {
      if (hovered) hovered.classList.remove('qvx-hover');
      hovered = p;
      if (p) p.classList.add('qvx-hover');
    }
    if (!p) { tip.hidden = true; return; }
    const r = mapwrap.getBoundingClientRect();
    tip.textContent = p.getAttribute('data-tip');
    tip.style.left = `${e.clientX - r.left + mapwrap.scrollLeft + 12}px`;
    tip.style.top = `${e.clientY - r.top + mapwrap.scrollTop + 12}px`;
    tip.hidden = false;
  });
  mapwrap.addEventListener('mouseleave', () => {
    if (hovered) hovered.classList.remove('qvx-hover');
    hovered = null;
    tip.hidden = true;
  });
}

async function fetchOk(url, what) {
  let r;
  try { r = await fetch(url); } catch { throw new Error(what); }
  if (!r.ok) throw new Error(what);
  return r;
}

async function loadData() {
  if (STATE.data) return;
  const r = await fetchOk(SETTINGS.dataUrl, 'Could not load country language map.');
  let d;
  try { d = await r.json(); } catch { throw new Error('Could not load country language map.'); }
  if (!isObject(d) || !isObject(d.countries)) throw new Error('Could not load country language map.');
  STATE.data = d;
}

async function loadMap() {
  if (STATE.mapIn) return;
  const r = await fetchOk(SETTINGS.mapUrl, 'Could not load world map.');
  const text = await r.text();
  const mapwrap = STATE.overlay.querySelector('#qvx-langmap-mapwrap');
  const tip = mapwrap.querySelector('.qvx-langmap-tip');
  const doc = new DOMParser().parseFromString(text, 'image/svg+xml');
  const svgIn = doc.documentElement;
  if (!svgIn || svgIn.localName !== 'svg') throw new Error('Could not load world map.');
  const svg = document.importNode(svgIn, true);
  svg.setAttribute('role', 'img');
  svg.setAttribute('aria-label', 'World map of supported languages');
  const countries = STATE.data.countries;
  STATE.paths.clear();
  for (const p of svg.querySelectorAll('path[id]')) {
    const iso = p.id.toLowerCase();
    const lit = Object.hasOwn(countries, iso);
    const c = lit ? countries[iso] : null;
    const name = (c && typeof c.name === 'string' && c.name) || p.getAttribute('name') || iso.toUpperCase();
    p.setAttribute('data-name', name);
    p.setAttribute('data-iso', iso);
    if (lit) {
      p.classList.add('qvx-lit');
      p.setAttribute('tabindex', '0');
      p.setAttribute('role', 'button');
      p.setAttribute('aria-label', name);
      p.setAttribute('data-tip', name);
    } else {
      p.setAttribute('tabindex', '-1');
      p.setAttribute('data-tip', name + ' — not supported');
    }
    if (!STATE.paths.has(iso)) STATE.paths.set(iso, p);
  }
  mapwrap.prepend(svg);
  // The tooltip paints above the paths.
  mapwrap.append(tip);
  STATE.mapIn = true;
  markSelected();
}

export function open() {
  if (STATE.opening) return STATE.opening;
  const run = (async () => {
    const overlay = buildOverlay();
    overlay.hidden = false;
    overlay.classList.add('is-open');
    document.documentElement.classList.add('qvx-langmap-lock');
    try {
      await loadData();
      await loadMap();
      STATE.current = hostCurrent() || [];
      drawCurrent();
      drawAvailable();
      drawActions();
      overlay.querySelector('#qvx-langmap-search').focus();
    } catch (e) {
      console.error('[qvx-langmap]', messageOf(e) || String(e));
      close();
      alert(messageOf(e) || 'Map failed to open.');
    }
  })();
  STATE.opening = run.finally(() => { STATE.opening = null; });
  return STATE.opening;
}

export function close() {
  const overlay = STATE.overlay;
  document.documentElement.classList.remove('qvx-langmap-lock');
  if (!overlay) return;
  overlay.classList.remove('is-open');
  overlay.hidden = true;
}

function markSelected() {
  for (const [iso, p] of STATE.paths) p.classList.toggle('qvx-selected', STATE.selected.has(iso));
}

export function toggleCountry(iso) {
  const code = String(iso || '').toLowerCase();
  if (!STATE.data || !Object.hasOwn(STATE.data.countries, code)) return;
  if (STATE.selected.has(code)) STATE.selected.delete(code); else STATE.selected.add(code);
  markSelected();
  drawAvailable();
  drawActions();
}

function countryName(iso) {
  const c = STATE.data && STATE.data.countries[iso];
  return (c && c.name) || iso.toUpperCase();
}

// The union of the selected countries' languages, each once.
function offered() {
  const out = [];
  for (const iso of STATE.selected) {
    const c = STATE.data && STATE.data.countries[iso];
    for (const code of cleanCodes(c && c.langs)) if (!out.includes(code)) out.push(code);
  }
  return out;
}

function tickRow(code, { checked, disabled }) {
  const box = el('input', { type: 'checkbox', 'data-code': code });
  box.checked = checked;
  box.disabled = !!disabled;
  return el('label', { class: 'qvx-langmap-tick' + (checked ? ' is-on' : '') }, box,
    el('span', { class: 'qvx-langmap-nm', text: langName(code) }), el('small', { text: code }));
}

const sortByName = (codes) => codes
  .map((code) => ({ code, name: langName(code) }))
  .sort((a, b) => compareNames(a.name, b.name))
  .map((x) => x.code);

function drawAvailable() {
  const ov = STATE.overlay;
  if (!ov) return;
  const list = ov.querySelector('#qvx-langmap-available');
  const hint = ov.querySelector('#qvx-langmap-avail-hint');
  const codes = offered();
  for (const t of [...STATE.ticked]) if (!codes.includes(t)) STATE.ticked.delete(t);
  list.replaceChildren();
  if (STATE.selected.size === 0) {
    hint.textContent = 'Click one or more lit countries on the map.';
    list.append(el('p', { class: 'qvx-langmap-empty', text: 'No country selected yet.' }));
    return;
  }
  hint.textContent = 'From: ' + [...STATE.selected].map(countryName).join(', ') +
    '. Tick the languages you want (shared ones count once).';
  for (const code of sortByName(codes)) list.append(tickRow(code, { checked: STATE.ticked.has(code) }));
}

function drawCurrent() {
  const ov = STATE.overlay;
  if (!ov) return;
  const list = ov.querySelector('#qvx-langmap-current');
  list.replaceChildren();
  if (STATE.current.length === 0) {
    list.append(el('p', { class: 'qvx-langmap-empty', text: 'None yet — tick some above.' }));
    return;
  }
  for (const code of sortByName(STATE.current)) list.append(tickRow(code, { checked: true, disabled: true }));
}

function drawActions() {
  const ov = STATE.overlay;
  if (!ov) return;
  ov.querySelector('.qvx-langmap-apply').disabled = STATE.ticked.size === 0;
}

async function applyTicked() {
  const codes = [...STATE.ticked];
  if (codes.length === 0) return;
  try {
    await SETTINGS.onApplyLanguages(codes);
  } catch (e) {
    alert(messageOf(e) || 'Could not apply languages.');
    return;
  }
  STATE.current = cleanCodes(codes);
  const again = hostCurrent();
  if (again) STATE.current = again;
  clearSelection();
  drawCurrent();
  close();
}

// Search by country: names that start with the text win, then names that
// contain it or an exact code, each in the file's order. A match is selected,
// never deselected.
function searchCountry(text) {
  const q = String(text || '').trim().toLowerCase();
  if (q === '' || !STATE.data) return;
  const entries = Object.entries(STATE.data.countries);
  const nameOf = (c) => String((c && c.name) || '').toLowerCase();
  let hit = entries.find(([, c]) => nameOf(c).startsWith(q));
  if (!hit) hit = entries.find(([iso, c]) => nameOf(c).includes(q) || iso.toLowerCase() === q);
  if (!hit) return;
  const iso = hit[0].toLowerCase();
  const p = STATE.paths.get(iso);
  if (!p) return;
  p.classList.remove('qvx-jump');
  void p.getBoundingClientRect();
  p.classList.add('qvx-jump');
  if (!STATE.selected.has(iso)) STATE.selected.add(iso);
  markSelected();
  drawAvailable();
  drawActions();
  try { p.scrollIntoView({ block: 'nearest', inline: 'nearest', behavior: 'smooth' }); } catch { /* cosmetic */ }
}

export function clearSelection() {
  STATE.selected.clear();
  STATE.ticked.clear();
  for (const p of STATE.paths.values()) p.classList.remove('qvx-selected', 'qvx-jump');
  drawAvailable();
  drawActions();
  const s = STATE.overlay && STATE.overlay.querySelector('#qvx-langmap-search');
  if (s) s.value = '';
}

// What tests and hosts may inspect.
export function pickerState() {
  return {
    selected: [...STATE.selected], ticked: [...STATE.ticked], current: STATE.current.slice(),
    loaded: !!STATE.data, mapIn: STATE.mapIn, setupMode: !!SETTINGS.setupMode,
  };
}

window.QvxLangMap = { open, close, clearSelection, mountToolbar, configure };
