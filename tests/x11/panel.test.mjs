// The settings panel in the real program under a private X server with
// openbox: its standard size, "×" hiding without closing, coming back where
// it was, and a save seen at once by another window through shared storage.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { startDesktop, startApp, windows, describe, waitFor, BIN } from '../lib/desktop.mjs';

let desk, app;
const PANEL = 'Tessivane\u2122';
const panel = () => windows(desk).find((w) => w.title === PANEL && w.width !== 124);

// Writes the finished-setup record, so the panel page stays the panel.

// In the panel: wait until the puck listens, save through the panel's own
// "qvx:locks" handler, show the window and report where "×" is.
const IN_MAIN = `
  await new Promise((resolve) => api.listen('qvx:test-ready', resolve));
  await api.emit('qvx:locks', { locked: true });
  await api.window.show();
  await until(() => api.window.isVisible(), 'the panel shown');
  const b = $('#btn-close').getBoundingClientRect();
  return {
    page: location.pathname, inner: [innerWidth, innerHeight], dpr: devicePixelRatio,
    closeFromRight: innerWidth - (b.left + b.width / 2), closeY: b.top + b.height / 2,
    foot: $('#foot-out').textContent, gateShown: !$('#gate').hidden,
  };`;

// In the puck: the panel's save must be in storage when its "qvx:prefs"
// arrives. Then, once the box shows (the test's second launch is the go
// signal, which comes after the test's own steps, however slow), bring the
// panel back.
const IN_PUCK = `
  let ping;
  const seen = await new Promise((resolve) => {
    api.listen('qvx:prefs', ({ payload }) => {
      const stored = JSON.parse(localStorage.getItem('qvx.prefs.v5') || '{}');
      if (stored.locked === true) resolve({ payload, locked: stored.locked, keys: Object.keys(stored).length });
    });
    ping = setInterval(() => api.emit('qvx:test-ready', {}), 100);
  });
  clearInterval(ping);
  const main = api.windows.get('main');
  const box = api.windows.get('box');
  await until(() => box.isVisible(), 'the box shown', 240000);
  await main.show();
  await until(() => main.isVisible(), 'the panel shown');
  await sleep(300);
  return { seen, size: await main.outerSize(), position: await main.outerPosition() };`;

before(async () => {
  desk = await startDesktop({ wm: true });
  app = startApp(desk, { evalIn: [{ label: 'main', script: IN_MAIN }, { label: 'puck', script: IN_PUCK }] });
});

after(async () => {
  await app?.stop();
  await desk?.stop();
});

let where, puck;

test('the panel opens at 460 x 760', async () => {
  const r = await app.result(60000, 'main');
  assert.equal(r.ok, true, JSON.stringify(r));
  assert.equal(r.value.page, '/index.html');
  assert.deepEqual(r.value.inner, [460, 760]);
  assert.equal(r.value.foot, 'Signed out');
  assert.equal(r.value.gateShown, true);
  const w = await waitFor(() => { const p = panel(); return p && p.mapped && p; }, 10000);
  assert.deepEqual([w.width, w.height], [460, 760]);
  where = { id: w.id, x: w.x, y: w.y, ...r.value };
});

test('"×" hides the panel at its standard size without closing it; it comes back where it was', async () => {
  assert.ok(where, 'the panel was shown');
  // Away from where the window manager put it, and off the standard size,
  // so that both the kept position and the size reset show.
  desk.x('xdotool', ['windowmove', where.id, '333', '111']);
  desk.x('xdotool', ['windowsize', where.id, '600', '800']);
  await waitFor(() => { const d = describe(desk, where.id); return d.width === 600 && d.x === 333; }, 5000);
  where.x = 333;
  where.y = describe(desk, where.id).y;
  const x = Math.round(600 - where.closeFromRight), y = Math.round(where.closeY);
  desk.x('xdotool', ['mousemove', '--window', where.id, String(x), String(y), 'click', '1']);
  await waitFor(() => !describe(desk, where.id).mapped, 5000);
  const hidden = describe(desk, where.id);
  assert.ok(Number.isFinite(hidden.width), 'the window still exists');
  assert.equal(app.proc.exitCode, null, 'the program still runs');

  // A second launch brings the overlays back; the puck takes that as its cue.
  const second = spawnSync(BIN, [], { env: desk.env, timeout: 10000 });
  assert.equal(second.status, 0);
  const r = await app.result(60000, 'puck');
  assert.equal(r.ok, true, JSON.stringify(r));
  puck = r.value;
  const { size, position } = r.value;
  assert.deepEqual(size, { width: 460, height: 760 });
  assert.deepEqual(position, { x: where.x, y: where.y });
  const back = await waitFor(() => { const d = describe(desk, where.id); return d.mapped && d; }, 5000);
  assert.deepEqual([back.x, back.y, back.width, back.height], [where.x, where.y, 460, 760]);
});

test('a save in the panel is seen by another window at once', () => {
  assert.ok(puck, "the puck's page answered");
  // Read by the puck inside the handler of the panel's "qvx:prefs": the
  // whole object was already in shared storage.
  assert.equal(puck.seen.locked, true);
  assert.equal(puck.seen.keys, 26);
  // exactly these keys (the core's JSON keeps object keys sorted)
  assert.deepEqual(Object.keys(puck.seen.payload).sort(), ['auto', 'autoInstall', 'autoSecs', 'hue', 'winAlpha']);
});
