// The real program with the stand-in server: the shell's HTTP fetch reaches
// the server origin over https and nothing else, a stalled answer ends in an
// error, requests in a row share one connection and leave the cookie jar
// alone, request bodies of every kind arrive byte-exact and no other window
// can touch a page's request, an allowed link reaches the user's browser with
// the user's environment, a second launch hands its link on, and the page log
// takes large messages.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { readFileSync, statSync, writeFileSync, mkdirSync, chmodSync } from 'node:fs';
import { join } from 'node:path';
import { startDesktop, startApp, windows, waitFor, BIN, standInEnv } from '../lib/desktop.mjs';
import { startServer } from '../server/server.mjs';

const ID = process.env.TESSIVANE_IDENTIFIER || 'example.morvelt.tessivane';
let ORIGIN = '';  // the stand-in's, once it listens

let desk, server, app;
let jarHeld = null;  // the jar's stat when the cookie had just been saved
const jarPath = () => join(desk.home, 'state', ID, '.cookies');
const jarHasCookie = () => { try { return readFileSync(jarPath(), 'utf8').includes('qvx_test'); } catch { return false; } };

const PROBE = (origin) => `
  const O = ${JSON.stringify(origin)};
  const out = {};
  const boxReady = new Promise((resolve) => __QVX__.listen('qvx:test-box-ready', resolve));
  const fail = async (p) => { try { const r = await p; return 'resolved ' + r.status; } catch (e) { return (e && e.name) + ': ' + (e && e.message); } };
  const r = await __QVX__.fetch(O + '/api/tessivane/status');
  out.status = { isResponse: r instanceof Response, status: r.status, type: r.headers.get('content-type'), body: await r.json(), url: r.url };
  const post = await __QVX__.fetch(O + '/__test/echo', { method: 'POST', headers: { 'Content-Type': 'application/json', Authorization: 'Bearer tok-SECRET' }, body: JSON.stringify({ a: 1 }) });
  out.post = await post.json();
  out.other = await fail(__QVX__.fetch('https://example.com/'));
  out.plain = await fail(__QVX__.fetch(O.replace('https:', 'http:') + '/health'));
  out.userinfo = await fail(__QVX__.fetch('https://localhost:' + O.split(':')[2] + '@example.com/'));
  out.control = await fail(__QVX__.fetch(O + '/health\\n'));
  out.redirectIn = (await __QVX__.fetch(O + '/__test/redirect?to=/health')).status;
  out.redirectOut = await fail(__QVX__.fetch(O + '/__test/redirect?to=' + encodeURIComponent('https://example.com/')));
  out.redirectHttp = await fail(__QVX__.fetch(O + '/__test/redirect?to=' + encodeURIComponent(O.replace('https:', 'http:') + '/health')));
  out.html = await (await __QVX__.fetch(O + '/__test/html')).text();
  out.err500 = (await __QVX__.fetch(O + '/__test/five')).status;
  out.drop = await fail(__QVX__.fetch(O + '/__test/drop'));
  out.stall = await fail(__QVX__.fetch(O + '/__test/stall'));
  const ac = new AbortController();
  const pending = __QVX__.fetch(O + '/__test/stall', { signal: ac.signal });
  setTimeout(() => ac.abort(), 300);
  out.abort = await fail(pending);
  out.big = (await (await __QVX__.fetch(O + '/__test/big?bytes=3000000')).arrayBuffer()).byteLength;
  await (await __QVX__.fetch(O + '/__test/cookie')).text();
  out.cookieBack = (await (await __QVX__.fetch(O + '/__test/echo')).json()).headers.cookie || null;
  // Held until the jar has the cookie (the stand-in looks); then requests
  // that set none, on the connection already open.
  await (await __QVX__.fetch(O + '/__test/hold')).text();
  const handshakes = async () => (await (await __QVX__.fetch(O + '/__control/handshakes')).json()).handshakes;
  const h0 = await handshakes();
  for (let i = 0; i < 20; i++) await (await __QVX__.fetch(O + '/__test/echo', { method: 'POST', body: JSON.stringify({ i }) })).json();
  out.newConnections = (await handshakes()) - h0;
  out.bigLog = await __QVX__.invoke('log_js', { level: 'info', window: 'puck', msg: 'L'.repeat(5 * 1024 * 1024) });
  out.openBad = await __QVX__.invoke('open_url', { url: 'https://evil.example/' }).then(() => 'resolved', (e) => String(e));
  out.openOurs = await __QVX__.invoke('open_url', { url: O + '/tessivane/status.html' }).then(() => 'opened', (e) => String(e));
  // Bodies go to the shell in pieces; each must arrive whole, byte for byte:
  // text whose cuts fall inside surrogate pairs, bytes that are no UTF-8, a
  // Blob, form parameters, a text of exactly three pieces, lone surrogates
  // (sent as U+FFFD, as the browser's fetch does), an empty one, NUL
  // characters (a piece crosses beside its message, as itself).
  const hex = async (bytes) => [...new Uint8Array(await crypto.subtle.digest('SHA-256', bytes))].map((b) => b.toString(16).padStart(2, '0')).join('');
  const bytes = Uint8Array.from({ length: 70001 }, (_, i) => (i * 7) % 256);
  const text = 'a' + '\u00e9\u4e16\ud83d\ude00'.repeat(25000);
  // The digest's answer carries the body back as text, so text bodies test
  // the answer's pieces too: Latin-1 that JavaScript keeps narrow, wider
  // text with pairs, and quotes and line ends that JSON escapes twice over.
  const bodies = { text, bytes, blob: new Blob([bytes]), params: new URLSearchParams({ q: text.slice(0, 9001) }), three: 'x'.repeat(3 * 3400), lone: 'a\\ud800b\\udc00', empty: '',
    mixed: text.slice(0, 8001), latin: '\u00e9'.repeat(9001), escapes: '"\\\\\\n\\u0001'.repeat(2001), nul: 'a\\u0000'.repeat(4001) };
  out.bodies = {};
  for (const [k, body] of Object.entries(bodies)) {
    const want = body instanceof Uint8Array ? body : body instanceof Blob ? new Uint8Array(await body.arrayBuffer()) : new TextEncoder().encode(String(body));
    const got = await (await __QVX__.fetch(O + '/__test/digest', { method: 'POST', body })).json();
    out.bodies[k] = { same: got.sha256 === await hex(want), length: got.length, want: want.length };
    if (typeof body === 'string') out.bodies[k].back = got.text === new TextDecoder().decode(want);
  }
  // Answers that are no UTF-8 come back as they left, whole or, from 16 KB, in pieces.
  out.mirrored = {};
  for (const n of [1, 3000, 9001, 20001, 70001]) {
    const got = new Uint8Array(await (await __QVX__.fetch(O + '/__test/mirror', { method: 'POST', body: bytes.subarray(0, n) })).arrayBuffer());
    out.mirrored[n] = got.length === n && await hex(got) === await hex(bytes.subarray(0, n));
  }
  // The answer's further pieces are taken in their place only.
  await __QVX__.shell('http:fetch', { rid: 79, url: O + '/__test/mirror', method: 'POST', part: 0, text: 'z'.repeat(10000) });
  const split = await __QVX__.shell('http:fetch_send', { rid: 79, part: 1, text: 'z'.repeat(10000) });
  out.split = { pieces: split.pieces, first: split.text.length };
  out.skipped = await __QVX__.shell('http:fetch_read_body', { rid: 79, part: 2 }).then(() => 'given', String);
  out.afterSkip = await __QVX__.shell('http:fetch_read_body', { rid: 79, part: 1 }).then(() => 'given', String);
  // A piece out of its place ends the request.
  await __QVX__.shell('http:fetch', { rid: 77, url: O + '/__test/digest', method: 'POST', part: 0, text: 'A' });
  out.misplaced = await __QVX__.shell('http:fetch', { rid: 77, part: 2, text: 'C' }).then(() => 'accepted', String);
  out.misplacedSend = await __QVX__.shell('http:fetch_send', { rid: 77 }).then(() => 'sent', String);
  // An id in use cannot be set up again.
  await __QVX__.shell('http:fetch', { rid: 78, url: O + '/__test/digest', method: 'POST' });
  out.reused = await __QVX__.shell('http:fetch', { rid: 78, url: O + '/__test/digest', method: 'POST', part: 0, text: 'X' }).then(() => 'accepted', String);
  await __QVX__.shell('http:fetch_cancel', { rid: 78 });
  // A request of this window that the box tries to add to and to send.
  await __QVX__.shell('http:fetch', { rid: 4242, url: O + '/__test/digest', method: 'POST', part: 0, text: 'A' });
  const tried = new Promise((resolve) => __QVX__.listen('qvx:test-tried', (e) => resolve(e.payload)));
  await boxReady;
  await __QVX__.emitTo('box', 'qvx:test-open', null);
  out.boxTried = await tried;
  const head = await __QVX__.shell('http:fetch_send', { rid: 4242, part: 1, text: 'B' });
  out.ownBody = JSON.parse(head.text);
  return out;
`;

