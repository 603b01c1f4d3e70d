// Updates in the real program with the stand-in server: a copy of the
// program in a temporary folder finds a signed update, downloads it with
// progress events, verifies it and replaces its own file with it; a badly
// signed one is refused and the file stays as it was.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, chmodSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { BIN, startDesktop, startApp, standInEnv } from '../lib/desktop.mjs';
import { startServer } from '../server/server.mjs';


// A first run stores preferences with automatic installing off, so the puck
// only looks and never takes an offered update itself while the test does,
// and the finished first-run record, so the panel stays on its own page.

// In the settings panel: once the puck's own start-up check has had its
// answer (nothing offered yet), offer the good package and install it, then
// the badly signed one; every "qvx:update" is kept.
const IN_MAIN = `
  const server = __QVX__.server;
  const events = [];
  await __QVX__.listen('qvx:update', (e) => events.push(e.payload));
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const asked = async () => {
    const r = await __QVX__.fetch(server + '/__control/log');
    return (await r.json()).filter((x) => x.path === '/tessivane/updates/stable.json').length;
  };
  for (let i = 0; i < 100 && (await asked()) < 1; i++) await sleep(100);
  await sleep(1500);
  events.length = 0;
  const offer = (mode) => __QVX__.fetch(server + '/__test/update-offer', { method: 'POST',
    headers: { 'content-type': 'application/json' }, body: JSON.stringify({ mode }) });
  const call = async () => {
    try { return { ok: true, value: await __QVX__.invoke('update_check', { install: true }) }; }
    catch (e) { return { ok: false, error: String(e) }; }
  };
  await offer('good');
  const good = await call();
  const goodEvents = events.splice(0);
  await offer('bad');
  const bad = await call();
  const badEvents = events.splice(0);
  setTimeout(() => __QVX__.invoke('quit_app'), 300);
  return { good, goodEvents, bad, badEvents };`;

let desk, server, app, dir, copy, pkg;

before(async () => {
  server = await startServer();
  dir = mkdtempSync(join(tmpdir(), 'qvx-update-bin-'));
  copy = join(dir, 'tessivane');
  copyFileSync(BIN, copy);
  chmodSync(copy, 0o755);
  // The package is a small program of this desktop with a mark of its own.
  pkg = Buffer.concat([readFileSync('/bin/true'), Buffer.from('\nqvx-update-test-mark\n')]);
  server.update.setPackage(pkg, '9.0.0');
  desk = await startDesktop({ wm: false });
  app = startApp(desk, {
    bin: copy,
    storage: { 'qvx.prefs.v5': { autoInstall: false } },
    evalIn: { label: 'main', script: IN_MAIN },
    env: { ...standInEnv(server), QVX_TEST_UPDATER_PUBKEY: server.update.key().publicKey },
  });
});

after(async () => {
  await app?.stop();
  await desk?.stop();
  await server?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

let r;

test('a signed update is found, downloaded with progress, verified and installed over the program file', async () => {
  const res = await app.result(120000, 'main');
  assert.equal(res.ok, true, JSON.stringify(res) + '\n' + app.stderr);
  r = res.value;
  assert.deepEqual(r.good, { ok: true, value: 'installed 9.0.0' }, app.stderr);
  const states = r.goodEvents.map((e) => e.state);
  assert.deepEqual(states.slice(0, 3), ['checking', 'available', 'downloading']);
  assert.deepEqual(states.slice(-2), ['installing', 'installed']);
  assert.deepEqual(r.goodEvents[1], { state: 'available', version: '9.0.0' });
  assert.deepEqual(r.goodEvents[2], { state: 'downloading', version: '9.0.0', received: 0, total: null, bps: 0 });
  const progress = r.goodEvents.slice(3, -2);
  assert.ok(progress.length >= 2, JSON.stringify(progress));
  for (const p of progress) {
    assert.equal(p.state, 'downloading');
    assert.equal(p.total, pkg.length);
    assert.ok(p.bps > 0);
  }
  for (let i = 1; i < progress.length; i++) assert.ok(progress[i].received > progress[i - 1].received);
  assert.equal(progress.at(-1).received, pkg.length);
  // The program's own file is now exactly the package, executable, and
  // nothing was left beside it.
  assert.ok(readFileSync(copy).equals(pkg));
  assert.equal(statSync(copy).mode & 0o777, 0o755);
  assert.deepEqual(readdirSync(dir), ['tessivane']);
});

test('a badly signed update is refused after the download and nothing is installed', async () => {
  assert.ok(r, 'the first test ran');
  assert.deepEqual(r.bad, { ok: false, error: "the update's signature does not match the package" });
  const states = r.badEvents.map((e) => e.state);
  assert.deepEqual(states.slice(0, 3), ['checking', 'available', 'downloading']);
  assert.deepEqual(states.slice(-2), ['installing', 'error']);
  assert.deepEqual(r.badEvents.at(-1), { state: 'error', detail: "the update's signature does not match the package" });
  assert.ok(readFileSync(copy).equals(pkg), 'the file installed before is untouched');
  assert.deepEqual(readdirSync(dir), ['tessivane']);
  // Both packages came only from the server's own address.
  const paths = server.received().filter((x) => x.method === 'GET').map((x) => x.path);
  assert.equal(paths.filter((p) => p === '/tessivane/updates/package').length, 2);
});
