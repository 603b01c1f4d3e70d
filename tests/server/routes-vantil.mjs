// The stand-in for the account service's own sign-in page, the one the
// sign-in overlay shows: "GET /" with the overlay's query. The page reports
// what it can see of its host (no page API may reach it), then waits until the
// test lets it finish and navigates to the return link the test chose, with
// the return token of its own address put in for "{rt}".
//
// In-process: VANTIL.seen() (every report: {query, api, bridge}),
// VANTIL.finish(link) lets every waiting page go on to `link`.
const json = (res, status, body) => {
  res.writeHead(status, { 'content-type': 'application/json' });
  res.end(JSON.stringify(body));
};

const state = { seen: [], link: null };

export const VANTIL = {
  seen() { return state.seen.slice(); },
  finish(link) { state.link = link; },
  reset() { state.seen.length = 0; state.link = null; },
};

const PAGE = `<!doctype html>
<html><head><meta charset="utf-8"><title>Vantil stand-in</title></head>
<body style="margin:0;background:rgba(10,20,40,0.55);color:#fff;font:20px sans-serif">
<h1 id="title">Sign in to your account</h1>
<script>
(async () => {
  const q = new URLSearchParams(location.search);
  const report = {
    query: Object.fromEntries(q),
    api: typeof window.__QVX__,
    bridge: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qvx),
    width: innerWidth, height: innerHeight,
  };
  await fetch('/__test/vantil-seen', { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(report) });
  for (;;) {
    const r = await fetch('/__test/vantil-poll', { cache: 'no-store' });
    const j = await r.json();
    if (j.link) { location.href = j.link.replace('{rt}', q.get('rt') || ''); return; }
    await new Promise((ok) => setTimeout(ok, 200));
  }
})();
</script></body></html>`;

export const VANTIL_ROUTES = [
  ['GET /', (req, res) => { res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' }); res.end(PAGE); }],
  ['POST /__test/vantil-seen', (req, res, body) => { state.seen.push(body); json(res, 200, { ok: true }); }],
  ['GET /__test/vantil-poll', (req, res) => json(res, 200, { link: state.link })],
];
