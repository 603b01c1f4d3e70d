// The talk client, hosted by the puck page because the puck always exists:
// the talk key's press opens the microphone, its release sends the recording
// to the speech endpoint, and the sentence that comes back (already in the
// player's output language) is delivered into the game, at once or after a
// confirm. Every step goes out as "qvx:talk-state" for the puck to show.
//
// Whether the talk key may fire at all is the native hotkey handler's call:
// it sends "blocked" instead of "down" when the attached game is not in front.
import { storedToken, serverCall, isOk, answerError, PREFS_KEY, isObj, storedPrefs } from './net.js';

export { PREFS_KEY };

export const SPEAK_PATH = '/api/tessivane/speak';
export const SPEAK_TIMEOUT_MS = 45000;
export const ASLEEP_REASON = 'Asleep — sign in to talk';
export const LOG_TEXT_CHARS = 90;

const api = globalThis.__QVX__ || null;

const str = (v) => (typeof v === 'string' ? v : '');
const messageOf = (e) => (typeof e === 'string' ? e : (e && e.message) || String(e));
const now = () => performance.now();
// JSON for a log line; a missing value prints as the word undefined.
const js = (v) => String(JSON.stringify(v));

// Module state: in memory only, gone when the page reloads.
export const state = {
  holding: false,   // the microphone is open
  sending: false,   // a finished recording is on its way to a sentence
  pending: null,    // the sentence waiting for a confirm
  // A press whose start_recording has not answered yet, and whether its key
  // already came up meanwhile (closed at the answer, see begin()).
  starting: false,
  upWhileStarting: false,
  // Bumped by a sign-out, so a start that answers afterwards is closed again.
  epoch: 0,
};

// Read fresh at every use: the settings panel may have changed them.
export const prefs = storedPrefs;

// A failing event or log call never gets in the way of a sentence.
export function emitState(name, detail = {}) {
  emitQuiet('qvx:talk-state', { state: name, ...detail });
}
function emitQuiet(event, payload) {
  try {
    const p = api && api.emit(event, payload);
    if (p && typeof p.then === 'function') p.then(() => {}, () => {});
  } catch (_) { /* ignored */ }
}
function log(msg) {
  try {
    return Promise.resolve(api.invoke('log_js', { level: 'info', window: 'puck', msg })).then(() => {}, () => {});
  } catch (_) {
    return Promise.resolve();
  }
}
async function invoke(name, args) {
  if (!api) throw new Error('Command ' + name + ' not found');
  return api.invoke(name, args);
}
async function invokeQuiet(name, args) {
  try { await invoke(name, args); } catch (_) { /* ignored */ }
}

// ---- Delivery details (pure) ----

// The chosen channel prefix: the element of `preset` at `presetOn`, as text,
// trimmed; empty when none is chosen or there is no such element. It travels
// beside the sentence, never glued into it.
export function prefixOf(p) {
  const on = p.presetOn;
  if (on === null || on === undefined) return '';
  const list = Array.isArray(p.preset) ? p.preset : [];
  const i = typeof on === 'number' ? on : typeof on === 'string' && on.trim() !== '' ? Number(on) : NaN;
  if (!Number.isInteger(i) || i < 0 || i >= list.length) return '';
  const el = list[i];
  if (el === null || el === undefined) return '';
  return String(el).trim();
}

// The key that opens the game's chat line: only for typing, and only when set
// to something other than "none".
export function openKeyOf(p, mode) {
  const k = p.openKey;
  return mode === 'type' && typeof k === 'string' && k !== '' && k.toLowerCase() !== 'none' ? k : null;
}

// The send key at the moment of delivery: "Enter" when the preference is not
// there, "None" when it is empty.
export function sendKeyOf(p) {
  const k = typeof p.sendKey === 'string' ? p.sendKey : 'Enter';
  return k === '' ? 'None' : k;
}

// The first characters of a sentence for the delivery log line (whole code
// points, so a line never ends in half a character).
export function logText(text) {
  return Array.from(text).slice(0, LOG_TEXT_CHARS).join('');
}

// ---- Press ----

export async function begin() {
  if (state.holding || state.sending || state.starting) return;
  if (!storedToken()) {
    emitState('asleep', { reason: ASLEEP_REASON });
    return;
  }
  const mic = str(prefs().mic);
  const epoch = state.epoch;
  state.starting = true;
  state.upWhileStarting = false;
  try {
    await invoke('start_recording', { deviceName: mic === '' ? null : mic });
  } catch (e) {
    state.starting = false;
    emitState('error', { message: messageOf(e) });
    return;
  }
  state.starting = false;
  if (epoch !== state.epoch) {
    // Signed out while the microphone was opening: close it again.
    invokeQuiet('cancel_recording');
    return;
  }
  state.holding = true;
  emitState('listening');
  // The key came up before the microphone answered: that release is handled
  // now instead of leaving the microphone open with the key already up.
  if (state.upWhileStarting) {
    state.upWhileStarting = false;
    await end();
  }
}

// ---- Release ----

async function speak(audio, target, spoken, token) {
  const ac = new AbortController();
  const timer = setTimeout(() => ac.abort(new Error('The server did not answer within 45 seconds.')), SPEAK_TIMEOUT_MS);
  try {
    return await serverCall(SPEAK_PATH, { method: 'POST', body: { audio, target, spoken }, token, signal: ac.signal });
  } finally {
    clearTimeout(timer);
  }
}

