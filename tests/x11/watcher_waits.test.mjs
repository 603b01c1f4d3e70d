// The real program's watcher under Xvfb + openbox while nothing needs it: it
// waits for the re-pin beat, and what needs it during such a wait gets it on
// the very next pass: a foreground change, a lock (the click-through then
// follows the cursor), the pointer moving while a frame is locked, auto-read
// turned on (its ticks then come at their interval, still without a pass
// every 60 ms). The program reports each turn
// as "[qvx-test-turn] <passes waited for> <passes it stood for> <why it
// ended> <count>".
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { takesAt as takesAtOn } from './input_shape.mjs';
import { startDesktop, startApp, windows, waitFor, sleep } from '../lib/desktop.mjs';

let desk, app, probe;
const BOX = 'Tessivane\u2122 \u2014 box';
const QUIET_MS = 2500;  // longer than a beat: the watcher is in a long wait

// Runs in the box page: the box at a known place, unlocked, auto-read off.
// Once the pointer comes over Read it waits a quiet spell and locks the box;
// once Read is pressed it unlocks; after another quiet spell it turns
// auto-read on at the shortest interval.
const PROBE = `
  await __QVX__.window.show();
  await __QVX__.window.setPosition(300, 300, true);
  if (document.readyState !== 'complete') await new Promise((r) => addEventListener('load', r, { once: true }));
  const probe = (msg) => log('probe ' + msg, 'warn');
  const locked = () => document.body.classList.contains('is-locked');
  await __QVX__.listen('qvx:auto-read', () => probe('auto-read'));
  if (locked()) { $('#lock').click(); await within(() => !locked(), 5000); }
  const rect = (id) => {
    const b = document.getElementById(id).getBoundingClientRect();
    return { x: Math.round(b.left + b.width / 2), y: Math.round(b.top + b.height / 2) };
  };
  (async () => {
    try {
      await new Promise((r) => $('#read').addEventListener('pointerover', r, { once: true }));
      probe('over');
      await sleep(${QUIET_MS});
      $('#lock').click();
      await within(() => locked(), 5000);
      probe('locked');
      // The press goes no further: a read needs no server here.
      await new Promise((r) => $('#read').addEventListener('pointerdown', (e) => { e.stopImmediatePropagation(); r(); }, { once: true, capture: true }));
      probe('pressed');
      $('#lock').click();
      await within(() => !locked(), 5000);
      probe('unlocked');
      await sleep(${QUIET_MS});
      await __QVX__.invoke('set_auto_read', { enabled: true, intervalSecs: 2 });
      probe('auto');
    } catch (e) { probe('failed ' + e.message); }
  })();
  return { read: rect('read'), ratio: devicePixelRatio };
`;

const takesAt = (id, px, py) => takesAtOn(desk, id, px, py);

const box = () => windows(desk, { visibleOnly: true }).find((w) => w.title === BOX);
const pointer = (x, y) => desk.x('xdotool', ['mousemove', '--sync', String(x), String(y)]);
const said = (text) => app.stderr.split('\n').some((l) => l.endsWith('warn: probe ' + text));
const ticks = () => app.stderr.split('\n').filter((l) => l.endsWith('warn: probe auto-read')).length;

// The program's own report lines in order: turns and remembered windows.
function reports() {
  const out = [];
  for (const l of app.stdout.split('\n').slice(0, -1)) {
    const f = l.split(' ');
    if (f[0] === '[qvx-test-turn]') out.push({ turn: true, wanted: +f[1], stood: +f[2], why: f[3], count: +f[4] });
    if (f[0] === '[qvx-test-foreground]') out.push({ remembered: +f[1] });
  }
  return out;
}
const turns = () => reports().filter((r) => r.turn);
// Waits for what must come however busy the machine is; on giving up it
// says what the watcher's last turns were.
const until = (pred, what, ms = 20000) => waitFor(pred, ms).catch(() => {
  throw new Error(`never came: ${what}; the last turns: ${JSON.stringify(turns().slice(-12))}`);
});
// The watcher is in a long wait: its last turn waited for more than a pass.
const waitingLong = () => { const t = turns(); return t.length > 0 && t.at(-1).wanted > 1; };

before(async () => {
  desk = await startDesktop({ wm: true });
  app = startApp(desk, { evalIn: { label: 'box', script: PROBE }, env: { TESSIVANE_TEST_WATCH_TURNS: '1' } });
  const r = await app.result();
  assert.equal(r.ok, true, JSON.stringify(r));
  probe = r.value;
  await waitFor(() => box()?.x === 300 && box()?.y === 300, 10000);
});

after(async () => {
  await app?.stop();
  await desk?.stop();
});

