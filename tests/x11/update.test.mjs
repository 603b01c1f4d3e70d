// Updates in the real program with the stand-in server. A copy of the
// program in a temporary folder refuses a package signed as an older build
// under a newer manifest version, then finds a signed update, downloads it
// with progress events, verifies it and replaces its own file with it; the
// checks after that find the pending restart and download nothing; a badly
// signed package is refused after its download; manifests with a version of
// a million characters or 64 KiB of nested arrays are a clean error. The
// restarted copy runs the new file. A copy in a read-only folder fails before
// any download, says why in the panel, and the puck stays usable.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawnSync } from 'node:child_process';
import { copyFileSync, chmodSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { BIN, startDesktop, startApp, windows, waitFor, sleep, standInEnv } from '../lib/desktop.mjs';
import { startServer } from '../server/server.mjs';
import { shoot } from '../lib/pictures.mjs';

const TOKEN = 'tok-update-1';
const MANIFEST = '/tessivane/updates/stable.json';
const PACKAGE = '/tessivane/updates/package';
const UNREADABLE = 'the update manifest is unreadable';

// Shared by the page scripts: the stand-in's log, offers, calls.
const HELPERS = `
  const server = __QVX__.server;
  const events = [];
  await __QVX__.listen('qvx:update', (e) => events.push(e.payload));
  const log = async () => (await (await __QVX__.fetch(server + '/__control/log')).json());
  const count = async (path) => (await log()).filter((x) => x.method === 'GET' && x.path === path).length;
  const offer = (body) => __QVX__.fetch(server + '/__test/update-offer', { method: 'POST',
    headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
  const call = async (install) => {
    try { return { ok: true, value: await __QVX__.invoke('update_check', { install }) }; }
    catch (e) { return { ok: false, error: String(e) }; }
  };
  // One call with its events and what it fetched.
  const step = async (install) => {
    events.length = 0;
    const before = { manifest: await count('${MANIFEST}'), pkg: await count('${PACKAGE}') };
    const answer = await call(install);
    await sleep(100);
    return { answer, events: events.splice(0),
      manifests: (await count('${MANIFEST}')) - before.manifest, packages: (await count('${PACKAGE}')) - before.pkg };
  };`;

// The first run, in the settings panel, with automatic installing off so
// the puck only looks: once its start-up look has had its answer, the steps.
const FIRST_RUN = `${HELPERS}
  await until(async () => (await count('${MANIFEST}')) >= 1, "the puck's first look");
  await sleep(1500);
  const out = {};
  await offer({ mode: 'good', version: '9.9.9', signedVersion: '5.0.0' });
  out.older = await step(true);
  await offer({ mode: 'good', version: '9.0.0' });
  out.install = await step(true);
  out.again = await step(true);
  out.look = await step(false);
  await offer({ mode: 'bad', version: '9.5.0' });
  out.tampered = await step(true);
  await offer({ mode: 'long-version' });
  out.longVersion = await step(false);
  await offer({ mode: 'nested' });
  out.nested = await step(true);
  await offer({ mode: 'none' });
  out.after = await step(false);
  out.alive = await __QVX__.invoke('get_hotkey');
  setTimeout(() => __QVX__.invoke('quit_app'), 300);
  return out;`;

// The restart: the new file is what runs.
const RESTART = `
  const r = await __QVX__.invoke('update_check', { install: false });
  return { check: r, href: location.href };`;

// The read-only folder: the puck's own start-up install fails; the panel's
// Settings tab shows the sentence; the button's call fails again at once.
const READ_ONLY_MAIN = `${HELPERS}
  await __QVX__.window.show();
  await until(() => !$('#body').hidden, 'the tabs');
  $('#tabs .tab[data-tab="set"]').click();
  try {
    await until(() => $('#upd-note')?.textContent.startsWith('Update trouble:'), 'the sentence');
  } catch (e) {
    throw new Error(e.message + ": " + JSON.stringify({ events, note: $('#upd-note')?.textContent,
      asked: (await log()).map((x) => x.path) }));
  }
  const note = $('#upd-note').textContent;
  $('#qvx-update-install').scrollIntoView({ block: 'center' });
  const again = await step(true);
  await sleep(200);
  return { note, again, noteAfter: $('#upd-note').textContent,
    button: $('#qvx-update-install').textContent };`;

const READ_ONLY_PUCK = `
  const el = $('#puck');
  const puck = await import(new URL('puck.js', location.href).href);
  const seen = [];
  await __QVX__.listen('qvx:update', (e) => seen.push(e.payload.state));
  await within(() => seen.includes('error'), 30000);
  await sleep(500);
  return { seen, cls: el.className, busy: puck.state._updBusy, word: !$('#puck-upd').hidden };`;

let desk, server, dir, roDir, copy, roCopy, pkg, roMount = null;

before(async () => {
  server = await startServer();
  server.account.grant(TOKEN, 'ana');
  dir = mkdtempSync(join(tmpdir(), 'qvx-update-bin-'));
  copy = join(dir, 'tessivane');
  copyFileSync(BIN, copy);
  chmodSync(copy, 0o755);
  // The package is this program with a mark of its own after its last byte.
  pkg = Buffer.concat([readFileSync(BIN), Buffer.from('\nqvx-update-test-mark\n')]);
  server.update.setPackage(pkg, '9.0.0');
  desk = await startDesktop({ wm: true });
});

after(async () => {
  if (roMount) spawnSync('umount', [roMount]);
  await desk?.stop();
  await server?.stop();
  for (const d of [dir, roDir]) if (d) { try { chmodSync(d, 0o755); } catch (_) {} rmSync(d, { recursive: true, force: true }); }
});

const env = () => ({ ...standInEnv(server), QVX_TEST_UPDATER_PUBKEY: server.update.key().publicKey });
const states = (s) => s.events.map((e) => e.state);
let first;

test('one run: an older signed build refused, one install, then only the pending restart; bad manifests are clean errors', async () => {
  const app = startApp(desk, { bin: copy, storage: { 'qvx.prefs.v5': { autoInstall: false } },
    evalIn: { label: 'main', script: FIRST_RUN }, env: env() });
  try {
    const res = await app.result(180000, 'main');
    assert.equal(res.ok, true, JSON.stringify(res) + '\n' + app.stderr);
    first = res.value;
  } finally {
    await Promise.race([app.exit, sleep(10000)]);
    await app.stop();
  }
  const r = first;

  // Signed as 5.0.0 under a manifest that says 9.9.9: refused before anything is fetched or written.
  const signedAs = 'the update is signed as another version than the manifest names';
  assert.deepEqual(r.older.answer, { ok: false, error: signedAs });
  assert.deepEqual(r.older.events, [{ state: 'checking' }, { state: 'error', detail: signedAs }]);
  assert.equal(r.older.packages, 0);

  // The install, with throttled progress.
  assert.deepEqual(r.install.answer, { ok: true, value: 'installed 9.0.0' }, app.stderr);
  const s = states(r.install);
  assert.deepEqual(s.slice(0, 3), ['checking', 'available', 'downloading']);
  assert.deepEqual(s.slice(-2), ['installing', 'installed']);
  assert.deepEqual(r.install.events[2], { state: 'downloading', version: '9.0.0', received: 0, total: null, bps: 0 });
  const progress = r.install.events.slice(3, -2);
  assert.ok(progress.length >= 2, JSON.stringify(progress));
  for (const p of progress) { assert.equal(p.state, 'downloading'); assert.equal(p.total, pkg.length); assert.ok(p.bps > 0); }
  for (let i = 1; i < progress.length; i++) assert.ok(progress[i].received > progress[i - 1].received);
  assert.equal(progress.at(-1).received, pkg.length);
  assert.equal(r.install.packages, 1);

  // The second install and the 20-minute look: the pending restart, nothing downloaded.
  for (const again of [r.again, r.look]) {
    assert.deepEqual(again.answer, { ok: true, value: 'installed 9.0.0' });
    assert.deepEqual(again.events, [{ state: 'checking' }, { state: 'installed', version: '9.0.0' }]);
    assert.equal(again.manifests, 1);
    assert.equal(again.packages, 0, 'the second check downloads nothing');
  }

  // A newer version whose package does not match its signature: downloaded, refused.
  const mismatch = "the update's signature does not match the package";
  assert.deepEqual(r.tampered.answer, { ok: false, error: mismatch });
  assert.deepEqual(states(r.tampered).slice(-2), ['installing', 'error']);
  assert.equal(r.tampered.packages, 1);

  // Pathological manifests: a clean error, and the program answers after them.
  for (const bad of [r.longVersion, r.nested]) {
    assert.deepEqual(bad.answer, { ok: false, error: UNREADABLE });
    assert.deepEqual(bad.events, [{ state: 'checking' }, { state: 'error', detail: UNREADABLE }]);
    assert.equal(bad.packages, 0);
  }
  assert.deepEqual(r.after.answer, { ok: true, value: 'installed 9.0.0' });
  assert.equal(typeof r.alive, 'string');
  assert.equal(app.proc.exitCode, 0, 'the program ended through Quit, not a crash');

  // The file is exactly the package, executable, and nothing was left beside it.
  assert.ok(readFileSync(copy).equals(pkg));
  assert.equal(statSync(copy).mode & 0o777, 0o755);
  assert.deepEqual(readdirSync(dir), ['tessivane']);
  // Each package came only from the server's own address.
  const got = server.received().filter((x) => x.method === 'GET' && x.path === PACKAGE);
  assert.equal(got.length, 2);
});

test('a restart runs the new file', async () => {
  assert.ok(first, 'the first run finished');
  const app = startApp(desk, { bin: copy, storage: { 'qvx.prefs.v5': { autoInstall: false } },
    evalIn: { label: 'main', script: RESTART }, env: env() });
  try {
    const res = await app.result(60000, 'main');
    assert.equal(res.ok, true, JSON.stringify(res) + '\n' + app.stderr);
    assert.equal(res.value.check, 'none');
    const exe = `/proc/${app.proc.pid}/exe`;
    assert.equal(readlinkSync(exe), copy);
    assert.ok(readFileSync(exe).equals(pkg), 'the running image is the installed package');
  } finally {
    await app.stop();
  }
});

// A folder this process cannot write: read-only for everybody (a read-only
// bind mount when running as root, whom permission bits do not stop).
function makeReadOnly(d) {
  if (process.getuid() !== 0) { chmodSync(d, 0o555); return true; }
  if (spawnSync('mount', ['--bind', d, d]).status !== 0) return false;
  roMount = d;
  return spawnSync('mount', ['-o', 'remount,bind,ro', d]).status === 0;
}

const xdotool = (args) => new Promise((resolve, reject) => {
  execFile('xdotool', args, { env: desk.env }, (err, out) => (err ? reject(err) : resolve(out)));
});
const shownNamed = (re) => desk.tryX('xdotool', ['search', '--onlyvisible', '--name', re]).split('\n').filter(Boolean).length;

test('a program file in a read-only folder: the install ends before any download, the panel says why, the puck is usable', async (t) => {
  roDir = mkdtempSync(join(tmpdir(), 'qvx-update-ro-'));
  roCopy = join(roDir, 'tessivane');
  copyFileSync(BIN, roCopy);
  chmodSync(roCopy, 0o755);
  if (!makeReadOnly(roDir)) { t.skip('this machine cannot make a read-only folder'); return; }
  server.reset();
  server.account.grant(TOKEN, 'ana');
  server.update.offer({ version: '9.0.0', bytes: pkg });
  // A fresh profile: the first runs stored automatic installing off.
  await desk.stop();
  desk = await startDesktop({ wm: true });
  // Automatic installing on (the default): the puck asks for the install itself.
  const app = startApp(desk, { bin: roCopy, env: env(),
    storage: { 'qvx.activation.v5': { token: TOKEN, storedAt: Date.now() } },
    evalIn: [{ label: 'main', script: READ_ONLY_MAIN }, { label: 'puck', script: READ_ONLY_PUCK }] });
  try {
    const res = await app.result(90000, 'main');
    assert.equal(res.ok, true, JSON.stringify(res) + '\n' + app.stderr.split('\n').filter((l) => !l.includes('[net]')).join('\n'));
    const r = res.value;
    const sentence = new RegExp(`^the update could not be installed: the folder ${roDir} cannot be written \\(.+\\); install updates the way this copy was installed$`);
    assert.match(r.note, /^Update trouble: the update could not be installed: the folder /);
    assert.match(r.note.slice('Update trouble: '.length), sentence);
    // The button's call: refused at once for the same manifest, nothing fetched but the manifest.
    assert.equal(r.again.answer.ok, false);
    assert.match(r.again.answer.error, sentence);
    assert.deepEqual(states(r.again), ['checking', 'error']);
    assert.equal(r.again.packages, 0);
    assert.equal(r.noteAfter, 'Update trouble: ' + r.again.answer.error);
    assert.equal(r.button, 'Install 9.0.0');
    const main = windows(desk, { visibleOnly: true }).find((w) => w.title === 'Tessivane\u2122' && w.height > 300);
    if (main) shoot(desk, main.id, 'update-read-only-panel');

    // The puck's own install failed before its download and left it idle.
    const p = await app.result(60000, 'puck');
    assert.equal(p.ok, true, JSON.stringify(p));
    assert.deepEqual(p.value.seen.slice(0, 3), ['checking', 'available', 'error']);
    assert.doesNotMatch(p.value.cls, /is-updating|is-upd-ready/);
    assert.equal(p.value.busy, false);
    assert.equal(p.value.word, false);
    assert.equal(server.received().filter((x) => x.path === PACKAGE).length, 0, 'no package was asked for');
    assert.ok(readFileSync(roCopy).equals(readFileSync(BIN)), 'the file is as it was');

    // Usable: a click on the puck shows the reading box.
    const puck = await waitFor(() => windows(desk, { visibleOnly: true }).find((w) => w.title === 'Tessivane\u2122' && w.width < 200), 20000, 250);
    await xdotool(['mousemove', String(puck.x + 62), String(puck.y + 62)]);
    await sleep(150);
    // Under load the puck's 10-s link check can time out and show "No
    // Server", where a click opens the status page instead: the program says
    // so on stderr, and only then is the click repeated.
    const noServerClicks = () => app.stderr.split('\n').filter((l) => l.includes('[puck] the status page did not open')).length;
    for (let tries = 1; ; tries++) {
      const before = noServerClicks();
      await xdotool(['click', '1']);
      const seen = await waitFor(() => (shownNamed('^Tessivane\u2122 \u2014 box$') >= 1 && 'box') || (noServerClicks() > before && 'no server'), 20000, 250);
      if (seen === 'box') break;
      assert.ok(tries < 6, 'the puck stayed "No Server" through 6 clicks');
      await sleep(2000);
    }
  } finally {
    await app.stop();
  }
});
