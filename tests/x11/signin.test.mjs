// Sign-in in the real program with the stand-in server: typed credentials in
// the panel switch the gate to the tabs, the token is seen at once by another
// window's page, the Home list shows the account's languages in their ladder
// colours, and everything the program stored is private (folders 0700, files
// 0600).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, statSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { startDesktop, startApp, standInEnv } from '../lib/desktop.mjs';
import { startServer } from '../server/server.mjs';

const ID = process.env.TESSIVANE_IDENTIFIER || 'example.morvelt.tessivane';
let ORIGIN = '';  // the stand-in's, once it listens

let desk, server, app;


// In the panel: sign in through the gate's form as typed, then wait for the
// Home list.
const IN_MAIN = `
  await panelBooted();
  const before = { gate: !$('#gate').hidden, body: !$('#body').hidden, foot: $('#foot-out').textContent, api: __QVX__.server };
  await typeSignIn();
  await until(() => $('#gate').hidden && $('#langpicks .langpick'));
  const rows = $$('#langpicks .langpick').map((r) => [r.dataset.lang, r.className, getComputedStyle(r.querySelector('.seat')).backgroundColor]);
  const cols = getComputedStyle($('#langpicks')).gridTemplateColumns.split(' ').map(parseFloat);
  const prefs = JSON.parse(localStorage.getItem('qvx.prefs.v5'));
  await __QVX__.emit('qvx:test-signed-in', {});
  return { before, after: { gate: !$('#gate').hidden, body: !$('#body').hidden, foot: $('#foot-out').textContent }, rows, cols,
    prefs: { langs: prefs.langs, uiLang: prefs.uiLang, ladder: prefs.ladder, signedIn: prefs.signedIn } };`;

// In the puck: the token appears in this window's storage once the panel has
// stored it; then the program quits so its files are all written.
const IN_PUCK = `
  await new Promise((resolve) => __QVX__.listen('qvx:test-signed-in', resolve));
  const rec = JSON.parse(localStorage.getItem('qvx.activation.v5') || 'null');
  setTimeout(() => __QVX__.invoke('quit_app'), 1500);
  return rec;`;

before(async () => {
  server = await startServer();
  ORIGIN = server.origin;
  desk = await startDesktop({ wm: true });
  const env = standInEnv(server);
  app = startApp(desk, { evalIn: [{ label: 'main', script: IN_MAIN }, { label: 'puck', script: IN_PUCK }], env });
});

after(async () => {
  await app?.stop();
  await desk?.stop();
  await server?.stop();
});

let main;

test('a typed sign-in switches the panel from the gate to the tabs', async () => {
  const r = await app.result(60000, 'main');
  assert.equal(r.ok, true, JSON.stringify(r) + '\n' + app.stderr);
  main = r.value;
  assert.deepEqual(main.before, { gate: true, body: false, foot: 'Signed out', api: ORIGIN });
  assert.deepEqual(main.after, { gate: false, body: true, foot: 'Output: en' });
  const sent = server.received().filter((x) => x.path === '/api/tessivane/activate');
  assert.deepEqual(sent.map((x) => x.body), [{ terms_version: 'qvx-terms-v1', login: 'ana', password: 'sesame-Pw-7' }]);
});

test('another window reads the token from shared storage at once', async () => {
  const r = await app.result(60000, 'puck');
  assert.equal(r.ok, true, JSON.stringify(r));
  assert.deepEqual(Object.keys(r.value), ['token', 'storedAt']);
  assert.deepEqual(server.account.tokens(), [r.value.token]);
});

test('the Home list shows the account languages in their colours; the Preferences object holds the ladder', () => {
  assert.ok(main, 'signed in');
  assert.deepEqual(main.rows, [
    ['en', 'langpick is-on is-default', 'rgb(200, 150, 42)'],
    ['fr', 'langpick is-on', 'rgb(224, 138, 60)'],
    ['de', 'langpick is-on', 'rgb(224, 82, 79)'],
  ]);
  assert.equal(main.cols.length, 3, 'three cells of the list side by side in the 460 px panel: ' + main.cols);
  assert.ok(main.cols.every((w) => w >= 128), String(main.cols));
  assert.deepEqual(main.prefs, {
    langs: ['de', 'fr'], uiLang: 'en', signedIn: true,
    ladder: { de: { name: 'German', colour: '#e0524f', seat: 1 }, fr: { name: 'French', colour: '#e08a3c', seat: 2 } },
  });
  const langs = server.received().filter((x) => x.path === '/api/tessivane/languages');
  assert.ok(langs.length >= 1);
  assert.match(langs[0].headers.authorization, /^Bearer tok-ana-\d+$/);
});

test('the stored files are 0600 and their folders 0700', async () => {
  const [code] = await app.exit;
  assert.equal(code, 0);
  const roots = [join(desk.env.XDG_STATE_HOME, ID), join(desk.env.XDG_DATA_HOME, ID)].filter((d) => existsSync(d));
  assert.ok(roots.length >= 1, 'the program keeps its data somewhere');
  const seen = { files: 0, dirs: 0 };
  const bad = [];
  // The web engine's helper processes outlive the program for a moment and
  // may fold a journal away (a "-wal" file) during the walk: a file gone
  // between the listing and its stat held nothing.
  const walk = (dir) => {
    const st = statSync(dir, { throwIfNoEntry: false });
    if (!st) return;
    seen.dirs += 1;
    if ((st.mode & 0o777) !== 0o700) bad.push(`${dir} ${(st.mode & 0o777).toString(8)}`);
    for (const e of readdirSync(dir, { withFileTypes: true })) {
      const p = join(dir, e.name);
      if (e.isDirectory()) walk(p);
      else if (e.isFile()) {
        const f = statSync(p, { throwIfNoEntry: false });
        if (!f) continue;
        const m = f.mode & 0o777;
        seen.files += 1;
        if (m !== 0o600) bad.push(`${p} ${m.toString(8)}`);
      }
    }
  };
  for (const r of roots) walk(r);
  assert.deepEqual(bad, []);
  assert.ok(seen.files >= 1, 'page storage was written');
});
