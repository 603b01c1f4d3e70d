// Test fixture for the desktop and end-to-end tests: a private X server (and
// window manager) on a free display, a private home for the program, and
// small wrappers over the X command-line tools. Everything it starts, it ends.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { once } from 'node:events';
import { pageScript } from './page-script.mjs';

export const BIN = process.env.TESSIVANE_BIN;
export const SOURCE = process.env.TESSIVANE_SOURCE;
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// An X display the tests are to use instead of their own (a Wayland
// compositor's XWayland, see tools/with-mutter.sh): TESSIVANE_TEST_DISPLAY=:N.
export const EXTERNAL_DISPLAY = process.env.TESSIVANE_TEST_DISPLAY || '';

// Xorg with its dummy video driver: a screen that RandR can shrink and grow
// up to `width` x `height` (Xvfb keeps the size it started with).
function dummyServer(home, width, height) {
  const conf = join(home, 'xorg-dummy.conf');
  writeFileSync(conf, [
    'Section "ServerFlags"', '  Option "AutoAddDevices" "false"', 'EndSection',
    'Section "Device"', '  Identifier "dummy"', '  Driver "dummy"', '  VideoRam 65536', 'EndSection',
    'Section "Monitor"', '  Identifier "monitor"', '  HorizSync 5.0 - 1000.0', '  VertRefresh 5.0 - 200.0', 'EndSection',
    'Section "Screen"', '  Identifier "screen"', '  Device "dummy"', '  Monitor "monitor"', '  DefaultDepth 24',
    '  SubSection "Display"', '    Depth 24', `    Virtual ${width} ${height}`, '  EndSubSection', 'EndSection', '',
  ].join('\n'));
  mkdirSync(join(home, 'xorg.conf.d'));
  return spawn('Xorg', ['-config', conf, '-configdir', join(home, 'xorg.conf.d'), '-noreset', '-nolisten', 'tcp',
    '-logfile', join(home, 'xorg.log'), '-displayfd', '3'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
}

// Starts Xvfb on a display it picks itself (or, with `server: 'dummy'`, Xorg
// with the dummy driver), and optionally openbox and xcompmgr. With an
// external display it starts none of them and uses that one as it is (its
// own window manager and screen size); `desk.external` tells the tests.
export async function startDesktop(options = {}, { tries = 3 } = {}) {
  const { wm = true, compositor = false, width = 1920, height = 1080, server = 'xvfb' } = options;
  const started = [];
  const home = mkdtempSync(join(tmpdir(), 'qvx-home-'));
  let display = EXTERNAL_DISPLAY;
  if (!display) {
    const x = server === 'dummy' ? dummyServer(home, width, height)
      : spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp',
        '+extension', 'RANDR', '+extension', 'MIT-SHM'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
    started.push(x);
    let num = '';
    for await (const chunk of x.stdio[3]) {
      num += chunk.toString();
      if (num.includes('\n')) break;
    }
    display = `:${num.trim()}`;
  }
  const runtime = join(home, 'run');
  mkdirSync(runtime, { mode: 0o700 });
  const env = {
    ...process.env, DISPLAY: display, HOME: home, XDG_RUNTIME_DIR: runtime,
    XDG_DATA_HOME: join(home, 'data'), XDG_STATE_HOME: join(home, 'state'),
    XDG_CONFIG_HOME: join(home, 'config'), XDG_CACHE_HOME: join(home, 'cache'),
    GDK_BACKEND: 'x11', NO_AT_BRIDGE: '1',
  };
  delete env.WAYLAND_DISPLAY;
  delete env.DBUS_SESSION_BUS_ADDRESS;
  const desk = {
    display, env, home, external: Boolean(EXTERNAL_DISPLAY),
    x: (tool, args) => execFileSync(tool, args, { env, encoding: 'utf8' }),
    tryX: (tool, args) => { try { return execFileSync(tool, args, { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }); } catch { return ''; } },
    async stop() {
      for (const p of started.reverse()) if (p.exitCode === null) { p.kill('SIGTERM'); await Promise.race([once(p, 'exit'), sleep(2000)]); }
      rmSync(home, { recursive: true, force: true });
    },
    track(p) { started.push(p); return p; },
  };
  if (EXTERNAL_DISPLAY) return desk;
  // A desktop that does not come up is taken down again: its X server and
  // window manager would otherwise outlive the test and keep it from ending.
  let wmSaid = '';
  try {
    if (wm) {
      const wmProc = desk.track(spawn('openbox', ['--sm-disable'], { env, stdio: ['ignore', 'ignore', 'pipe'] }));
      wmProc.stderr.on('data', (d) => { wmSaid = (wmSaid + d).slice(-600); });
      // A few seconds alone; up to twenty when two test runs share the cores.
      await waitFor(() => {
        if (wmProc.exitCode !== null || wmProc.signalCode !== null) throw new Error('openbox ended');
        return desk.tryX('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK']).includes('window id');
      }, 60000);
    }
    if (compositor) {
      desk.track(spawn('xcompmgr', [], { env, stdio: 'ignore' }));
      await sleep(300);
    }
  } catch (e) {
    // What was still running, and what the window manager said, tell a
    // starved machine from a desktop that broke.
    const state = started.map((p) => `${p.spawnfile} ${p.exitCode === null && p.signalCode === null ? 'running' : `ended (${p.exitCode ?? p.signalCode})`}`);
    let log = '';
    try { log = readFileSync(join(home, 'cache', 'openbox', 'openbox.log'), 'utf8').trim().slice(-600); } catch { /* none written */ }
    const said = [wmSaid.trim(), log].filter(Boolean).join(' / ');
    const why = `the test desktop on ${display} did not come up: ${e.message}; ${state.join(', ')}${said ? `; openbox: ${said}` : ''}`;
    // A window manager that could not open the display its X server had
    // just reported (seen a few times among other test runs): another
    // display, while this one is still held, so it is not picked again.
    if (e.message === 'openbox ended' && tries > 1) {
      console.error(`[desktop] ${why}; trying another display`);
      try { return await startDesktop(options, { tries: tries - 1 }); } finally { await desk.stop(); }
    }
    await desk.stop();
    throw new Error(why);
  }
  return desk;
}

// What the program needs to talk to a stand-in server (tests/server) that a
// test started on a free port: its origin, which test builds take from the
// environment, and its throw-away certificate authority.
// A plain window at `geometry` ("WxH+X+Y") that counts the button presses
// it gets: put under one of ours, it hears the clicks that pass through.
export async function pressCatcher(desk, geometry) {
  const xev = desk.track(spawn('xev', ['-geometry', geometry, '-event', 'button'], { env: desk.env }));
  let seen = '';
  xev.stdout.on('data', (d) => { seen += d; });
  await waitFor(() => desk.tryX('xdotool', ['search', '--onlyvisible', '--name', 'Event Tester']).trim(), 5000);
  await sleep(300);
  return { presses: () => (seen.match(/ButtonPress event/g) || []).length };
}

export const standInEnv = (server) => ({ QVX_TEST_SERVER_ORIGIN: server.origin, CURL_CA_BUNDLE: server.caFile });

export async function waitFor(pred, ms = 10000, step = 50) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await pred();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting');
    await sleep(step);
  }
}

