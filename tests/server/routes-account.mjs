// The stand-in's account endpoints: sign-in ("/api/tessivane/activate") and
// the account's languages ("/api/tessivane/languages", GET and POST).
//
// Accounts: login "ana" / password "sesame-Pw-7"; login "otto" / password "pw" needs
// the authenticator code "123456"; handoff "good-handoff" signs in as "ana".
// Each sign-in issues a new token "tok-<login>-<n>"; the languages belong to
// the login and start as LANGS_START.
//
// Switches (in-process): ACCOUNT.switch(path, shape) makes every call of that
// path answer with the shape until it is switched off with null:
//   "okfalse"   {ok:false, error, code}        "noactivation" {ok:true}
//   "html"      an HTML page with status 200   "text"  text/plain "fine"
//   "empty"     status 200, empty JSON body    "truncated"  '{"ok":true,"acti'
//   "huge"      8 MB of JSON without a token   "emptyavail" ok, available []
//   "500"       status 500 with an error sentence
const json = (res, status, body) => {
  res.writeHead(status, { 'content-type': 'application/json' });
  res.end(typeof body === 'string' ? body : JSON.stringify(body));
};

export const LANGS_START = Object.freeze({
  available: [
    { code: 'de', name: 'German' }, { code: 'es', name: 'Spanish' }, { code: 'fr', name: 'French' },
    { code: 'ja', name: 'Japanese' }, { code: 'pt-br', name: 'Portuguese (Brazil)' }, { code: 'en', name: 'English' },
  ],
  chosen: ['de', 'fr'],
  default: 'en',
});

const USERS = { ana: { password: 'sesame-Pw-7' }, otto: { password: 'pw', totp: '123456' } };
const HANDOFFS = { 'good-handoff': 'ana' };

const state = { tokens: new Map(), langs: new Map(), switches: new Map(), issued: 0, emptyLeft: 0, saveDelayMs: 0 };

export const ACCOUNT = {
  switch(path, shape) { if (shape == null) state.switches.delete(path); else state.switches.set(path, String(shape)); },
  // The next n GETs of the languages answer an empty `available`.
  emptyAvailable(n) { state.emptyLeft = n; },
  // Languages of a login, replacing what it has.
  setLanguages(login, langs) { state.langs.set(login, structuredClone(langs)); },
  languagesOf(login) { return structuredClone(langsOf(login)); },
  // Holds every languages save this long before answering (lets two saves overlap).
  saveDelay(ms) { state.saveDelayMs = ms; },
  tokens() { return [...state.tokens.keys()]; },
  // A token the tests store themselves, as if issued earlier.
  grant(token, login) { state.tokens.set(token, login); },
  reset() {
    state.tokens.clear(); state.langs.clear(); state.switches.clear();
    state.issued = 0; state.emptyLeft = 0; state.saveDelayMs = 0;
  },
};

function langsOf(login) {
  if (!state.langs.has(login)) state.langs.set(login, structuredClone(LANGS_START));
  return state.langs.get(login);
}

function shaped(path, res) {
  const shape = state.switches.get(path);
  if (!shape) return false;
  switch (shape) {
    case 'okfalse': json(res, 200, { ok: false, error: 'The stand-in refuses on purpose.', code: 'REFUSED' }); break;
    case 'noactivation': json(res, 200, { ok: true }); break;
    case 'html': res.writeHead(200, { 'content-type': 'text/html' }); res.end('<!doctype html><html><body>Welcome</body></html>'); break;
    case 'text': res.writeHead(200, { 'content-type': 'text/plain' }); res.end('fine'); break;
    case 'empty': res.writeHead(200, { 'content-type': 'application/json' }); res.end(); break;
    case 'truncated': json(res, 200, '{"ok":true,"acti'); break;
    case 'huge': json(res, 200, JSON.stringify({ ok: false, pad: 'x'.repeat(8 * 1024 * 1024) })); break;
    case '500': json(res, 500, { ok: false, error: 'The stand-in failed on purpose.', code: 'stand_in_500' }); break;
    default: return false;
  }
  return true;
}

function issue(login) {
  state.issued += 1;
  const token = `tok-${login}-${state.issued}`;
  state.tokens.set(token, login);
  return token;
}

function activate(req, res, body) {
  if (shaped('/api/tessivane/activate', res)) return;
  const b = body && typeof body === 'object' ? body : {};
  if (b.terms_version !== 'qvx-terms-v1') return json(res, 400, { ok: false, error: 'Accept the terms first.', code: 'TERMS' });
  if (typeof b.handoff === 'string') {
    const login = HANDOFFS[b.handoff];
    if (!login) return json(res, 401, { ok: false, error: 'That sign-in has expired. Open Vantil™ again.', code: 'HANDOFF_INVALID' });
    return json(res, 200, { ok: true, activation: issue(login) });
  }
  const user = USERS[b.login];
  if (!user || user.password !== b.password) return json(res, 401, { ok: false, error: 'That name and password do not match.', code: 'BAD_CREDENTIALS' });
  if (user.totp && b.totp !== user.totp) {
    return json(res, 401, { ok: false, error: 'This account needs its authenticator code.', code: 'TOTP_REQUIRED' });
  }
  json(res, 200, { ok: true, activation: issue(b.login) });
}

function bearerLogin(req) {
  const m = /^Bearer (.+)$/.exec(req.headers.authorization || '');
  return m ? state.tokens.get(m[1]) : undefined;
}

function answerLangs(res, l) {
  json(res, 200, { ok: true, available: l.available, chosen: l.chosen, default: l.default });
}

function getLanguages(req, res) {
  if (shaped('/api/tessivane/languages', res)) return;
  const login = bearerLogin(req);
  if (!login) return json(res, 401, { ok: false, error: 'Sign in again.', code: 'UNAUTHORIZED' });
  if (state.switches.get('/api/tessivane/languages') === 'emptyavail' || state.emptyLeft > 0) {
    if (state.emptyLeft > 0) state.emptyLeft -= 1;
    return json(res, 200, { ok: true, available: [], chosen: [], default: null });
  }
  answerLangs(res, langsOf(login));
}

function postLanguages(req, res, body) {
  if (shaped('/api/tessivane/languages', res)) return;
  const login = bearerLogin(req);
  if (!login) return json(res, 401, { ok: false, error: 'Sign in again.', code: 'UNAUTHORIZED' });
  const b = body && typeof body === 'object' ? body : {};
  if (!Array.isArray(b.languages)) return json(res, 400, { ok: false, error: 'No language list.', code: 'BAD_REQUEST' });
  const l = langsOf(login);
  const codes = new Set(l.available.map((a) => a.code));
  const chosen = [...new Set(b.languages.map(String))].filter((c) => codes.has(c));
  const save = () => {
    l.chosen = chosen;
    if ('default' in b) l.default = codes.has(String(b.default)) ? String(b.default) : l.default;
    answerLangs(res, l);
  };
  if (state.saveDelayMs > 0) setTimeout(save, state.saveDelayMs); else save();
}

export const ACCOUNT_ROUTES = [
  ['POST /api/tessivane/activate', activate],
  ['GET /api/tessivane/languages', getLanguages],
  ['POST /api/tessivane/languages', postLanguages],
];
