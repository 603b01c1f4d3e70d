// The page side of the sign-in overlay: opening it (with a fresh return token
// and a language hint) and turning its result, "qvx:vantil-session", into a
// sign-in.

import { activate } from './activation.js';

export const RT_KEY = 'qvx.vantil.return';
export const PAGELANG_KEY = 'qvx.pagelang';

const trimLower = (v) => (v == null ? '' : String(v)).trim().toLowerCase();

export function defaultLangHint(uiLang) {
  let stored = '';
  try { stored = trimLower(localStorage.getItem(PAGELANG_KEY)); } catch (_) { /* no hint stored */ }
  if (stored !== '') return stored;
  return trimLower(uiLang);
}

// 16 random bytes as 32 lower-case hex digits; the record is written at every
// opening so the core's return link can be matched against it later.
export function mintReturnToken() {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  const rt = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  try {
    localStorage.setItem(RT_KEY, JSON.stringify({ rt, intent: 'signin', created: Date.now(), from: 'tessivane' }));
  } catch (_) { /* the token still goes with the request */ }
  return rt;
}

export async function openVantilOverlay({ register, lang } = {}) {
  const qvx = (() => { try { return window.__QVX__; } catch (_) { return undefined; } })();
  if (!qvx || typeof qvx.invoke !== 'function') throw new Error('Vantil™ overlay needs to run inside Tessivane™.');
  const rt = mintReturnToken();
  const hint = lang || defaultLangHint() || '';
  return qvx.invoke('open_vantil_gate', { register: !!register, rt, lang: hint });
}

// One handoff sign-in at a time per page: a second overlay result that
// arrives while one is being exchanged is dropped.
let busy = false;
export function vantilBusy() { return busy; }

export async function wakeFromVantilSession(payload, { onOk, onErr, onCancel } = {}) {
  const call = (fn, arg) => {
    const fail = (e) => console.error('[vantil] callback failed:', e);
    try {
      const r = typeof fn === 'function' ? fn(arg) : undefined;
      if (r && typeof r.catch === 'function') r.catch(fail);
    } catch (e) { fail(e); }
  };
  const p = payload && typeof payload === 'object' ? payload : {};
  if (p.cancel === true) { call(onCancel); return; }
  const code = (p.handoff == null ? '' : String(p.handoff)).trim();
  if (code === '') {
    call(onErr, new Error('Vantil™ closed without a sign-in. Open it again to finish.'));
    return;
  }
  if (busy) return;
  busy = true;
  let rec = null, err = null;
  try {
    rec = await activate({ handoff: code });
  } catch (e) {
    err = e;
  }
  busy = false;
  if (err) call(onErr, err); else call(onOk, rec);
}