// The box, given another window's request id, can neither add a piece nor send it.
const INTRUDER = `
  let open = false;
  await __QVX__.listen('qvx:test-open', () => { open = true; });
  // Said until the puck's probe, which may start later, has heard it.
  while (!open) {
    await __QVX__.emitTo('puck', 'qvx:test-box-ready', null);
    await new Promise((r) => setTimeout(r, 200));
  }
  const tried = {};
  tried.piece = await __QVX__.shell('http:fetch', { rid: 4242, part: 1, text: 'EVIL' }).then(() => 'accepted', String);
  tried.send = await __QVX__.shell('http:fetch_send', { rid: 4242 }).then(() => 'sent', String);
  tried.cancel = await __QVX__.shell('http:fetch_cancel', { rid: 4242 }).then(() => 'cancelled', String);
  await __QVX__.emitTo('puck', 'qvx:test-tried', tried);
  return tried;
`;

before(async () => {
  server = await startServer();
  ORIGIN = server.origin;
  for (const [path, mode] of [['/__test/html', 'html'], ['/__test/five', '500'], ['/__test/drop', 'drop'], ['/__test/stall', 'stall']])
    server.fail(path, mode);
  desk = await startDesktop({ wm: true });
  // The user's browser: a handler for https links that writes down the
  // environment it was started with.
  const handler = join(desk.home, 'browser.sh');
  writeFileSync(handler, `#!/bin/sh\nenv > "${join(desk.home, 'browser-env')}.part" && mv "${join(desk.home, 'browser-env')}.part" "${join(desk.home, 'browser-env')}"\n`);
  chmodSync(handler, 0o755);
  mkdirSync(join(desk.home, 'data', 'applications'), { recursive: true });
  writeFileSync(join(desk.home, 'data', 'applications', 'qvx-test-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=Test browser\nExec=${handler} %u\nMimeType=x-scheme-handler/https;\n`);
  mkdirSync(join(desk.home, 'config'), { recursive: true });
  writeFileSync(join(desk.home, 'config', 'mimeapps.list'), '[Default Applications]\nx-scheme-handler/https=qvx-test-browser.desktop\n');
  server.route('GET', '/__test/hold', async (req, res) => {
    await waitFor(jarHasCookie, 10000).catch(() => {});
    jarHeld = statSync(jarPath(), { bigint: true, throwIfNoEntry: false }) || null;
    res.writeHead(200, { 'content-type': 'text/plain' });
    res.end('go');
  });
  server.route('POST', '/__test/mirror', (req, res) => {
    res.writeHead(200, { 'content-type': 'application/octet-stream' });
    res.end(req.rawBody);
  });
  server.route('POST', '/__test/digest', (req, res) => {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ sha256: createHash('sha256').update(req.rawBody).digest('hex'), length: req.rawBody.length, text: req.rawBody.toString('utf8') }));
  });
  // The user's own choice for one of the web engine's settings.
  app = startApp(desk, { evalIn: [{ label: 'puck', script: PROBE(ORIGIN) }, { label: 'box', script: INTRUDER }], env: { ...standInEnv(server), JSC_numberOfGCMarkers: '3' } });
});