// Starts the program. `evalIn` {label, script}, or a list of them for several
// windows: each script (an async function body) runs in its window's page once
// that has loaded, with the helpers of page-script.mjs in reach; `result(ms, label)` waits for that window's JSON answer
// (the first one printed when no label is given). `bin` runs another copy
// of the program (the update test replaces its file).
// `storage` {key: value} is seeded into page storage before any page script
// runs, for keys the profile does not hold yet. Unless `firstRun` is set, the
// setup record is seeded too, so the program starts past its first-run
// wizard, which shows itself and takes the focus at every start of a fresh
// profile.
export function startApp(desk, { args = [], evalIn = null, env = {}, bin = BIN, firstRun = false, storage = {} } = {}) {
  const appEnv = { ...desk.env, ...env };
  const entries = firstRun ? { ...storage } : {
    'qvx.setup.v5': { done: true, termsVersion: 'qvx-terms-v1', acceptedAt: '2026-01-01T00:00:00.000Z' },
    ...storage,
  };
  if (Object.keys(entries).length) {
    const seed = join(desk.home, `storage-seed-${Date.now()}-${Math.random().toString(16).slice(2)}.json`);
    writeFileSync(seed, JSON.stringify(entries));
    appEnv.QVX_TEST_STORAGE_SEED = seed;
  }
  if (evalIn) {
    const pairs = (Array.isArray(evalIn) ? evalIn : [evalIn]).map(({ label, script }) => {
      const file = join(desk.home, `eval-${Date.now()}-${Math.random().toString(16).slice(2)}.js`);
      writeFileSync(file, pageScript(script));
      return `${label}=${file}`;
    });
    appEnv.QVX_TEST_EVAL = pairs.join(';');
  }
  const proc = spawn(bin, args, { env: appEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  desk.track(proc);
  const app = { proc, stdout: '', stderr: '', exit: once(proc, 'exit') };
  proc.stdout.on('data', (d) => { app.stdout += d; });
  proc.stderr.on('data', (d) => { app.stderr += d; });
  // A first answer includes the program's start and its pages' load, which a
  // loaded machine stretches several times over.
  app.result = async (ms = 60000, label = null) => {
    const prefix = label ? `[qvx-test] ${label} ` : '[qvx-test] ';
    // Only whole lines: a large answer arrives in several pieces.
    const line = await waitFor(() => app.stdout.split('\n').slice(0, -1).find((l) => l.startsWith(prefix)), ms);
    const json = line.split(' ').slice(2).join(' ');
    return JSON.parse(json);
  };
  app.stop = async () => {
    if (proc.exitCode === null) { proc.kill('SIGTERM'); await Promise.race([app.exit, sleep(3000)]); }
    // Gone before the next start, so two programs never share the desktop.
    if (proc.exitCode === null) { proc.kill('SIGKILL'); await app.exit; }
  };
  return app;
}

// Windows of the program by title, with their geometry and state.
export function windows(desk, { visibleOnly = false } = {}) {
  const ids = desk.tryX('xdotool', ['search', ...(visibleOnly ? ['--onlyvisible'] : []), '--name', '^Tessivane\u2122'])
    .split('\n').filter(Boolean);
  return ids.map((id) => describe(desk, id));
}

export function describe(desk, id) {
  const info = desk.tryX('xwininfo', ['-id', id]);
  const num = (k) => Number((info.match(new RegExp(`${k}:\\s+(-?\\d+)`)) || [])[1]);
  const props = desk.tryX('xprop', ['-id', id]);
  const title = (props.match(/_NET_WM_NAME\(UTF8_STRING\) = "(.*)"/) || [])[1] || '';
  const hints = props.split('\n').filter((l) => /^\s+program specified (minimum|maximum) size/.test(l));
  const size = (kind) => {
    const l = hints.find((h) => h.includes(kind));
    const m = l && l.match(/(\d+) by (\d+)/);
    return m ? [Number(m[1]), Number(m[2])] : null;
  };
  return {
    id, title,
    x: num('Absolute upper-left X'), y: num('Absolute upper-left Y'),
    width: num('Width'), height: num('Height'),
    mapped: /Map State: IsViewable/.test(info),
    above: /_NET_WM_STATE_ABOVE/.test(props),
    skipTaskbar: /_NET_WM_STATE_SKIP_TASKBAR/.test(props),
    minSize: size('minimum'), maxSize: size('maximum'),
    props,
  };
}

// Messages about a window as other programs send them (tests/lib/x_messages.py).
export const X_MESSAGES = join(import.meta.dirname, 'x_messages.py');
const xMessages = (desk, ...args) => execFileSync('/usr/bin/python3', [X_MESSAGES, ...args.map(String)], { env: desk.env, encoding: 'utf8' });
// WM_DELETE_WINDOW to a client window, as a window manager sends it for
// Alt+F4 or a title-bar close button.
export const closeRequest = (desk, id) => xMessages(desk, 'close-request', id);
