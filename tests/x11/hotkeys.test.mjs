// The real program's global keys under Xvfb + openbox, while another
// program's window has the focus: the translate and talk keys reach a page,
// a held talk key reports one press and one release and leaves the keyboard
// to the focused window meanwhile, Escape is borrowed only while the confirm
// keys are armed, and a combination another program grabbed is reported at
// start-up and refused by the bind command, the old key still working. A
// meme key held while the key map changes (as it does for every spare key
// that delivery borrows) gets exactly one release, and a talk key bound to
// Escape keeps working through confirm rounds.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { startDesktop, startApp, waitFor, sleep, windows } from '../lib/desktop.mjs';

let desk, app, game, probe, gameKeys = '';

// Runs in the box page: every key event of ours goes to the page log. The
// first translate press arms the confirm keys, the first confirm disarms them.
const PROBE = `
  const probe = (msg) => log('probe ' + msg, 'warn');
  let armed = false, disarmed = false;
  await __QVX__.listen('qvx:talk', (e) => probe('talk ' + e.payload.state));
  await __QVX__.listen('qvx:translate', async (e) => {
    await probe('translate ' + JSON.stringify(e.payload));
    if (!armed) { armed = true; await __QVX__.invoke('arm_confirm', { on: true }); await probe('armed'); }
  });
  await __QVX__.listen('qvx:confirm', async (e) => {
    await probe('confirm ' + e.payload.key);
    if (!disarmed) { disarmed = true; await __QVX__.invoke('arm_confirm', { on: false }); await probe('disarmed'); }
  });
  // Commands from the test: it titles the game window "qvx-hk-cmd <n> <what>".
  const commands = {
    'bind-escape': () => __QVX__.invoke('set_hotkey', { accelerator: 'Escape' }),
    'snip-f8': () => __QVX__.invoke('set_snip_hotkey', { accelerator: 'F8' }),
    arm: () => __QVX__.invoke('arm_confirm', { on: true }),
    disarm: () => __QVX__.invoke('arm_confirm', { on: false }),
  };
  (async () => {
    for (let done = 0; ;) {
      const list = await __QVX__.invoke('list_windows', {});
      const w = list.find((w) => w.title.startsWith('qvx-hk-cmd ' + (done + 1) + ' '));
      if (w) {
        done++;
        const what = w.title.split(' ')[2];
        const r = await commands[what]().catch((e) => 'error: ' + e);
        await probe('did ' + done + ' ' + what + ' ' + JSON.stringify(r));
      }
      await sleep(100);
    }
  })();
  let refusal = null;
  try { await __QVX__.invoke('set_hotkey', { accelerator: 'F11' }); } catch (e) { refusal = e; }
  return { refusal, talk: await __QVX__.invoke('get_hotkey'), meme: await __QVX__.invoke('get_snip_hotkey') };
`;

// Another program that holds F11 on the root window, with any modifiers.
const GRABBER = String.raw`
import ctypes, sys, time
x = ctypes.cdll.LoadLibrary('libX11.so.6')
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XStringToKeysym.restype = ctypes.c_ulong
x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x.XGrabKey.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_int]
x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
d = x.XOpenDisplay(None)
kc = x.XKeysymToKeycode(d, x.XStringToKeysym(b'F11'))
x.XGrabKey(d, kc, 1 << 15, x.XDefaultRootWindow(d), 0, 1, 1)
x.XSync(d, 0)
print('ready', flush=True)
while True: time.sleep(60)
`;

const logged = () => app.stderr.split('\n').filter((l) => l.includes('warn: probe '))
  .map((l) => l.slice(l.indexOf('warn: probe ') + 'warn: probe '.length));
