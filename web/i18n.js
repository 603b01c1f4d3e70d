// Interface texts: the panel's hints, lead lines and how-to list in the
// player's default language. Labels and names stay English on purpose, so a
// button looks the same as in any picture of it.
//
// English is the source: `EN` is sent whole to the server, which translates
// it; the answer is cached per language, keyed by a fingerprint of `EN`, so
// an edited English text is translated again and an unchanged one costs no
// request at start. Whatever cannot be had stays English; nothing is ever
// blank and nothing here is shown to the user as an error.

import { SERVER } from './activation.js';
import { serverCall, isOk } from './net.js';

export { SERVER };
const PATH = '/api/tessivane/ui-strings';
export const CACHE_PREFIX = 'qvx.ui.';

export const EN = Object.freeze({
  'mic.note': 'Leave on system default and it follows whatever Windows is using.',
  'deliver.note': 'Some game chat boxes ignore Ctrl+V. If nothing arrives, try Type.',
  'hardware.hint': 'Tessivane™ never types into a game unless you choose Type. Nothing here reads or touches the game itself.',
  'default.note': 'The interface speaks this, and the talk button sends it.',
  'home.lead': 'Speak it. Send it. Pick who hears it.',
  'home.lead.sub': 'Connect to a window is at the top of Home. After you hit the puck, place the box.',
  'set.lead': 'Keys, mic, and how text leaves.',
  'set.lead.sub': 'Connect to a window is also on Home — you do not have to scroll here for it.',
  'tts.hint': 'Says each translation as it arrives, in this language.',
  'lang.none': 'This server has no translation languages installed yet.',
  'lang.asking': 'Asking the server…',
  'talk.hold': 'Listens while held; shows your words before sending.',
  'talk.autosend': 'Send whatever you said the moment you release.',
  'dwell.note': 'How long a line stays after the cursor leaves.',
  'history.note': 'Older lines drop out of cache. Nothing is written to disk.',
  'window.note': 'Chrome, Settings, and every tab — slide down to see a game while you change languages.',
  'attach.note': 'Free mode works. Attach when a game needs the click to go into that process — Guild Wars 2 is one. Safer than reading the whole screen.',
  'attach.need': 'One attachment per process on this computer. Pick the game from the list.',
  'puck.how.1': 'Left click the puck. The first click shows the reading box. The next click reads it.',
  'puck.how.2': 'Drag the box over the text. The L-shaped arrows on each corner size it.',
  'puck.how.3': 'Lock on the box bar: clicks pass through to the game. Locked looks different — the gold corners fade and the runes take the border.',
  'puck.how.4': "Right click the puck for this menu. Account, What's New, and the house links live on the About tab.",
  'puck.how.5': 'On first open the puck may say Updating, fuzz the logo, and fill the ring with the file size and speed. When it is in, it pulses Green and says Ready. Click Ready — then left click and right click work as usual.',
  'puck.how.6': 'If the puck pulses Red and says Offline, this machine has no internet — check the connection. If it pulses Orange and says No Server, the house is in maintenance or down. Hover says Under Maintenance, Please Wait. Click opens the status page.',
  'update.note': 'Signed by MORVELT. Opening the program installs. The reading bar links here if a release arrives while you play.',
});

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// The fingerprint the cache is keyed by: keys in code-unit order, each
// joined to its text, the pieces joined by "|", folded as h*31+c over the
// UTF-16 units with 32-bit wrap-around, written as signed decimal.
export function signature(table = EN) {
  const joined = Object.keys(table).sort().map((k) => k + String(table[k])).join('|');
  let h = 0;
  for (let i = 0; i < joined.length; i++) h = (Math.imul(h, 31) + joined.charCodeAt(i)) | 0;
  return String(h);
}

// The translated table `t` consults first; empty is English.
let LOADED = {};
export function loadedTable() { return LOADED; }

// Own members only: a server table (or a key) must not reach the object's
// prototype ("constructor" would otherwise be a function, not a text).
function textIn(table, key) {
  if (!isObject(table) || !Object.hasOwn(table, key)) return '';
  const v = table[key];
  return typeof v === 'string' ? v : '';
}

export function t(key) {
  const k = String(key);
  return textIn(LOADED, k) || textIn(EN, k) || k;
}

export const cacheKey = (lang) => CACHE_PREFIX + lang;

function readCache(want, sig) {
  try {
    const entry = JSON.parse(localStorage.getItem(cacheKey(want)) || 'null');
    // A `strings` that is no table would make every text fall to English
    // anyway; asking again may mend it.
    return isObject(entry) && entry.of === sig && isObject(entry.strings) ? entry.strings : null;
  } catch (_) {
    return null;  // unreadable counts as none
  }
}

function writeCache(want, sig, strings) {
  try { localStorage.setItem(cacheKey(want), JSON.stringify({ of: sig, strings })); } catch (_) { /* the table still serves this run */ }
}

const stayEnglish = (why) => console.warn('[i18n] interface stayed English:', why);

// The languages load waits for the texts before it writes the ladder record
// and draws the list, so a server that never answers this request must not
// hold them: after this long the interface stays English for now.
export const TIMING = { timeoutMs: 10000 };

// Only the latest call may set the table: a slow answer for a language the
// player has already left must not paint the panel in it.
let latest = 0;

export async function loadUI(lang, token) {
  const mine = ++latest;
  const settle = (table) => {
    if (mine === latest) LOADED = table;
    return LOADED;
  };
  const want = (lang == null ? '' : String(lang)).trim().toLowerCase() || 'en';
  if (want === 'en' || want === 'english') return settle({});
  const sig = signature();
  const cached = readCache(want, sig);
  if (cached) return settle(cached);
  const bearer = typeof token === 'string' ? token : '';
  if (bearer === '') return settle({});
  let answer;
  const ctl = new AbortController();
  const ms = TIMING.timeoutMs;
  const timer = setTimeout(() => ctl.abort(new Error(`no answer within ${ms / 1000} s`)), ms);
  try {
    answer = await serverCall(PATH, { method: 'POST', body: { lang: want, strings: EN }, token: bearer, signal: ctl.signal });
  } catch (e) {
    stayEnglish((e && e.message) || String(e));
    return settle({});
  } finally {
    clearTimeout(timer);
  }
  if (!isOk(answer) || !isObject(answer.body.strings)) {
    const b = answer.body;
    stayEnglish(b === null ? `the server answered ${answer.status} with no JSON`
      : isObject(b) && typeof b.error === 'string' && b.error !== '' ? b.error
        : `the server answered ${answer.status} without a table`);
    return settle({});
  }
  writeCache(want, sig, answer.body.strings);
  return settle(answer.body.strings);
}