test('a quiet watcher waits for the beat, and a foreground change cuts the wait short', async () => {
  // A quiet stretch: the long waits run to their end, on the beat.
  const quiet = () => turns().filter((t) => t.wanted > 1 && t.why === 'timed-out');
  await waitFor(() => quiet().length >= 3, 10000);
  for (const t of quiet()) assert.equal(t.count % 17, 0, `a wait to the beat lands on it: ${JSON.stringify(turns())}`);
  await waitFor(waitingLong, 5000);

  desk.track(spawn('xev', ['-name', 'qvx-foreign-wait', '-geometry', '300x200+900+100', '-event', 'button'], { env: desk.env }));
  const id = Number((await waitFor(() => desk.tryX('xdotool', ['search', '--onlyvisible', '--name', '^qvx-foreign-wait$']).trim(), 5000)).split('\n')[0]);
  desk.x('xdotool', ['windowactivate', '--sync', String(id)]);
  await waitFor(() => reports().some((r) => r.remembered === id), 5000);
  // The pass that saw it came right after the announcement, out of a long
  // wait, and the beat kept its count.
  const all = reports();
  const at = all.findIndex((r) => r.remembered === id);
  await waitFor(() => reports().slice(at + 1).some((r) => r.turn), 5000);
  const cut = reports().slice(at + 1).find((r) => r.turn);
  assert.equal(cut.why, 'announced', JSON.stringify(cut));
  assert.ok(cut.wanted > 1, `it was waiting for the beat: ${JSON.stringify(cut)}`);
  assert.ok(cut.stood <= cut.wanted);
  await waitFor(() => turns().some((t) => t.count > cut.count && t.why === 'timed-out' && t.wanted > 1), 5000);
  const next = turns().find((t) => t.count > cut.count);
  assert.equal(next.count % 17, 0, `the next wait runs to the beat: ${JSON.stringify(next)}`);
});

test('a lock during a long wait wakes the watcher, and the click-through follows the pointer by its motion', async () => {
  assert.equal(probe.ratio, 1);
  const { id } = box();
  const hole = [200, 150];
  const read = [probe.read.x, probe.read.y];
  pointer(300 + read[0], 300 + read[1]);
  await waitFor(() => said('locked'), 15000);
  // The turn that the lock ended: a long wait cut by the core's wake; its
  // pass judged the cursor over Read, so the whole box takes clicks.
  await until(() => turns().some((t) => t.why === 'woken' && t.wanted > 1), 'a long wait woken by the lock');
  const lockAt = turns().findLastIndex((t) => t.why === 'woken' && t.wanted > 1);
  await until(() => takesAt(id, ...hole), 'the box taking clicks with the cursor over Read');
  if (desk.external) {
    // XWayland tells nothing of a warp: there the watcher looks every pass.
    await waitFor(() => turns().length >= lockAt + 6, 5000);
    assert.deepEqual(turns().slice(lockAt + 1, lockAt + 6).map((t) => t.wanted), [1, 1, 1, 1, 1], 'one pass at a time while locked');
    pointer(300 + hole[0], 300 + hole[1]);
    await waitFor(() => !takesAt(id, ...hole), 3000);
    pointer(300 + read[0], 300 + read[1]);
    await waitFor(() => takesAt(id, ...hole), 3000);
    desk.x('xdotool', ['click', '1']);
    await waitFor(() => said('unlocked'), 5000);
    pointer(5, 5);
    const n = turns().length;
    await waitFor(() => turns().length > n && waitingLong(), 5000);
    return;
  }
  // Locked, a still pointer lets the watcher wait for the beat.
  const quietAfter = (from) => until(() => turns().slice(from + 1).some((t) => t.wanted > 1 && t.why === 'timed-out'), 'a long wait to its end while locked');
  await quietAfter(lockAt);
  // Off Read, after the quiet spell: a turn ended by the motion, out of a
  // long wait, and the box lets clicks through beside its controls.
  const movedAfter = (from) => until(() => turns().slice(from).find((t) => t.why === 'moved' && t.wanted > 1), 'a long wait ended by the motion');
  let from = turns().length;
  pointer(300 + hole[0], 300 + hole[1]);
  await movedAfter(from);
  await until(() => !takesAt(id, ...hole), 'the click-through beside the controls');
  assert.ok(takesAt(id, ...read), 'Read keeps its own input while the box lets clicks through');
  // Back over Read after another quiet spell: followed again.
  await quietAfter(turns().length - 1);
  from = turns().length;
  pointer(300 + read[0], 300 + read[1]);
  const moved = await movedAfter(from);
  assert.ok(moved.stood >= 1 && moved.stood <= moved.wanted, JSON.stringify(moved));
  await until(() => takesAt(id, ...hole), 'the box taking clicks again over Read');
  // The click reaches Read; the page then unlocks.
  desk.x('xdotool', ['click', '1']);
  await until(() => said('pressed'), 'the press on Read');
  await until(() => said('unlocked'), 'the unlock');
  pointer(5, 5);
  // Unlocked, the watcher goes back to waiting for the beat, and the
  // pointer's motion no longer ends its waits.
  const n = turns().length;
  await until(() => turns().length > n && waitingLong(), 'a long wait once unlocked');
  const m = turns().length;
  pointer(30, 30);
  await until(() => turns().length > m + 1, 'two more turns');
  assert.ok(turns().slice(m).every((t) => t.why !== 'moved'), JSON.stringify(turns().slice(m)));
});

test('auto-read turned on during a long wait ticks at once, then at its interval', async () => {
  await waitFor(() => said('auto'), 15000);
  await waitFor(() => ticks() >= 1, 5000);
  const from = turns().length;
  await waitFor(() => ticks() >= 4, 15000);
  // Six seconds of ticks every two: a turn for each tick and each beat,
  // far fewer than a hundred 60 ms passes.
  const during = turns().slice(from);
  assert.ok(during.length <= 3 * 6 + 3, `turns while auto-read ran: ${during.length}`);
  assert.ok(during.some((t) => t.wanted > 1 && t.wanted < 17 && t.why === 'timed-out'), 'a wait ended at a tick\'s due time');
  const woke = turns().slice(0, from).findLast((t) => t.why === 'woken');
  assert.ok(woke && woke.wanted > 1, 'turning it on woke a long wait');
});