const count = (msg) => logged().filter((m) => m === msg).length;
const key = (...args) => desk.x('xdotool', args);
const active = () => Number(desk.tryX('xdotool', ['getactivewindow']).trim());
// Sends a key until the page reports it. Under load a press sent right after
// a focus change is now and then not seen at all (no grab, no window got
// it); a later press always is.
async function pressUntil(args, seen) {
  for (let i = 0; i < 3; i++) {
    key(...args);
    try { await waitFor(seen, 7000); return; } catch { /* sent again */ }
  }
  assert.fail(`${args.join(' ')} never reached the page`);
}
// The game in front with the focus (the puck's read on a translate press may
// have shown the box meanwhile).
// Asked again until it holds: a frame of ours that the loaded machine shows
// late may take the focus once more.
async function focusGame() {
  await waitFor(() => {
    if (active() === game) return true;
    desk.tryX('xdotool', ['windowactivate', '--sync', String(game)]);
    return active() === game;
  }, 20000, 500);
}
// Runs a command of the page (see PROBE) and waits for its answer.
let commandsSent = 0;
async function command(what) {
  const n = ++commandsSent;
  desk.x('xdotool', ['set_window', '--name', `qvx-hk-cmd ${n} ${what}`, String(game)]);
  const prefix = `did ${n} ${what} `;
  const line = await waitFor(() => logged().find((m) => m.startsWith(prefix)), 20000);
  return JSON.parse(line.slice(prefix.length));
}
// Lines of every key our handler heard, as "F8 pressed".
const ourKey = (text) => app.stdout.split('\n').filter((l) => l === `[qvx-test-key] ${text}`).length;
// How many presses of a key (by keysym name) the game window received.
const gameGot = (sym) => gameKeys.split(/\n\s*\n/)
  .filter((b) => b.trimStart().startsWith('KeyPress') && b.includes(`, ${sym})`)).length;

before(async () => {
  desk = await startDesktop({ wm: true });
  const grabber = desk.track(spawn('/usr/bin/python3', ['-c', GRABBER], { env: desk.env, stdio: ['ignore', 'pipe', 'inherit'] }));
  let ready = '';
  grabber.stdout.on('data', (d) => { ready += d; });
  await waitFor(() => ready.includes('ready'), 20000);

  app = startApp(desk, { evalIn: { label: 'box', script: PROBE } });
  const r = await app.result(60000);
  assert.equal(r.ok, true, JSON.stringify(r));
  probe = r.value;

  // The game: a plain X client that reports the keys it receives.
  // Line-buffered, so each key shows as it arrives.
  const xev = desk.track(spawn('stdbuf', ['-oL', 'xev', '-name', 'qvx-hk-game', '-geometry', '400x300+700+200', '-event', 'keyboard'],
    { env: desk.env, stdio: ['ignore', 'pipe', 'ignore'] }));
  xev.stdout.on('data', (d) => { gameKeys += d; });
  const id = await waitFor(() => desk.tryX('xdotool', ['search', '--onlyvisible', '--name', '^qvx-hk-game$']).trim(), 20000);
  game = Number(id.split('\n')[0]);
  await focusGame();
});

after(async () => {
  await app?.stop();
  await desk?.stop();
});

test('a combination another program holds is reported at start and refused later; the old key stays', () => {
  assert.match(app.stderr, /\[tessivane\] could not bind F11: .+ - pick another in the Meme tab\n/);
  assert.match(String(probe.refusal), /^could not bind F11: .+\. Another program may already own it\.$/);
  assert.equal(probe.talk, 'F10');
  assert.equal(probe.meme, 'F11', 'an empty record reads as its default');
  for (const k of ['F10', 'Backquote', 'Alt+Backquote']) assert.doesNotMatch(app.stderr, new RegExp(`could not bind ${k}:`));
});

test('the translate key reaches the page while the game has the focus', async () => {
  await focusGame();
  await pressUntil(['key', 'grave'], () => count('translate {}') === 1);
  assert.equal(gameGot('grave'), 0, 'the game does not see a key that is ours');
});

