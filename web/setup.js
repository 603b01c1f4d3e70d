// The first-run wizard in the window "main": the story, the terms, sign-in
// and languages. Finishing stores the setup record and hands the window back
// to the settings panel, which sends itself here until that record says done.
//
// Nothing here reads a window or talks to the reading server: the only server
// calls are the sign-in and, once signed in, the account's language list.

import { TERMS_VERSION, activate, emitWake, publicIdentity } from './activation.js';
import { openVantilOverlay, defaultLangHint, wakeFromVantilSession } from './vantil-gate.js';
import { serverHost } from './net.js';
import { initSetupLanguages, saveSetupLanguages } from './setup-langs.js';

export const SETUP_KEY = 'qvx.setup.v5';
const WIZ_W = 600;
const WIZ_H = 690;
const PANEL_W = 460;
const PANEL_H = 760;
const LAST_STEP = 3;

const QVX = window.__QVX__ || null;
const byId = (id) => document.getElementById(id);
const messageOf = (e, fallback = '') => {
  if (typeof e === 'string') return e || fallback;
  return (e && typeof e.message === 'string' && e.message) || fallback;
};

// A shell call that may be missing or fail: the step is skipped.
async function quiet(fn) {
  try { return await fn(); } catch { return undefined; }
}

let step = 0;
export function currentStep() { return step; }

export function show(n) {
  const steps = [...document.querySelectorAll('.wiz__step')];
  step = Math.max(0, Math.min(n, steps.length - 1));
  for (const s of steps) s.hidden = Number(s.getAttribute('data-step')) !== step;
  const dots = byId('wiz-dots');
  if (dots) [...dots.children].forEach((d, i) => d.classList.toggle('is-on', i <= step));
  const wiz = byId('wiz');
  if (wiz) wiz.scrollTop = 0;
  if (step === LAST_STEP) initSetupLanguages();
}

function onNav(e) {
  const t = e.target instanceof Element ? e.target : null;
  if (!t) return;
  const next = t.closest('[data-next]');
  const back = t.closest('[data-back]');
  if (next && !next.disabled) show(Math.min(step + 1, LAST_STEP));
  else if (back && !back.disabled) show(Math.max(step - 1, 0));
}

// ---- Terms ----

function termsGate() {
  const a = byId('agree-terms');
  const b = byId('agree-scan');
  const next = byId('terms-next');
  if (next) next.disabled = !(a && a.checked && b && b.checked);
}

// ---- Wake (sign-in) ----

function wakeNote(text) {
  const n = byId('wake-note');
  if (n) n.textContent = text;
}

function showForm(focus) {
  const f = byId('wake-form');
  if (f) f.hidden = false;
  if (focus) byId('wk-login')?.focus();
}

export async function launchWakeVantil(register) {
  try {
    await openVantilOverlay({ register: !!register, lang: defaultLangHint() });
    wakeNote(register
      ? 'Vantil™ is on this screen — finish the invitation, then sign in there.'
      : 'Vantil™ is on this screen — cube and dragon, same account as the website.');
  } catch (e) {
    showForm(false);
    wakeNote(messageOf(e, 'Could not open Vantil™ here — type your account below.'));
  }
}

export function showWakeSuccess(rec) {
  emitWake();
  for (const id of ['wake-form', 'wake-vantil', 'wake-note', 'wake-back', 'wake-skip']) {
    const el = byId(id);
    if (el) el.hidden = true;
  }
  for (const id of ['wake-finish', 'wake-done']) {
    const el = byId(id);
    if (el) el.hidden = false;
  }
  const id = publicIdentity(rec);
  const summary = byId('wake-summary');
  if (summary) {
    summary.replaceChildren();
    for (const [k, v] of [['Display name', id.display_name || 'Vantil™'], ['Public handle', id.public_handle || '—']]) {
      const row = document.createElement('div');
      row.className = 'row kv';
      const b = document.createElement('b');
      b.textContent = k;
      const s = document.createElement('span');
      s.className = 'kv-v';
      s.textContent = v;
      row.append(b, s);
      summary.append(row);
    }
  }
}

export function onVantilSession(payload) {
  return wakeFromVantilSession(payload, {
    onOk: showWakeSuccess,
    onCancel: () => wakeNote('Vantil™ closed. Sign in when you are ready.'),
    onErr: (e) => { showForm(false); wakeNote(messageOf(e)); },
  });
}

export async function submitWake(e) {
  if (e) e.preventDefault();
  const login = (byId('wk-login')?.value || '').trim();
  const password = byId('wk-pass')?.value || '';
  if (login === '' || password === '') {
    wakeNote('Both the name and the password, please.');
    return;
  }
  const go = byId('wk-go');
  if (go) go.disabled = true;
  wakeNote('Asking the server…');
  try {
    const rec = await activate({ login, password, totp: (byId('wk-totp')?.value || '').trim() });
    showWakeSuccess(rec);
  } catch (err) {
    wakeNote(messageOf(err, 'The sign-in failed.'));
  } finally {
    if (go) go.disabled = false;
  }
}

// ---- Finish ----

export async function finishSetup() {
  try {
    localStorage.setItem(SETUP_KEY, JSON.stringify({ done: true, termsVersion: TERMS_VERSION, acceptedAt: new Date().toISOString() }));
  } catch { /* the wizard simply runs again at the next start */ }
  await quiet(() => QVX.window.setSize(PANEL_W, PANEL_H));
  await quiet(() => QVX.window.center());
  location.replace('index.html');
}

// ---- Boot ----

// Size, centre, show, focus, in that order; a failing step ends the sequence.
async function placeWindow() {
  if (!QVX || !QVX.window) return;
  try {
    await QVX.window.setSize(WIZ_W, WIZ_H);
    await QVX.window.center();
    await QVX.window.show();
    await QVX.window.setFocus();
  } catch { /* outside the shell the page still renders */ }
}

function boot() {
  placeWindow();
  document.addEventListener('click', onNav);
  byId('btn-min')?.addEventListener('click', () => { quiet(() => QVX.window.minimize()); });
  // Closing only hides: the next opening shows the wizard where it was.
  byId('btn-close')?.addEventListener('click', () => { quiet(() => QVX.window.hide()); });
  for (const id of ['agree-terms', 'agree-scan']) byId(id)?.addEventListener('change', termsGate);
  termsGate();
  wakeNote('Vantil™ opens on this screen. Your password goes to ' + serverHost() + ' and nowhere else — it is not stored on this machine.');
  byId('wk-vantil')?.addEventListener('click', () => { launchWakeVantil(false); });
  byId('wk-register')?.addEventListener('click', () => { launchWakeVantil(true); });
  byId('wk-type')?.addEventListener('click', () => showForm(true));
  byId('wake-form')?.addEventListener('submit', (e) => { submitWake(e); });
  byId('lang-finish')?.addEventListener('click', () => {
    saveSetupLanguages();
    finishSetup();
  });
  quiet(() => QVX.listen('qvx:vantil-session', (ev) => onVantilSession(ev && ev.payload)));
  show(0);
  quiet(() => QVX.app.version()).then((v) => {
    const ver = byId('setup-ver');
    if (ver && typeof v === 'string' && v !== '') ver.textContent = 'v' + v;
  });
}

boot();
