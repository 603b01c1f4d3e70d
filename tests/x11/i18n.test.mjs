// Interface texts in the real program with the stand-in server: after a
// typed sign-in to an account whose default is French, the panel's notes
// arrive in French with one request carrying the bearer token; the next start
// takes them from the cache in page storage without asking again.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startDesktop, startApp, standInEnv } from '../lib/desktop.mjs';
import { startServer } from '../server/server.mjs';
import { LANGS_START } from '../server/routes-account.mjs';

const NOTE = 'The interface speaks this, and the talk button sends it.';
const PATH = '/api/tessivane/ui-strings';

let desk, server;


// Waits for the note under "Spoken out as" to read French, reports what the
// page holds, then quits so the next start sees the stored cache.
const REPORT = `
  const note = () => ($('#body .sect .row small') || {}).textContent || '';
  await until(() => note().startsWith('[fr] '));
  const m = await import('/i18n.js');
  const entry = JSON.parse(localStorage.getItem('qvx.ui.fr') || 'null');
  setTimeout(() => __QVX__.invoke('quit_app'), 500);
  return { note: note(), cached: !!entry && entry.of === m.signature() && entry.strings['default.note'] === note() };`;

const SIGN_IN = `
  await typeSignIn();
  await until(() => $('#gate').hidden);` + REPORT;
const RESTART = REPORT;

before(async () => {
  server = await startServer();
  server.account.setLanguages('ana', { ...LANGS_START, default: 'fr' });
  desk = await startDesktop({ wm: true });
});

after(async () => {
  await desk?.stop();
  await server?.stop();
});

async function run(script) {
  const app = startApp(desk, { evalIn: { label: 'main', script }, env: standInEnv(server) });
  try {
    const r = await app.result(60000, 'main');
    assert.equal(r.ok, true, JSON.stringify(r) + '\n' + app.stderr);
    const [code] = await app.exit;
    assert.equal(code, 0);
    return r.value;
  } finally {
    await app.stop();
  }
}

test('the notes arrive in the account default with one bearer request, and a restart takes the cache', async () => {
  const first = await run(SIGN_IN);
  assert.deepEqual(first, { note: '[fr] ' + NOTE, cached: true });
  const asked = server.received().filter((x) => x.path === PATH);
  assert.equal(asked.length, 1);
  assert.match(asked[0].headers.authorization, /^Bearer tok-ana-\d+$/);
  assert.equal(asked[0].body.lang, 'fr');
  assert.equal(asked[0].body.strings['default.note'], NOTE);

  const second = await run(RESTART);
  assert.deepEqual(second, { note: '[fr] ' + NOTE, cached: true });
  assert.equal(server.received().filter((x) => x.path === PATH).length, 1, 'no request on the second start');
});