export async function end() {
  if (!state.holding) {
    if (state.starting) state.upWhileStarting = true;
    return;
  }
  state.holding = false;
  let wav;
  try {
    wav = await invoke('stop_recording');
  } catch (e) {
    const message = messageOf(e);
    console.error('[talk] stop_recording failed:', message);
    emitState('error', { message });
    return;
  }
  if (wav === null || wav === undefined) {
    console.warn('[talk] nothing captured - treated as a tap');
    emitState('idle');
    return;
  }
  const token = storedToken();
  if (!token) {
    emitState('asleep', { reason: ASLEEP_REASON });
    return;
  }
  const p = prefs();
  const target = str(p.out) || 'en';
  const mode = str(p.deliver) || 'type';
  const spoken = str(p.spoken);
  state.sending = true;
  emitState('thinking');
  const t0 = now();
  try {
    const answer = await speak(typeof wav === 'string' ? wav : String(wav), target, spoken, token);
    if (!isOk(answer)) {
      emitState('error', { message: answerError(answer, 'Server answered ' + answer.status + '.').message });
      return;
    }
    const body = answer.body;
    const text = str(body.text);
    const heard = str(body.heard);
    if (text === '') {
      emitState('idle', { heard: '' });
      return;
    }
    const degraded = body.degraded === true;
    const notice = typeof body.notice === 'string' ? body.notice : null;
    const prefix = prefixOf(p);
    const openKey = openKeyOf(p, mode);
    log('[prefix] presetOn=' + js(p.presetOn) + ' chosen=' + js(prefix) + ' prefix=' + js(prefix) +
      ' openKey=' + js(openKey) + ' autoSend=' + js(p.autoSend));
    if (p.autoSend === false) {
      state.pending = { text, mode, heard, openKey, prefix, degraded, notice };
      emitState('holding', { text: prefix ? prefix + ' ' + text : text, heard });
      await invokeQuiet('arm_confirm', { on: true });
      return;
    }
    await deliver({ text, mode, heard, degraded, notice, openKey, prefix });
    reportTiming(t0, target, spoken);
  } catch (e) {
    emitState('error', { message: messageOf(e) });
  } finally {
    state.sending = false;
  }
}

function reportTiming(t0, target, spoken) {
  try {
    const duration_ms = Math.round(now() - t0);
    let region = '';
    try { region = typeof navigator.language === 'string' ? navigator.language : ''; } catch (_) { /* none */ }
    log('[talk-timing] ' + JSON.stringify({ kind: 'talk', duration_ms, into: target, region, default_lang: target }));
    emitQuiet('qvx:read-timing', {
      kind: 'talk', duration_ms, langs: [spoken || 'auto'], into: target, region, default_lang: target,
    });
  } catch (_) { /* timing never stops a sentence */ }
}

// ---- Delivery ----

// Types or pastes the sentence into the game; a failure of `deliver_text`
// goes to the caller.
export async function deliver({ text, mode, heard, degraded, notice, openKey, prefix }) {
  const sendKey = sendKeyOf(prefs());
  await log('[deliver] mode=' + mode + ' sendKey=' + js(sendKey) + ' openKey=' + js(openKey || null) +
    ' prefix=' + js(prefix || null) + ' text=' + js(logText(text)));
  const how = await invoke('deliver_text', {
    text, mode, sendKey, openKey: openKey || null, prefix: prefix || null,
  });
  await log('[deliver] the core answered how=' + js(how));
  emitState('sent', { how, mode, heard, text, degraded, notice });
}

// The second press of the talk key, or Enter.
export async function deliverPending() {
  const pd = state.pending;
  if (!pd) return;
  state.pending = null;
  await invokeQuiet('arm_confirm', { on: false });
  try {
    await deliver(pd);
  } catch (e) {
    emitState('error', { message: messageOf(e) });
  }
}

// Escape: the held sentence is gone.
export async function discardPending() {
  if (!state.pending) return;
  state.pending = null;
  await invokeQuiet('arm_confirm', { on: false });
  emitState('idle', { cleared: true });
}

// ---- Events ----

export function onTalk(payload) {
  const s = isObj(payload) ? payload.state : undefined;
  if (s === 'down') return state.pending ? deliverPending() : begin();
  if (s === 'up') return end();
  if (s === 'blocked') emitState('blocked', { window: typeof payload.window === 'string' ? payload.window : null });
  return undefined;
}

export function onConfirm(payload) {
  const key = isObj(payload) ? payload.key : undefined;
  if (key === 'Enter') return deliverPending();
  if (key === 'Escape') return discardPending();
  return undefined;
}

export function onSleep() {
  state.holding = false;
  state.epoch += 1;
  discardPending();
  invokeQuiet('cancel_recording');
  emitState('asleep');
}

function install() {
  if (!api || typeof api.listen !== 'function') return;
  const on = (event, fn) => {
    try {
      const p = api.listen(event, (e) => fn(e && e.payload));
      if (p && typeof p.then === 'function') p.then(() => {}, (e) => console.error('[talk] cannot listen to', event, messageOf(e)));
    } catch (e) {
      console.error('[talk] cannot listen to', event, messageOf(e));
    }
  };
  on('qvx:talk', onTalk);
  on('qvx:confirm', onConfirm);
  on('qvx:sleep', onSleep);
}
install();
