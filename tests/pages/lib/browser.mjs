// Page tests in headless Chromium with a fake page API.
//
//   const h = await startPages();                  // server + browser, once per file
//   const p = await h.open('index.html', {         // a fresh context per case
//     storage: { 'qvx.setup.v5': { done: true } }, //   seeded before any page script
//     label: 'main',                               //   __QVX__.label
//     answers: { 'shell:app:version': '5.1.3',     //   canned answers by "invoke:<name>"
//                'invoke:show_box': { error: 'the box is not open' } }, // or "shell:<op>"
//     viewport: { width: 460, height: 760 }, reducedMotion: 'no-preference',
//     clock: true,                                 //   fake timers from the start (playwright's page.clock)
//     server: 'https://localhost:47631',           //   __QVX__.server, the build's server origin
//     fetch: async ({ url, method, headers, body }) => ({ status, headers, body }),
//                                                  //   answers __QVX__.fetch in node; {throw: text}
//                                                  //   fails the request as the shell would, or pass
//                                                  //   { origin, caFile } of a stand-in server to forward to it
//   });
//   await p.calls()          // every call the page made: {kind, name|op|event, args|payload}
//   await p.push(event, payload)   // deliver an event as the core would
//   p.errors                 // page errors and console errors seen so far
//   p.page                   // the playwright Page
//   await p.close(); await h.stop();
//
// web/ is served from a loopback server that this file starts, with the same
// content security policy as the program (no inline scripts). The fake is the
// real src/shell/gtk/page_api.js over a stand-in message handler, so a page
// sees exactly the API the program gives it. Emits are delivered back to the
// page itself, as the shell's emit reaches every window. Chromium is Debian's
// /usr/bin/chromium (override with CHROMIUM), driven by playwright-core,
// which gives every launch a fresh profile folder of its own and removes it
// on close; each open() is a new browser context with empty storage.
import { createServer } from 'node:http';
import { readFileSync, existsSync, statSync } from 'node:fs';
import { join, normalize, extname, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { request as httpsRequest } from 'node:https';
import { chromium } from 'playwright-core';

const HERE = dirname(fileURLToPath(import.meta.url));
export const SOURCE = process.env.TESSIVANE_SOURCE || join(HERE, '..', '..', '..');
export const WEB = join(SOURCE, 'web');
const PAGE_API = readFileSync(join(SOURCE, 'src', 'shell', 'gtk', 'page_api.js'), 'utf8');

const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8',
  '.json': 'application/json', '.svg': 'image/svg+xml', '.png': 'image/png', '.woff2': 'font/woff2',
  '.txt': 'text/plain; charset=utf-8',
};
const CSP = "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'; connect-src 'self'";
const BLANK = '/__harness/blank.html';
// The server origin pages see when a case names none. A name only: nothing
// listens there, a page's fetches go to the case's `fetch` (a function, or a
// stand-in server the case started on a free port).
export const DEFAULT_SERVER = 'https://localhost:47631';
// The product website of the default build settings (__QVX__.site).
export const DEFAULT_SITE = 'https://www.tessivane.example';

// The shell's HTTP fetch, done in node: only the server origin is reached, as
// in the program. `fetch` is a function answering in node, or a stand-in
// server ({origin, caFile}) the request is forwarded to.
async function nodeFetch(fetch, server, req) {
  const url = String(req.url);
  if (url !== server && !url.startsWith(server + '/')) return { error: 'http:fetch not allowed for ' + url };
  const headers = Object.fromEntries(req.headers || []);
  // The page API sends a body as Base64 (`body`) or, when it was text, as itself (`text`).
  const body = typeof req.text === 'string' ? Buffer.from(req.text, 'utf8') : req.body ? Buffer.from(req.body, 'base64') : null;
  try {
    if (typeof fetch === 'function') {
      const r = (await fetch({ url, path: url.slice(server.length), method: req.method, headers, body: body ? body.toString('utf8') : null })) || {};
      if (r.throw) return { error: String(r.throw) };
      const text = Buffer.isBuffer(r.body) ? r.body : Buffer.from(r.body == null ? '' : typeof r.body === 'string' ? r.body : JSON.stringify(r.body));
      return { status: r.status ?? 200, headers: Object.entries(r.headers || { 'content-type': 'application/json' }), body: text.toString('base64') };
    }
    const target = new URL(url.slice(server.length) || '/', fetch.origin);
    return await new Promise((resolve) => {
      const q = httpsRequest(target, { method: req.method, headers, ca: readFileSync(fetch.caFile) }, (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, headers: Object.entries(res.headers).map(([k, v]) => [k, String(v)]), body: Buffer.concat(chunks).toString('base64') }));
        res.on('error', (e) => resolve({ error: e.message }));
      });
      q.on('error', (e) => resolve({ error: e.message }));
      q.end(body || undefined);
    });
  } catch (e) {
    return { error: String(e && e.message || e) };
  }
}