test('a held talk key gives one press and one release, and the game keeps its other keys', async () => {
  await focusGame();
  await pressUntil(['keydown', 'F10'], () => count('talk down') === 1);
  // Held long enough for auto-repeat to start; typing meanwhile reaches the game.
  for (let i = 0; i < 3 && gameGot('a') === 0; i++) {
    await focusGame();
    key('key', 'a');
    await waitFor(() => gameGot('a') >= 1, 7000).catch(() => {});
  }
  assert.ok(gameGot('a') >= 1, 'the game got a key typed while the talk key was held');
  await sleep(1200);
  assert.equal(count('talk down'), 1, 'auto-repeat gives no second press');
  assert.equal(count('talk up'), 0, 'auto-repeat gives no early release');
  key('keyup', 'F10');
  await waitFor(() => count('talk up') === 1, 20000);
  assert.equal(count('talk down'), 1);
});

test('Escape is borrowed only while the confirm keys are armed', async () => {
  await waitFor(() => count('armed') === 1, 20000);  // armed by the first translate press
  await focusGame();
  await pressUntil(['key', 'Escape'], () => count('confirm Escape') === 1);
  await waitFor(() => count('disarmed') === 1, 20000);
  assert.equal(gameGot('Escape'), 0, 'an armed Escape is ours');
  key('key', 'Escape');
  await waitFor(() => gameGot('Escape') >= 1, 20000);
  assert.equal(count('confirm Escape'), 1, 'a disarmed Escape is the game\'s again');
});

test('a meme key held while the key map changes gets exactly one release, and the next press is one again', async () => {
  assert.equal(await command('snip-f8'), 'F8');
  await focusGame();
  // A spare key code: one the layout leaves empty, as delivery borrows.
  const spare = desk.x('xmodmap', ['-pke']).split('\n').map((l) => l.match(/^keycode\s+(\d+) =\s*$/))
    .filter(Boolean).map((m) => m[1]).at(-1);
  assert.ok(spare, 'the layout has a spare key code');
  await pressUntil(['keydown', 'F8'], () => ourKey('F8 pressed') === 1);
  // The press reaches the meme subsystem: its snip overlay opens.
  await waitFor(() => windows(desk, { visibleOnly: true }).some((w) => w.title === 'Tessivane\u2122 \u2014 capture'), 20000)
    .catch(() => assert.fail('the meme key did not open the snip'));
  // Borrowed and given back while the key is down: two key-map changes.
  desk.x('xmodmap', ['-e', `keycode ${spare} = ntilde`]);
  await sleep(300);
  desk.x('xmodmap', ['-e', `keycode ${spare} =`]);
  await sleep(300);
  assert.equal(ourKey('F8 released'), 0, 'still held');
  key('keyup', 'F8');
  await waitFor(() => ourKey('F8 released') === 1, 20000);
  await sleep(500);
  assert.equal(ourKey('F8 released'), 1, 'exactly one release');
  assert.equal(ourKey('F8 pressed'), 1);
  // The snip overlay opened by the first press may hold the focus now; the
  // key is a global one all the same.
  key('key', 'F8');
  await waitFor(() => ourKey('F8 pressed') === 2, 20000);
  await waitFor(() => ourKey('F8 released') === 2, 20000);
});

test('a talk key bound to Escape still works after three confirm rounds', async () => {
  assert.equal(await command('bind-escape'), 'Escape');
  for (let round = 1; round <= 3; round++) {
    assert.equal(await command('arm'), true);
    await focusGame();
    const confirms = count('confirm Escape');
    await pressUntil(['key', 'Escape'], () => count('confirm Escape') > confirms);
    assert.equal(await command('disarm'), false);
  }
  const downs = count('talk down');
  const confirms = count('confirm Escape');
  await focusGame();
  await pressUntil(['key', 'Escape'], () => count('talk down') > downs);
  await waitFor(() => ourKey('Escape released') >= 4, 20000);
  assert.equal(count('confirm Escape'), confirms, 'a disarmed Escape is the talk key, not a confirm');
  assert.equal(gameGot('Escape'), 1, 'the game got only the one Escape it was given while nothing was ours');
});
