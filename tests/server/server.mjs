// The stand-in for the maker's server: https on loopback with a test CA, a
// route table that the tests (and later endpoints) extend, a log of every
// request it received, and switches for failures.
//
// In-process:  const s = await startServer({ port });  s.origin, s.caFile,
//              s.received(), s.fail(path, mode), s.route(method, path, fn), s.stop()
// From outside (same origin, so a separate process can be driven too):
//   GET  /__control/log            -> the JSON log of what was received
//   POST /__control/fail {path, mode}   mode: "html" | "500" | "slow" | "drop" | "stall" | null
//   POST /__control/reset
// Run alone: node tests/server/server.mjs [port]  (prints the origin and CA file)
import https from 'node:https';
import { rmSync } from 'node:fs';
import { makeTestCa } from './make-ca.mjs';
import { ACCOUNT_ROUTES, ACCOUNT } from './routes-account.mjs';
import { READ_ROUTES, READ } from './routes-read.mjs';
import { UI_ROUTES, UI } from './routes-ui.mjs';
import { UPDATE_ROUTES, UPDATE } from './routes-update.mjs';
import { VANTIL_ROUTES, VANTIL } from './routes-vantil.mjs';
import { TALK_ROUTES, TALK } from './routes-talk.mjs';
import { STATUS_ROUTES, STATUS } from './routes-status.mjs';

const json = (res, status, body, headers = {}) => {
  res.writeHead(status, { 'content-type': 'application/json', ...headers });
  res.end(JSON.stringify(body));
};

// The routes every later endpoint joins: "METHOD /path" -> handler(req, res, body, server).
export const ROUTES = new Map([
  ...STATUS_ROUTES,
  ...ACCOUNT_ROUTES,
  ...READ_ROUTES,
  ...UI_ROUTES,
  ...UPDATE_ROUTES,
  ...VANTIL_ROUTES,
  ...TALK_ROUTES,
  // Test helpers for the fetch rules.
  ['GET /__test/echo', (req, res, body) => json(res, 200, { ok: true, method: req.method, headers: req.headers })],
  ['POST /__test/echo', (req, res, body) => json(res, 200, { ok: true, method: req.method, body, headers: req.headers })],
  ['GET /__test/redirect', (req, res) => {
    const to = new URL(req.url, 'https://x').searchParams.get('to') || '/health';
    res.writeHead(302, { location: to });
    res.end();
  }],
  ['GET /__test/cookie', (req, res) => json(res, 200, { ok: true }, { 'set-cookie': 'qvx_test=1; Path=/; Max-Age=3600; Secure; HttpOnly' })],
  ['GET /__test/big', (req, res) => {
    const size = Number(new URL(req.url, 'https://x').searchParams.get('bytes')) || 1024;
    res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': size });
    res.end(Buffer.alloc(size, 0x61));
  }],
]);

// How a switched path misbehaves.
const FAILURES = {
  html: (req, res) => { res.writeHead(200, { 'content-type': 'text/html' }); res.end('<html><body>Bad gateway</body></html>'); },
  500: (req, res) => json(res, 500, { ok: false, error: 'the stand-in server failed on purpose', code: 'stand_in_500' }),
  slow: (req, res, body, route) => setTimeout(() => route(req, res, body), 1500),
  drop: (req, res) => req.socket.destroy(),
  stall: () => { /* headers never come; the socket stays open */ },
};

export async function startServer({ port = 0, host = '127.0.0.1' } = {}) {
  const ca = makeTestCa();
  const received = [];
  const failures = new Map();  // path -> mode
  const routes = new Map(ROUTES);
  const sockets = new Set();

  const server = https.createServer({ key: ca.key, cert: ca.cert }, (req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      req.rawBody = Buffer.concat(chunks);  // the bytes as they came, for routes that check them
      const raw = req.rawBody.toString('utf8');
      const path = new URL(req.url, 'https://x').pathname;
      if (path.startsWith('/__control/')) return control(req, res, path, raw);
      let body = raw;
      try { body = raw ? JSON.parse(raw) : null; } catch (_) { /* kept as text */ }
      received.push({ at: Date.now(), method: req.method, path, url: req.url, headers: req.headers, body });
      const route = routes.get(`${req.method} ${path}`) || ((q, r) => json(r, 404, { ok: false, error: 'no such endpoint', code: 'not_found' }));
      const mode = failures.get(path) ?? failures.get('*');
      if (mode && FAILURES[mode]) return FAILURES[mode](req, res, body, route);
      try { route(req, res, body, api); } catch (e) { json(res, 500, { ok: false, error: String(e) }); }
    });
  });
  server.on('connection', (s) => { sockets.add(s); s.on('close', () => sockets.delete(s)); });
  // TLS handshakes, one per connection a client opens (a resumed session too).
  let handshakes = 0;
  server.on('secureConnection', () => { handshakes += 1; });

  const control = (req, res, path, raw) => {
    if (path === '/__control/log') return json(res, 200, received);
    if (path === '/__control/handshakes') return json(res, 200, { handshakes });
    let msg = {};
    try { msg = raw ? JSON.parse(raw) : {}; } catch (_) { return json(res, 400, { ok: false }); }
    if (path === '/__control/fail') { api.fail(msg.path || '*', msg.mode ?? null); return json(res, 200, { ok: true }); }
    if (path === '/__control/reset') { api.reset(); return json(res, 200, { ok: true }); }
    json(res, 404, { ok: false });
  };

  await new Promise((resolve, reject) => { server.once('error', reject); server.listen(port, host, resolve); });
  const actual = server.address().port;
  UPDATE.setOrigin(`https://localhost:${actual}`);
  const api = {
    origin: `https://localhost:${actual}`,
    port: actual,
    caFile: ca.caFile,
    received: () => received.slice(),
    handshakes: () => handshakes,
    fail(path, mode) { if (mode == null) failures.delete(path); else failures.set(path, String(mode)); },
    route(method, path, fn) { routes.set(`${method} ${path}`, fn); },
    reset() { received.length = 0; failures.clear(); ACCOUNT.reset(); READ.reset(); UI.reset(); TALK.reset(); STATUS.reset(); UPDATE.reset(); VANTIL.reset(); },
    account: ACCOUNT,
    read: READ,
    ui: UI,
    update: UPDATE,
    vantil: VANTIL,
    talk: TALK,
    status: STATUS,
    async stop() {
      for (const s of sockets) s.destroy();
      await new Promise((r) => server.close(r));
      rmSync(ca.dir, { recursive: true, force: true });
    },
  };
  return api;
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const s = await startServer({ port: Number(process.argv[2]) || 0 });
  console.log(JSON.stringify({ origin: s.origin, caFile: s.caFile }));
  process.on('SIGTERM', async () => { await s.stop(); process.exit(0); });
}
