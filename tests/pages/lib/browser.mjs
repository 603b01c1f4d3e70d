// Page tests in headless Chromium with a fake page API.
//
//   const h = await startPages();                  // server + browser, once per file
//   const p = await h.open('index.html', {         // a fresh context per case
//     storage: { 'qvx.setup.v5': { done: true } }, //   seeded before any page script
//     label: 'main',                               //   __QVX__.label
//     answers: { 'shell:app:version': '5.1.3',     //   canned answers by "invoke:<name>"
//                'invoke:show_box': { error: 'the box is not open' } }, // or "shell:<op>"
//     viewport: { width: 460, height: 760 }, reducedMotion: 'no-preference',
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

function serve(root) {
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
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
  Object.defineProperty(window, 'webkit', {
    value: { messageHandlers: { qvx: { postMessage(text) {
      const m = JSON.parse(text);
      const call = m.kind === 'invoke' ? { kind: 'invoke', name: m.name, args: m.args }
        : m.kind === 'shell' ? { kind: 'shell', op: m.op, args: m.args }
          : { kind: 'emit', event: m.event, payload: m.payload, ...(m.target ? { target: m.target } : {}) };
      calls.push(call);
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
      reducedMotion = 'no-preference' } = {}) {
      const context = await browser.newContext({ viewport, reducedMotion });
      const page = await context.newPage();
      const errors = [];
      page.on('pageerror', (e) => errors.push(`pageerror: ${e.message}`));
      page.on('console', (m) => { if (m.type() === 'error') errors.push(`console: ${m.text()}`); });
      await page.addInitScript(fakeHandler, { label, answers });
      await page.addInitScript(PAGE_API.replace("'@LABEL@'", JSON.stringify(label)));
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

// Resolves once pred() (evaluated in the page) is truthy.
export async function until(page, pred, arg, ms = 5000) {
  await page.waitForFunction(pred, arg, { timeout: ms, polling: 20 });
}
