// The stand-in's interface texts: "/api/tessivane/ui-strings" (POST, bearer).
//
// It "translates" by putting the language code in brackets before each
// English text ("[fr] Asking the server…"), so a test can tell a translated
// text from the English one and from another language's. A token must be
// one the account routes issued or granted. Languages in UI.unsupported
// answer {ok:false} as a server without that language would.
//
// Switches (in-process): UI.shape =
//   "current" (default)  {ok:true, strings}
//   "nostrings"          {ok:true} without a table
//   "okfalse"            {ok:false, error, code}
//   "notjson"            text/plain "fine"
//   "array"              {ok:true, strings: [...]}
//   "partial"            the table without its first key and with an empty second one
//   "markup"             every text wrapped in <b>…</b>
//   a function (body) -> answer object
// UI.delayMs holds each answer back (lets two requests overlap); UI.delayFor
// holds back only that language's. Failure modes shared with every path
// (html, 500, slow, drop, stall) come from server.fail(path, mode).
import { ACCOUNT } from './routes-account.mjs';

const json = (res, status, body) => {
  res.writeHead(status, { 'content-type': 'application/json' });
  res.end(typeof body === 'string' ? body : JSON.stringify(body));
};

const fresh = () => ({ shape: 'current', unsupported: ['xx'], delayMs: 0, delayFor: null, asked: [] });
export const UI = {
  ...fresh(),
  reset() { Object.assign(this, fresh()); },
};

function translated(lang, strings, wrap = (s) => s) {
  return Object.fromEntries(Object.entries(strings).map(([k, v]) => [k, wrap(`[${lang}] ${v}`)]));
}

function answer(b) {
  const lang = String(b.lang);
  const strings = b.strings && typeof b.strings === 'object' ? b.strings : {};
  if (typeof UI.shape === 'function') return [200, UI.shape(b)];
  if (UI.unsupported.includes(lang)) return [200, { ok: false, error: `No interface texts for ${lang}.`, code: 'UNSUPPORTED_LANG' }];
  switch (UI.shape) {
    case 'nostrings': return [200, { ok: true }];
    case 'okfalse': return [200, { ok: false, error: 'The stand-in refuses on purpose.', code: 'REFUSED' }];
    case 'array': return [200, { ok: true, strings: Object.values(strings) }];
    case 'partial': {
      const all = translated(lang, strings);
      const [first, second] = Object.keys(all);
      delete all[first];
      if (second) all[second] = '';
      return [200, { ok: true, strings: all }];
    }
    case 'markup': return [200, { ok: true, strings: translated(lang, strings, (s) => `<b>${s}</b>`) }];
    default: return [200, { ok: true, strings: translated(lang, strings) }];
  }
}

function uiStrings(req, res, body) {
  const m = /^Bearer (.+)$/.exec(req.headers.authorization || '');
  if (!m || !ACCOUNT.tokens().includes(m[1])) return json(res, 401, { ok: false, error: 'Sign in again.', code: 'UNAUTHORIZED' });
  const b = body && typeof body === 'object' ? body : {};
  if (typeof b.lang !== 'string' || !b.strings || typeof b.strings !== 'object') {
    return json(res, 400, { ok: false, error: 'Send lang and strings.', code: 'BAD_REQUEST' });
  }
  UI.asked.push(b.lang);
  const send = () => {
    if (UI.shape === 'notjson') { res.writeHead(200, { 'content-type': 'text/plain' }); res.end('fine'); return; }
    const [status, out] = answer(b);
    json(res, status, out);
  };
  const delay = UI.delayFor === b.lang || UI.delayFor == null ? UI.delayMs : 0;
  if (delay > 0) setTimeout(send, delay); else send();
}

export const UI_ROUTES = [
  ['POST /api/tessivane/ui-strings', uiStrings],
];
