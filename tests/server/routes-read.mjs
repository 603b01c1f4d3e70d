// The stand-in's reading endpoints: "/api/tessivane/read" and the timing
// report "/api/tessivane/usage-ping". What the program sent is in the
// server's received() log like every request.
//
// The read answers from a scripted chat: every line of READ.chat is on the
// screen, `src_lines` lists them all, and only the lines past the request's
// `since` overlap come back translated, grouped by the language they came
// from (the current shape). Switches (in-process):
//   READ.shape = "current" (default) | "older" | "okfalse" | "bare" (ok, no lines)
//              | "notjson" (text/plain) | a function (body) -> answer object
//   READ.chat  = [{lang, src, out}]   READ.status = HTTP status for "okfalse"
// Failure modes shared with every path (html, 500, slow, drop, stall) come
// from server.fail(path, mode).
const json = (res, status, body) => {
  res.writeHead(status, { 'content-type': 'application/json' });
  res.end(typeof body === 'string' ? body : JSON.stringify(body));
};

export const CHAT_START = Object.freeze([
  Object.freeze({ lang: 'de', src: 'Hallo zusammen', out: 'Hello everyone' }),
  Object.freeze({ lang: 'fr', src: 'on y va ?', out: 'shall we go?' }),
  Object.freeze({ lang: 'de', src: 'gg', out: 'gg' }),
]);

const fresh = () => ({ shape: 'current', chat: CHAT_START.map((l) => ({ ...l })), status: 402, reads: 0, pings: 0 });

export const READ = {
  ...fresh(),
  reset() { Object.assign(this, fresh()); },
};

// The lines past the longest tail of `since` that starts the screen.
function pastOverlap(chat, since) {
  const srcs = chat.map((l) => l.src);
  const prev = Array.isArray(since) ? since : [];
  for (let k = Math.min(prev.length, srcs.length); k > 0; k--) {
    const tail = prev.slice(prev.length - k);
    if (tail.every((s, i) => s === srcs[i])) return chat.slice(k);
  }
  return chat;
}

export function currentAnswer(chat, since) {
  const by_lang = {};
  for (const l of pastOverlap(chat, since)) (by_lang[l.lang] ??= { lines: [] }).lines.push({ src: l.src, out: l.out });
  return { ok: true, by_lang, src_lines: chat.map((l) => l.src) };
}

function read(req, res, body) {
  READ.reads += 1;
  const b = body && typeof body === 'object' ? body : {};
  if (req.headers.authorization !== undefined && !/^Bearer \S+$/.test(req.headers.authorization))
    return json(res, 401, { ok: false, error: 'Sign in again.', code: 'bad_token' });
  if (!req.headers.authorization) return json(res, 401, { ok: false, error: 'Sign in first.', code: 'no_token' });
  if (typeof b.image !== 'string' || !b.image.startsWith('data:image/png;base64,'))
    return json(res, 400, { ok: false, error: 'The read carried no image.', code: 'no_image' });
  const shape = READ.shape;
  if (typeof shape === 'function') return json(res, 200, shape(b));
  if (shape === 'older') {
    return json(res, 200, {
      ok: true, lines: READ.chat.map((l) => ({ src: l.src, out: l.out })), aligned: true, degraded: false,
      notice: '', engine: { translator: 'stand-in' },
    });
  }
  if (shape === 'okfalse') return json(res, READ.status, { ok: false, error: 'No reads left on this plan today.', code: 'quota' });
  if (shape === 'bare') return json(res, 200, { ok: true });
  if (shape === 'notjson') {
    res.writeHead(200, { 'content-type': 'text/plain' });
    return res.end('fine');
  }
  return json(res, 200, currentAnswer(READ.chat, b.since));
}

function usagePing(req, res) {
  READ.pings += 1;
  json(res, 200, { ok: true });
}

export const READ_ROUTES = [
  ['POST /api/tessivane/read', read],
  ['POST /api/tessivane/usage-ping', usagePing],
];