after(async () => {
  await app?.stop();
  await desk?.stop();
  await server?.stop();
});

test('a page fetches from the server origin over https, and nowhere else', async () => {
  const r = await app.result(60000, 'puck');
  assert.equal(r.ok, true, JSON.stringify(r));
  const v = r.value;
  assert.deepEqual(v.status, { isResponse: true, status: 200, type: 'application/json', body: { ok: true, status: 'up', version: 'stand-in' }, url: `${ORIGIN}/api/tessivane/status` });
  assert.equal(v.post.body.a, 1);
  assert.equal(v.post.headers.authorization, 'Bearer tok-SECRET');
  for (const k of ['other', 'plain', 'userinfo', 'control']) assert.match(v[k], /^TypeError: http:fetch not allowed/, k);
  assert.equal(v.redirectIn, 200);
  assert.match(v.redirectOut, /^TypeError: the server redirected the request outside its own address/);
  assert.match(v.redirectHttp, /^TypeError: the server redirected the request outside its own address/);
  assert.match(v.html, /^<html>/);
  assert.equal(v.err500, 500);
  assert.match(v.drop, /^TypeError: /);
  assert.match(v.stall, /^TypeError: the server did not answer in time/);
  assert.match(v.abort, /^AbortError/);
  assert.equal(v.big, 3000000);
  assert.equal(v.cookieBack, 'qvx_test=1');
  // Twenty requests in a row and two more to count: no new connection
  // (one at most, should the first have been closed meanwhile).
  assert.ok(v.newConnections <= 1, `${v.newConnections} new TLS connections for 22 requests in a row`);
  assert.equal(v.bigLog, null);
  assert.match(v.openBad, /that address is not one of ours: https:\/\/evil\.example\//);
  for (const [k, b] of Object.entries(v.bodies)) assert.ok(b.same && b.length === b.want && b.back !== false, `${k}: ${JSON.stringify(b)}`);
  assert.deepEqual(v.mirrored, { 1: true, 3000: true, 9001: true, 20001: true, 70001: true });
  assert.ok(v.split.pieces >= 2 && v.split.first < 20000, JSON.stringify(v.split));
  assert.match(v.skipped, /no such part of the answer/);
  assert.match(v.afterSkip, /no such request/);
  assert.equal(v.bodies.text.want, 1 + 25000 * 9);
  assert.match(v.misplaced, /malformed request body/);
  assert.match(v.misplacedSend, /no such request/);
  assert.match(v.reused, /that request id is in use/);
  assert.deepEqual(v.boxTried, { piece: 'a fetch needs a url', send: 'no such request', cancel: 'no such request' });
  assert.equal(v.ownBody.text, 'AB');
  // What left the machine: the requests reached the stand-in, and neither a
  // body nor the token appears in the program's diagnostics.
  assert.ok(server.received().some((q) => q.path === '/api/tessivane/status'));
  assert.ok(!server.received().some((q) => q.path !== '/__test/redirect' && q.url.includes('example.com')));
  assert.ok(!app.stderr.includes('tok-SECRET'));
});

test('an opened link reaches the user\'s browser with the user\'s environment, not the program\'s own settings', async () => {
  const r = await app.result(60000, 'puck');
  assert.equal(r.value.openOurs, 'opened');
  const file = join(desk.home, 'browser-env');
  await waitFor(() => { try { return statSync(file).size > 0; } catch { return false; } }, 10000);
  const env = Object.fromEntries(readFileSync(file, 'utf8').split('\n').filter((l) => l.includes('=')).map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]));
  for (const own of ['LP_NUM_THREADS', 'GLIBC_TUNABLES', 'WEBKIT_SKIA_ENABLE_CPU_RENDERING', 'DBUS_SESSION_BUS_ADDRESS', 'NO_AT_BRIDGE'])
    assert.ok(!(own in env) || env[own] === desk.env[own], `${own}=${env[own]} reached the browser`);
  assert.equal(env.JSC_numberOfGCMarkers, '3', 'the user\'s own setting stands');
  assert.equal(env.HOME, desk.home);
});

