// The sign-in client: the sign-in request, the stored Sign-in record, the
// public identity, and the "qvx:wake" / "qvx:sleep" broadcasts.
//
// The record lives in page storage because every window reads its token from
// there, fresh, at each request. It holds the token and when it was stored,
// never the login, the password or an authenticator code.

import { SERVER, ACTIVATION_KEY, serverHost, serverCall, isOk, answerError, serverError } from './net.js';

export { SERVER, ACTIVATION_KEY };
export const TERMS_VERSION = 'qvx-terms-v1';

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// The request body: a handoff code alone, or what was typed. An empty
// authenticator box sends no `totp` at all.
export function activationBody(creds) {
  const c = isObject(creds) ? creds : {};
  if (c.handoff !== undefined && c.handoff !== null) return { terms_version: TERMS_VERSION, handoff: String(c.handoff) };
  const body = { terms_version: TERMS_VERSION, login: String(c.login ?? ''), password: String(c.password ?? '') };
  const totp = String(c.totp ?? '').trim();
  if (totp !== '') body.totp = totp;
  return body;
}

export async function activate(creds) {
  let answer;
  try {
    answer = await serverCall('/api/tessivane/activate', { method: 'POST', body: activationBody(creds) });
  } catch (e) {
    // The cause goes to the console (and so to the page log); the request
    // itself, with the password in it, goes nowhere.
    console.error('[activate] request failed:', (e && (e.stack || e.message)) || String(e));
    throw serverError('Could not reach ' + serverHost() + ' — check the connection.');
  }
  const b = answer.body;
  const token = isObject(b) && typeof b.activation === 'string' ? b.activation : '';
  const ok = answer.status >= 200 && answer.status < 300 && isOk(answer) && token !== '';
  if (!ok) throw answerError(answer, 'Server answered ' + answer.status + ' without an activation.');
  const rec = { token, storedAt: Date.now() };
  // A record that cannot be stored is no sign-in: the other windows would
  // never see it. The storage error's own text is the sentence.
  try {
    localStorage.setItem(ACTIVATION_KEY, JSON.stringify(rec));
  } catch (e) {
    throw serverError((e && e.message) || 'the sign-in could not be stored');
  }
  return rec;
}

export function restore() {
  try {
    const rec = JSON.parse(localStorage.getItem(ACTIVATION_KEY) || 'null');
    return isObject(rec) && typeof rec.token === 'string' && rec.token !== '' ? rec : null;
  } catch (_) {
    return null;
  }
}

export function clearActivation() {
  try { localStorage.removeItem(ACTIVATION_KEY); } catch (_) { /* nothing stored to forget */ }
}

const text = (v) => (v == null ? '' : String(v));

export function publicIdentity(rec) {
  const id = isObject(rec) && isObject(rec.identity) ? rec.identity : {};
  const name = text(id.display_name).trim();
  const suffix = text(id.display_suffix).replace(/\D/g, '').slice(0, 4);
  let handle = text(id.public_handle).trim();
  if (handle === '' && name !== '' && /^\d{4}$/.test(suffix)) handle = name + '.' + suffix;
  return { display_name: name, display_suffix: suffix, public_handle: handle };
}

function emitQuietly(event) {
  try {
    const p = window.__QVX__.emit(event, {});
    if (p && typeof p.catch === 'function') p.catch(() => {});
  } catch (_) { /* outside the shell: nobody to tell */ }
}

export function emitWake() { emitQuietly('qvx:wake'); }
export function emitSleep() { emitQuietly('qvx:sleep'); }
