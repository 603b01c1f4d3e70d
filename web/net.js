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
