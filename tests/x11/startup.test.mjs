// The real program under a private X server with openbox: the frames it
// opens, the page bridge, and the single-instance hand-over.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync, execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { startDesktop, startApp, windows, describe, waitFor, BIN, X_MESSAGES } from '../lib/desktop.mjs';

let desk, app;

const BRIDGE_PROBE = `
  const known = await __QVX__.invoke('log_js', { level: 'warn', window: 'puck', msg: 'probe <b>line</b>' });
  const fail = async (p) => { try { await p; return 'resolved'; } catch (e) { return e; } };
  return {
    known,
    unknown: await fail(__QVX__.invoke('Show_box', {})),
    badArgs: await fail(__QVX__.invoke('log_js', { level: 'info', window: 'box' })),
    badType: await fail(__QVX__.invoke('log_js', { level: 1, window: 'box', msg: 'x' })),
    notGranted: await fail(__QVX__.shell('window:close', { label: 'box' })),
    // Members of the wrong type: refused or read as absent, never a crash.
    oddName: await window.webkit.messageHandlers.qvx.postMessage(JSON.stringify({ kind: 'invoke', name: 5 })),
    oddOp: await window.webkit.messageHandlers.qvx.postMessage(JSON.stringify({ kind: 'shell', op: [1] })),
    oddFlag: await fail(__QVX__.shell('window:set_always_on_top', { label: 'puck', on: 'yes' })),
    oddPhysical: await fail(__QVX__.shell('window:set_position', { label: 'box', x: 5, y: 5, physical: 1 })),
    version: await __QVX__.app.version(),
    origin: location.origin,
    label: __QVX__.label,
  };
`;

before(async () => {
  desk = await startDesktop({ wm: true });
  app = startApp(desk, { evalIn: { label: 'puck', script: BRIDGE_PROBE } });
  await waitFor(() => windows(desk, { visibleOnly: true }).length > 0, 60000);
});

after(async () => {
  await app?.stop();
  await desk?.stop();
});

test('only the puck is mapped at start, 124 x 124, above and off the taskbar', async () => {
  await waitFor(() => windows(desk, { visibleOnly: true }).some((w) => w.x > 0), 5000);
  const shown = windows(desk, { visibleOnly: true });
  assert.equal(shown.length, 1);
  const puck = shown[0];
  assert.equal(puck.title, 'Tessivane\u2122');
  assert.deepEqual([puck.width, puck.height], [124, 124]);
  assert.ok(puck.above, 'keep-above');
  assert.ok(puck.skipTaskbar, 'skip-taskbar');
  // bottom right of the 1920 x 1080 primary monitor, less 110 x 160
  assert.deepEqual([puck.x, puck.y], [1810, 920]);
});

// The watcher re-pins every shown frame about once a second, asking only for
// what is not in place: asked for again, openbox drew the frame's whole
// decoration anew and every raise had the compositing manager compose the
// whole frame again.
test('the re-pin beat asks for keep-above and the raise only once the puck has lost them', async () => {
  // After the page's own calls (the bridge probe sets keep-above itself).
  await app.result();
  const puck = windows(desk, { visibleOnly: true })[0];
  const ewmh = (...args) => promisify(execFile)('/usr/bin/python3', [X_MESSAGES, ...args.map(String)], { env: desk.env });
  const heard = async (secs) => JSON.parse((await ewmh('count', puck.id, secs)).stdout);
  const onTop = () => Number(desk.tryX('xprop', ['-root', '_NET_CLIENT_LIST_STACKING']).trim().split(/[ ,]+/).at(-1)) === Number(puck.id);
  assert.ok(onTop(), 'the puck is on top');
  const quiet = await heard(3.5);
  assert.deepEqual(quiet, { keepAbove: 0, restack: 0 }, 'nothing asked for while the puck is above and on top');

  const listening = heard(3.5);
  await new Promise((r) => setTimeout(r, 300));
  await ewmh('drop-above', puck.id);
  const dropped = await listening;
  assert.ok(dropped.keepAbove >= 1, `keep-above not asked for again: ${JSON.stringify(dropped)}`);
  assert.ok(await waitFor(() => describe(desk, puck.id).above, 3000), 'the puck is above again');

  // Another program's keep-above window raised over the puck: the change of
  // foreground, or else the beat, raises the puck over it again.
  const covered = heard(3);
  const covering = ewmh('cover', puck.x - 20, puck.y - 20, 4);
  const raised = await covered;
  assert.ok(raised.restack >= 1, `the puck was not raised: ${JSON.stringify(raised)}`);
  assert.ok(onTop(), 'the puck is on top of the other window');
  await covering;
});

