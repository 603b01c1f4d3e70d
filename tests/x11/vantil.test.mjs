// The sign-in overlay in the real program with the stand-in server: the
// panel's sign-in button opens the account page over the whole primary
// monitor (the puck hidden, no page API inside it), and the page's return
// link signs the panel in with its handoff code; the overlay then hides and
// the puck comes back.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startDesktop, startApp, waitFor, describe as describeWindow, standInEnv } from '../lib/desktop.mjs';
import { startServer } from '../server/server.mjs';



// In the panel: the gate's sign-in button, then wait until the return link
// has signed the panel in.
const IN_MAIN = `
  await panelBooted();
  const sessions = [], returns = [];
  await __QVX__.listen('qvx:vantil-session', (e) => sessions.push(e.payload));
  await __QVX__.listen('qvx:vantil-return', (e) => returns.push(e.payload));
  $('#btn-signin').click();
  await until(() => localStorage.getItem('qvx.activation.v5') && $('#gate').hidden, 'the return link', 60000);
  const minted = JSON.parse(localStorage.getItem('qvx.vantil.return'));
  return { sessions, returns, minted, token: JSON.parse(localStorage.getItem('qvx.activation.v5')).token };`;

let desk, server, app;

const visible = (name) => desk.tryX('xdotool', ['search', '--onlyvisible', '--name', name]).split('\n').filter(Boolean);

before(async () => {
  server = await startServer();
  desk = await startDesktop({ wm: true });
  const env = standInEnv(server);
  app = startApp(desk, { evalIn: { label: 'main', script: IN_MAIN }, env });
});

after(async () => {
  await app?.stop();
  await desk?.stop();
  await server?.stop();
});

let seen, overlay;

test('the sign-in button shows the account page over the whole primary monitor, without the page API', async () => {
  await waitFor(() => server.vantil.seen().length > 0, 60000, 200).catch(() => {
    throw new Error('the account page never reported\n' + app.stderr);
  });
  seen = server.vantil.seen()[0];
  assert.equal(seen.query.from, 'tessivane');
  assert.equal(seen.query.overlay, 'haze');
  assert.equal(seen.query.return, 'tessivane://signin');
  assert.match(seen.query.rt, /^[0-9a-f]{32}$/);
  assert.equal(seen.query.register, undefined);
  // Nothing of the program's own reaches a remote page.
  assert.equal(seen.api, 'undefined');
  assert.equal(seen.bridge, 'undefined');
  const ids = await waitFor(() => { const v = visible('^Vantil\u2122$'); return v.length ? v : null; }, 20000);
  overlay = describeWindow(desk, ids[0]);
  assert.deepEqual([overlay.x, overlay.y, overlay.width, overlay.height], [0, 0, 1920, 1080]);
  assert.equal(overlay.above, true);
  assert.equal(overlay.skipTaskbar, true);
  // The puck is hidden while the overlay is up.
  assert.deepEqual(visible('^Tessivane\u2122$'), []);
});

test('the return link signs the panel in with its handoff code, hides the overlay and brings the puck back', async () => {
  assert.ok(seen, 'the overlay was shown');
  server.vantil.finish('tessivane://signin?handoff=good-handoff&rt={rt}');
  const r = await app.result(60000, 'main');
  assert.equal(r.ok, true, JSON.stringify(r) + '\n' + app.stderr);
  const v = r.value;
  const link = `tessivane://signin?handoff=good-handoff&rt=${seen.query.rt}`;
  const session = { url: link, handoff: 'good-handoff', rt: seen.query.rt, cancel: false };
  assert.deepEqual(v.sessions, [session]);
  assert.deepEqual(v.returns, [session]);
  assert.equal(v.minted.rt, seen.query.rt);
  assert.match(v.token, /^tok-ana-/);
  const sent = server.received().filter((x) => x.path === '/api/tessivane/activate');
  assert.equal(sent.length, 1);
  assert.equal(sent[0].body.handoff, 'good-handoff');
  await waitFor(() => visible('^Vantil\u2122$').length === 0, 20000);
  await waitFor(() => visible('^Tessivane\u2122$').length === 1, 20000);
});
