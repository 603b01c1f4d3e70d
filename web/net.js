// The pages' server requests. The server sends no cross-origin permission for
// the local page origin, so the webview's own fetch is refused before it
// leaves the machine; the shell's native fetch is not bound by those rules
// and reaches only the server origin.

const pageApi = () => {
  try { return window.__QVX__; } catch (_) { return undefined; }
};

const addressOf = (input) => {
  try { return typeof input === 'string' ? input : (input && (input.url || input.href)) || String(input); } catch (_) { return '?'; }
};

export function httpFetch(input, init) {
  const qvx = pageApi();
  if (qvx && typeof qvx.fetch === 'function') {
    console.warn('[net] via the native HTTP fetch ->', addressOf(input));
    return qvx.fetch(input, init);
  }
  if (qvx) console.error('[net] the shell offers no HTTP fetch; page API keys:', Object.keys(qvx).join(', '));
  console.warn('[net] via webview fetch (CORS applies) ->', addressOf(input));
  return window.fetch(input, init);
}

try {
  const qvx = pageApi();
  if (qvx) console.warn(`[net] page API keys: ${Object.keys(qvx).join(', ')}; fetch is ${typeof qvx.fetch === 'function' ? 'a function' : 'not a function'}`);
  else console.warn('[net] no page API here');
} catch (_) { /* the probe is only a note */ }

// ---- The server API: what every call to the maker's server shares ----

// The base address comes from the build (the shell writes its configured
// server origin into the page API); a page never names a host itself. Only an
// https origin without a path or trailing slash is taken, so a path appended
// to it cannot land anywhere else.
function serverOrigin() {
  try {
    const s = pageApi() && pageApi().server;
    if (typeof s !== 'string') return '';
    const u = new URL(s);
    return u.protocol === 'https:' && u.origin === s && !u.username && !u.password ? s : '';
  } catch (_) {
    return '';
  }
}
export const SERVER = serverOrigin();

// The host name shown in the sign-in sentences ("Could not reach …").
export function serverHost() {
  try { return new URL(SERVER).hostname; } catch (_) { return 'the server'; }
}

// The Sign-in record's key. Only the sign-in client writes it; every caller
// reads the token fresh, so a sign-out in one window is seen at the next call.
export const ACTIVATION_KEY = 'qvx.activation.v5';
export function storedToken() {
  try {
    const rec = JSON.parse(localStorage.getItem(ACTIVATION_KEY) || 'null');
    return rec && typeof rec === 'object' && typeof rec.token === 'string' ? rec.token : '';
  } catch (_) {
    return '';
  }
}

// The Preferences object as the settings panel stored it, read fresh at
// every use: the panel may have changed it since. Anything but a plain
// object (missing, unreadable, tampered) reads as {}.
export const PREFS_KEY = 'qvx.prefs.v5';
export const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
export function storedPrefs() {
  try {
    const v = JSON.parse(globalThis.localStorage.getItem(PREFS_KEY) || 'null');
    return isObj(v) ? v : {};
  } catch (_) {
    return {};
  }
}

// An error for the user: `message` is the sentence, `code` the server's code
// or null.
export function serverError(message, code = null) {
  const e = new Error(String(message));
  e.code = typeof code === 'string' && code !== '' ? code : null;
  return e;
}

// One call to the server. The body goes as JSON; `bearer` calls carry the
// stored token and are not made without one. The answer is read whatever its
// status: {status, type (the content type, lower case), body (the parsed
// JSON, or null when it is empty or does not parse)}. A request that fails
// (no network, refused, timed out) rejects with the cause as it came; the
// caller turns it into its own sentence. A caller that was handed its token
// passes it as `token`; it is then used instead of the stored one.
export async function serverCall(path, { method = 'GET', body, bearer = false, token, signal } = {}) {
  const headers = { 'Content-Type': 'application/json' };
  if (bearer || token !== undefined) {
    const tok = token !== undefined ? (typeof token === 'string' ? token : '') : storedToken();
    if (!tok) throw serverError('Sign in first.', 'NO_TOKEN');
    headers.Authorization = 'Bearer ' + tok;
  }
  if (!SERVER) throw new TypeError('this build has no server address');
  const init = { method, headers };
  if (body !== undefined) init.body = JSON.stringify(body);
  if (signal) init.signal = signal;
  const res = await httpFetch(SERVER + path, init);
  const type = String((res.headers && res.headers.get('content-type')) || '').toLowerCase();
  // A body that breaks off (the deadline, a dropped connection) fails the
  // call as a request that threw does, with the same sentence: the webview
  // hands a body's error on as a TypeError named after it, which is undone
  // here. A body that is not JSON is no body.
  let text;
  try {
    text = await res.text();
  } catch (e) {
    if (e && e.name === 'AbortError') throw e;
    throw new TypeError(String((e && e.message) || e).replace(/^(TypeError: )+/, ''));
  }
  let parsed = null;
  try {
    parsed = text.trim() === '' ? null : JSON.parse(text);
  } catch (_) {
    parsed = null;  // truncated or not JSON: no body
  }
  return { status: res.status, type, body: parsed };
}

// The envelope rule: a JSON object whose `ok` is exactly true.
export function isOk(answer) {
  const b = answer && answer.body;
  return !!b && typeof b === 'object' && !Array.isArray(b) && b.ok === true;
}

// The failure of an answer that is not ok: the server's own `error` sentence
// when it sent one, else the caller's sentence naming the status.
export function answerError(answer, fallback) {
  const b = answer && answer.body && typeof answer.body === 'object' ? answer.body : {};
  const err = typeof b.error === 'string' && b.error.trim() !== '' ? b.error : fallback;
  return serverError(err, typeof b.code === 'string' ? b.code : null);
}
