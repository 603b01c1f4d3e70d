// The pages share one web process. When it dies, every page is loaded again
// in a new one and the windows show what they showed before; the program
// itself stays up.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { startDesktop, startApp, windows, waitFor, standInEnv } from '../lib/desktop.mjs';
import { startServer } from '../server/server.mjs';
import { settledShot, difference, pictureList } from '../lib/pictures.mjs';

let desk, server, app;
// The pages that say when they start.
const LABELS = ['puck', 'box', 'main', 'flyout'];

before(async () => {
  server = await startServer();
  desk = await startDesktop({ wm: true });
  app = startApp(desk, { env: standInEnv(server) });
});

after(async () => {
  await app?.stop();
  await desk?.stop();
  await server?.stop();
});

const starts = (label) => app.stderr.split('\n').filter((l) => l.startsWith(`[webview:${label}] warn: [net] page API keys`)).length;
const webProcesses = () => readdirSync('/proc').filter((p) => /^\d+$/.test(p)).filter((p) => {
  try {
    const stat = readFileSync(`/proc/${p}/stat`, 'utf8');
    return stat.includes('(WebKitWebProces') && stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1] === String(app.proc.pid);
  } catch { return false; }
});

test('after the web process dies every page is loaded again and the puck looks as before', async () => {
  const list = pictureList('web-crash');
  await waitFor(() => LABELS.every((l) => starts(l) >= 1), 60000);
  const puck = await waitFor(() => windows(desk, { visibleOnly: true }).find((w) => w.width === 124 && w.mapped), 20000);
  const shown = await settledShot(desk, puck.id, 'web-crash-puck-before');
  list(shown, 'the puck before its web process is killed');
  const [first] = webProcesses();
  assert.ok(first, 'the pages have a web process');
  process.kill(Number(first), 'SIGKILL');
  await waitFor(() => app.stderr.includes('web process crashed; loading the page again'), 20000);
  await waitFor(() => LABELS.every((l) => starts(l) >= 2), 60000);
  const [second] = webProcesses();
  assert.ok(second && second !== first, 'a new web process serves the pages');
  const back = await settledShot(desk, puck.id, 'web-crash-puck-after');
  const d = difference(back, shown);
  list(back, `the puck once its page is loaded again; ${d.bad} pixels differ from web-crash-puck-before.png (40 allowed)`);
  assert.ok(d.bad <= 40, `the puck looks different after the reload: ${JSON.stringify(d)}`);
  assert.equal(app.proc.exitCode, null, 'the program is still running');
  assert.ok(!app.stderr.includes('left blank'), 'no page was given up');
});