function serve(root) {
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    // Chromium asks every new browser for the site's icon on its own; the
    // program's pages never name one, and WebKit asks for none.
    if (path === '/favicon.ico') {
      res.writeHead(204);
      return res.end();
    }
    if (path === BLANK) {
      res.writeHead(200, { 'Content-Type': TYPES['.html'], 'Content-Security-Policy': CSP });
      return res.end('<!doctype html><title>blank</title>');
    }
    const file = normalize(join(root, path === '/' ? 'index.html' : path));
    if (!file.startsWith(normalize(root) + '/') || !existsSync(file) || !statSync(file).isFile()) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      return res.end('not found');
    }
    res.writeHead(200, {
      'Content-Type': TYPES[extname(file)] || 'application/octet-stream',
      'Content-Security-Policy': CSP, 'Cache-Control': 'no-store',
    });
    res.end(readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// Runs in the page before any of its scripts: a message handler that records
// every call and answers from the canned table, then the real page API.
function fakeHandler({ label, answers }) {
  const calls = [];
  const answer = (key, fallback) => {
    if (!Object.prototype.hasOwnProperty.call(answers, key)) return { ok: true, value: fallback };
    const a = answers[key];
    return a && typeof a === 'object' && 'error' in a ? { ok: false, error: a.error } : { ok: true, value: a };
  };
  const SHELL_DEFAULTS = {
    'app:version': '5.1.3', 'app:name': 'Tessivane', 'window:scale_factor': 1, 'window:is_visible': true,
    'window:is_minimized': false,
  };
  window.__qvxFake = { calls, answers, label };
  // The shell's fetch operations over the node side's answer: the head, the
  // body in one chunk, then the end.
  const transfers = new Map();
  const reply = (r) => JSON.stringify(r);
  // A request is set up under the page's own id, its body comes in pieces,
  // and the send starts it.
  const fakeHttp = async (op, args) => {
    const rid = args && args.rid;
    const piece = (t) => { if (typeof args.text === 'string') t.text += args.text; else if (typeof args.body === 'string') t.body += args.body; };
    if (op === 'http:fetch' && !transfers.has(rid)) {
      const t = { req: { url: args.url, method: args.method, headers: args.headers }, text: '', body: '', answer: null, sent: false };
      piece(t);
      transfers.set(rid, t);
      return reply({ ok: true, value: null });
    }
    const t = transfers.get(rid);
    if (!t) return reply({ ok: true, value: op === 'http:fetch_read_body' ? { data: '', done: true } : null });
    if (op === 'http:fetch') { piece(t); return reply({ ok: true, value: null }); }
    if (op === 'http:fetch_send') {
      if (!t.answer) {
        piece(t);
        // Base64 pieces are cut at whole groups, so they join as they came.
        const body = t.text ? { text: t.text } : t.body ? { body: t.body } : {};
        t.answer = window.__qvxNodeFetch({ ...t.req, ...body });
      }
      const a = await t.answer;
      if (a.error) { transfers.delete(rid); return reply({ ok: false, error: a.error }); }
      return reply({ ok: true, value: { status: a.status, statusText: '', headers: a.headers, url: t.req.url || '' } });
    }
    if (op === 'http:fetch_read_body') {
      const a = await t.answer;
      if (t.sent || !a || !a.body) { transfers.delete(args.rid); return reply({ ok: true, value: { data: '', done: true } }); }
      t.sent = true;
      return reply({ ok: true, value: { data: a.body, done: false } });
    }
    transfers.delete(args.rid);
    return reply({ ok: true, value: null });
  };
  Object.defineProperty(window, 'webkit', {
    value: { messageHandlers: { qvx: { postMessage(sent) {
      // A text sent beside its message fills the member of args it names.
      const m = JSON.parse(Array.isArray(sent) ? sent[0] : sent);
      if (Array.isArray(sent)) m.args = { ...m.args, [m.attach]: sent[1] };
      const call = m.kind === 'invoke' ? { kind: 'invoke', name: m.name, args: m.args }
        : m.kind === 'shell' ? { kind: 'shell', op: m.op, args: m.args }
          : { kind: 'emit', event: m.event, payload: m.payload, ...(m.target ? { target: m.target } : {}) };
      calls.push(call);
      if (m.kind === 'shell' && m.op.startsWith('http:') && window.__qvxNodeFetch) return fakeHttp(m.op, m.args);
      let r;
      if (m.kind === 'invoke') r = answer(`invoke:${m.name}`, null);
      else if (m.kind === 'shell') r = answer(`shell:${m.op}`, SHELL_DEFAULTS[m.op] ?? null);
      else {
        r = { ok: true, value: null };
        if (!m.target || m.target === label) {
          const ev = JSON.stringify({ event: m.event, payload: m.payload });
          setTimeout(() => window.__QVX__ && window.__QVX__.__deliver(ev));
        }
      }
      return Promise.resolve(JSON.stringify(r));
    } } } },
    configurable: false,
  });
}

export async function startPages({ root = WEB } = {}) {
  const server = await serve(root);
  const origin = `http://127.0.0.1:${server.address().port}`;
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  return {
    origin,
    browser,
    async open(path, { storage = {}, label = 'main', answers = {}, viewport = { width: 460, height: 760 },
      reducedMotion = 'no-preference', server = DEFAULT_SERVER, fetch = null, clock = null } = {}) {
      const context = await browser.newContext({ viewport, reducedMotion });
      if (fetch) await context.exposeFunction('__qvxNodeFetch', (req) => nodeFetch(fetch, server, req));
      const page = await context.newPage();
      const errors = [];
      page.on('pageerror', (e) => errors.push(`pageerror: ${e.message}`));
      page.on('console', (m) => { if (m.type() === 'error') errors.push(`console: ${m.text()}`); });
      // A fake clock for timer logic: the page's timers, Date and performance
      // run only as the test moves them (p.page.clock.runFor(ms)).
      if (clock) await page.clock.install(typeof clock === 'object' ? clock : { time: 1e12 });
      await page.addInitScript(fakeHandler, { label, answers });
      await page.addInitScript(PAGE_API.replace("'@LABEL@'", JSON.stringify(label)).replace("'@SERVER@'", JSON.stringify(server))
        .replace("'@SITE@'", JSON.stringify(DEFAULT_SITE)));
      if (Object.keys(storage).length) {
        await page.goto(origin + BLANK);
        await page.evaluate((s) => {
          for (const [k, v] of Object.entries(s)) localStorage.setItem(k, typeof v === 'string' ? v : JSON.stringify(v));
        }, storage);
      }
      await page.goto(`${origin}/${path}`);
      return {
        page, context, errors,
        calls: () => page.evaluate(() => JSON.parse(JSON.stringify(window.__qvxFake.calls))),
        clearCalls: () => page.evaluate(() => { window.__qvxFake.calls.length = 0; }),
        push: (event, payload) => page.evaluate(([e, p]) => window.__QVX__.__deliver(JSON.stringify({ event: e, payload: p })),
          [event, payload === undefined ? null : payload]),
        storage: (key) => page.evaluate((k) => localStorage.getItem(k), key),
        close: () => context.close(),
      };
    },
    async stop() {
      await browser.close();
      await new Promise((r) => server.close(r));
    },
  };
}

// Resolves once pred() (evaluated in the page) is truthy. The limit is only
// how long a loaded machine may take: a page that never gets there fails.
export async function until(page, pred, arg, ms = 60000) {
  await page.waitForFunction(pred, arg, { timeout: ms, polling: 20 });
}