const FRAMES = [
  ['Tessivane\u2122', 460, 760, [380, 520]],
  ['Tessivane\u2122 \u2014 box', 420, 260, [140, 90]],
  ['Tessivane\u2122 \u2014 translations', 360, 300, [220, 140]],
  ['Tessivane\u2122 \u2014 capture', 800, 600, [800, 600]],
];
const frame = (all, title, w) => all.find((x) => x.title === title && (title !== 'Tessivane\u2122' || x.width === w));

test('the other four frames exist hidden with their sizes', () => {
  const all = windows(desk);
  for (const [title, w, h] of FRAMES) {
    const win = frame(all, title, w);
    assert.ok(win, title);
    assert.equal(win.mapped, false, title);
    assert.deepEqual([win.width, win.height], [w, h], title);
  }
});

test('a page reaches commands and is refused what it may not do', async () => {
  const r = await app.result();
  assert.equal(r.ok, true, JSON.stringify(r));
  const v = r.value;
  assert.equal(v.known, null);
  assert.equal(v.unknown, 'Command Show_box not found');
  assert.equal(v.badArgs, 'invalid args `msg` for command `log_js`: command log_js missing required key msg');
  assert.match(v.badType, /^invalid args `level` for command `log_js`: invalid type: integer `1`, expected a string$/);
  assert.match(v.notGranted, /window:close/);
  assert.deepEqual(JSON.parse(v.oddName), { ok: false, error: 'Command  not found' });
  assert.deepEqual(JSON.parse(v.oddOp), { ok: false, error: ' not allowed' });
  assert.equal(v.oddFlag, 'resolved');
  assert.equal(v.oddPhysical, 'resolved');
  assert.equal(app.proc.exitCode, null, 'still running');
  assert.equal(v.version, '5.1.3');
  assert.equal(v.origin, 'qvx://localhost');
  assert.equal(v.label, 'puck');
  await waitFor(() => app.stderr.includes('[webview:puck] warn: probe <b>line</b>'), 5000);
});

test('a second launch hands over and ends at once with 0, opening nothing', async () => {
  const before = windows(desk).length;
  const r = spawnSync(BIN, ['tessivane://SignIn?handoff=AbC'], { env: desk.env, timeout: 10000 });
  assert.equal(r.status, 0);
  assert.equal(windows(desk).length, before);
  // The running instance brings its overlays back.
  await waitFor(() => windows(desk, { visibleOnly: true }).some((w) => w.title === 'Tessivane\u2122 \u2014 box'), 5000);
  assert.equal(app.proc.exitCode, null, 'the first instance still runs');
});

test('shown frames keep their minimum sizes; fixed frames cannot be resized', async () => {
  await app.stop();
  const again = startApp(desk, { evalIn: { label: 'puck', script: `
    for (const l of ['main', 'box', 'flyout', 'snip']) await __QVX__.windows.get(l).show();
    return true;` } });
  await again.result();
  await waitFor(() => windows(desk, { visibleOnly: true }).length === 5, 5000);
  const all = windows(desk);
  for (const [title, w, , min] of FRAMES) {
    const win = frame(all, title, w);
    assert.deepEqual(win.minSize, min, title);
  }
  assert.deepEqual(frame(all, 'Tessivane\u2122 \u2014 capture').maxSize, [800, 600]);
  const puck = all.find((x) => x.title === 'Tessivane\u2122' && x.width === 124);
  assert.deepEqual(puck.maxSize, [124, 124]);
  await again.stop();
});

test('quit_app ends the process with exit code 0', async () => {
  const fresh = startApp(desk, { evalIn: { label: 'puck', script: "await __QVX__.invoke('quit_app'); return 1;" } });
  const [code] = await fresh.exit;
  assert.equal(code, 0);
});