test('the cookie jar and the page log are the user\'s alone', async () => {
  const jar = jarPath();
  await app.result(60000, 'puck');
  assert.ok(jarHasCookie());
  assert.equal(statSync(jar).mode & 0o777, 0o600);
  // Requests that set no cookie left the file as it was: same file, same time.
  const now = statSync(jar, { bigint: true });
  assert.ok(jarHeld, 'the jar was there when the cookie had come');
  assert.deepEqual([now.ino, now.mtimeNs, now.size], [jarHeld.ino, jarHeld.mtimeNs, jarHeld.size]);
  const log = join(desk.home, 'data', ID, 'qvx-webview.log');
  assert.equal(statSync(log).mode & 0o777, 0o600);
  const text = readFileSync(log, 'utf8');
  // Asserted as booleans: a failure must not print five megabytes.
  assert.ok(/^\d+ \[webview:puck\] info: L{5242880}\n/m.test(text), 'the 5 MB line is in the log whole');
});

test('a second launch shows the overlays and hands its exact link on', async () => {
  const r = spawnSync(BIN, ['tessivane://SignIn?handoff=AbC'], { env: desk.env, timeout: 10000 });
  assert.equal(r.status, 0);
  await waitFor(() => app.stdout.includes('[qvx-test-link] tessivane://SignIn?handoff=AbC\n'), 5000);
  await waitFor(() => {
    const shown = windows(desk, { visibleOnly: true }).map((w) => w.title);
    return shown.includes('Tessivane\u2122 \u2014 box') && shown.includes('Tessivane\u2122 \u2014 translations');
  }, 5000);
});

test('a second launch with thousands of arguments or invalid UTF-8 is handled', async () => {
  const many = Array.from({ length: 5000 }, (_, i) => `arg${i}`);
  let r = spawnSync(BIN, [...many, 'TESSIVANE://x?n=5000 tail'], { env: desk.env, timeout: 10000 });
  assert.equal(r.status, 0);
  await waitFor(() => app.stdout.includes('[qvx-test-link] TESSIVANE://x?n=5000\n'), 5000);
  r = spawnSync('bash', ['-c', 'exec "$0" $\'\\xff\\xfe\' $\'tessivane://SignIn?handoff=Z\\xc3\'', BIN], { env: desk.env, timeout: 10000 });
  assert.equal(r.status, 0);
  await waitFor(() => app.stdout.includes('[qvx-test-link] tessivane://SignIn?handoff=Z\uFFFD\n'), 5000);
  r = spawnSync(BIN, ['no link here'], { env: desk.env, timeout: 10000 });
  assert.equal(r.status, 0);
  assert.equal(app.proc.exitCode, null, 'the first instance still runs');
});
