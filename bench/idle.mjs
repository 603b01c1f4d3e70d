// Idle cost, start-up and memory of the program beside the floor program
// (bench/floor/floor.c: the same toolkit and webview with blank pages), each
// measured in the same run under a private Xvfb + openbox + xcompmgr, so every
// figure is read as a ratio.
//
//   idle: the CPU share of one core of the whole process tree (utime + stime
//   of every process below it, from /proc) and of the X server, over WINDOW
//   seconds after a settle, for each resting state:
//     noserver        server unreachable, setup done: the puck's no-server look
//     wizard-noserver first run, server unreachable: wizard + no-server puck
//     wizard          first run, server up: the wizard shown
//     panel           signed in, server up: the settings panel shown
//     box             signed in, server up: the box shown
//     puck            signed out, server up: the puck alone
//   beside the floors "floor one" and "floor five" (blank pages); a state
//   with a moving look is followed in each round by the floor carrying the
//   same look in a page of only that look, and the table gives the ratio:
//     floor pulse        beside noserver: the puck's no-server pulse
//     floor wizard pulse beside wizard-noserver: the pulse, and the ring at
//                        the wizard's size
//     floor wizard       beside wizard: the ring around a 600 x 690 window
//     floor ring         beside panel: the ring around the 460 x 760 panel
//   start-up: cold start to the first window mapped (the X server's MapNotify
//   of its frame), to every page loaded (each view's load finished, as the
//   floor counts it) and, for the program, to every page answering a script,
//   app (and BEFORE_BIN) beside both floors, one start of each in turn
//   memory: PSS of the tree with every window shown once, by process (ui,
//   web, network) and by kind of mapping (anonymous, heap, memfd, shm, fonts,
//   code, other files), medians of IDLE_MEMORY_RUNS (3) alternated runs;
//   BEFORE_BIN=<an older build> measures it beside the current one, in the
//   idle phases too: each state's "before" right after it, in every round
//   windows: what each window adds to anonymous and shared memory when it is
//   first shown, and what stays once it is hidden again, app (and BEFORE_BIN)
//   beside floor five
//   growth: the panel shown and left at rest for IDLE_GROWTH_SECS (120): what
//   its web process's anonymous and shared memory gains a minute from 20 s
//   after the show, app (and BEFORE_BIN) beside floor ring; a look whose
//   frames leave garbage behind grows here without end
//
// Run: TESSIVANE_BIN=build/tessivane FLOOR_BIN=build/bench/bench_floor node bench/idle.mjs
// (a test-hook build: it takes the stand-in's origin, started on a free port)
// The moving looks beside their floors, medians of three:
//   IDLE_ROUNDS=3 IDLE_SKIP=startup,memory,windows IDLE_STATES=noserver,panel,wizard \
//     TESSIVANE_BIN=build/tessivane node bench/idle.mjs
// Options (env): IDLE_WINDOW seconds per phase (30), IDLE_SETTLE seconds (5),
// IDLE_STATES a comma list of states, IDLE_ROUNDS rounds of the idle states
// (1; the table gives medians), IDLE_STARTS cold starts (5), IDLE_SKIP
// "startup", "memory", "windows", "growth" and/or "idle"; MAP_WATCH_BIN the
// start-up phase's map watcher (build/bench/bench_map_watch).
import { readFileSync, readdirSync, existsSync } from 'node:fs';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createServer } from 'node:net';
import { startDesktop, startApp, standInEnv, waitFor, sleep } from '../tests/lib/desktop.mjs';
import { startServer } from '../tests/server/server.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const FLOOR = process.env.FLOOR_BIN || join(here, '..', 'build', 'bench', 'bench_floor');
const WINDOW = Number(process.env.IDLE_WINDOW || 30);
const SETTLE = Number(process.env.IDLE_SETTLE || 5);
const STARTS = Number(process.env.IDLE_STARTS || 5);
const ROUNDS = Number(process.env.IDLE_ROUNDS || 1);
const SKIP = (process.env.IDLE_SKIP || '').split(',');
const MEMORY_RUNS = Number(process.env.IDLE_MEMORY_RUNS || 3);
const GROWTH_SECS = Number(process.env.IDLE_GROWTH_SECS || 120);
const TOKEN = 'tok-idle-bench';
const HZ = 100;  // clock ticks per second in /proc

// An origin nothing answers on: a free port, closed again.
async function deadOrigin() {
  const probe = createServer();
  await new Promise((r) => probe.listen(0, '127.0.0.1', r));
  const { port } = probe.address();
  await new Promise((r) => probe.close(r));
  return `https://localhost:${port}`;
}

// ---- /proc -----------------------------------------------------------------

const statOf = (pid) => {
  try {
    const s = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return { comm: s.slice(s.indexOf('(') + 1, s.lastIndexOf(')')), f: s.slice(s.lastIndexOf(')') + 2).split(' ') };
  } catch { return null; }
};
const descendants = (pid) => {
  const byParent = new Map();
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    const st = statOf(d);
    if (!st) continue;
    const ppid = Number(st.f[1]);
    if (!byParent.has(ppid)) byParent.set(ppid, []);
    byParent.get(ppid).push(Number(d));
  }
  const out = [];
  const walk = (p) => { for (const c of byParent.get(p) || []) { out.push(c); walk(c); } };
  walk(pid);
  return out;
};
const ticks = (pid) => {
  const st = statOf(pid);
  return st ? Number(st.f[11]) + Number(st.f[12]) : 0;
};
const pss = (pid) => {
  try {
    const m = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+) kB/m);
    return m ? Number(m[1]) : 0;
  } catch { return 0; }
};
// The X server of a desktop: the Xvfb this process started last.
const xServer = () => descendants(process.pid).filter((p) => statOf(p)?.comm === 'Xvfb').at(-1);

// The threads of a process: CPU ticks and voluntary switches (wake-ups) of
// each, under a name that joins numbered workers (llvmpipe-0..7).
const threadsOf = (pid) => {
  const out = new Map();
  const proc = statOf(pid)?.comm || '?';
  let tids = [];
  try { tids = readdirSync(`/proc/${pid}/task`); } catch { return out; }
  for (const tid of tids) {
    const st = statOf(`${pid}/task/${tid}`);
    if (!st) continue;
    let wakes = 0;
    try { wakes = Number(readFileSync(`/proc/${pid}/task/${tid}/status`, 'utf8').match(/^voluntary_ctxt_switches:\s+(\d+)/m)[1]); } catch {}
    out.set(`${pid}/${tid}`, { name: `${proc}:${st.comm.replace(/-\d+$/, '')}`, ticks: Number(st.f[11]) + Number(st.f[12]), wakes });
  }
  return out;
};
const threadsOfTree = (pids) => new Map(pids.flatMap((p) => [...threadsOf(p)]));

// CPU share of one core, in percent, of a process tree and of the X server
// over `secs`: the tree is listed at both ends, so processes started meanwhile
// count from when they are seen. Also where it goes, thread by thread, and
// how often the webview's display link ticked (its VBlankMonitor thread wakes
// once a display refresh while any page asks for frames).
async function share(root, secs) {
  const x = xServer();
  const tree0 = [root, ...descendants(root)];
  const at0 = new Map(tree0.map((p) => [p, ticks(p)]));
  const th0 = threadsOfTree(tree0);
  const x0 = ticks(x);
  const t0 = performance.now();
  await sleep(secs * 1000);
  const tree1 = [root, ...descendants(root)];
  let used = 0;
  for (const p of tree1) used += ticks(p) - (at0.get(p) || 0);
  const th1 = threadsOfTree(tree1);
  const x1 = ticks(x);
  const wall = (performance.now() - t0) / 1000;
  const byName = new Map();
  let displayTicks = 0;
  for (const [key, t] of th1) {
    const before = th0.get(key) || { ticks: 0, wakes: 0 };
    const sum = byName.get(t.name) || { ticks: 0, wakes: 0 };
    byName.set(t.name, { ticks: sum.ticks + t.ticks - before.ticks, wakes: sum.wakes + t.wakes - before.wakes });
    if (t.name.endsWith(':VBlankMonitor')) displayTicks += t.wakes - before.wakes;
  }
  // Busiest first: % of a core, and wake-ups a second.
  const threads = [...byName].filter(([, v]) => v.ticks > 0).sort((a, b) => b[1].ticks - a[1].ticks)
    .map(([name, v]) => [name, (v.ticks / HZ) / wall * 100, v.wakes / wall]);
  return { app: (used / HZ) / wall * 100, x: ((x1 - x0) / HZ) / wall * 100, ticks: displayTicks / wall, threads };
}
const treePss = (root) => [root, ...descendants(root)].reduce((a, p) => a + pss(p), 0) / 1024;

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[(s.length - 1) >> 1] : NaN;
};
const fmt = (v, d = 2) => (Number.isFinite(v) ? v.toFixed(d) : '—');

// ---- the floor program -------------------------------------------------------

function startFloor(desk, args = []) {
  const proc = spawn(FLOOR, args, { env: desk.env, stdio: ['ignore', 'pipe', 'ignore'] });
  desk.track(proc);
  const f = { proc, stdout: '', exit: once(proc, 'exit') };
  proc.stdout.on('data', (d) => { f.stdout += d; });
  f.line = (word, ms = 30000) => waitFor(() => f.stdout.split('\n').find((l) => l.startsWith(`floor ${word}`)), ms, 5);
  f.stop = async () => {
    if (proc.exitCode === null) { proc.kill('SIGTERM'); await Promise.race([f.exit, sleep(3000)]); }
    if (proc.exitCode === null) proc.kill('SIGKILL');
  };
  return f;
}

const shown = (desk, name) => desk.tryX('xdotool', ['search', '--onlyvisible', '--name', name]).split('\n').filter(Boolean).length;

// ---- resting states ------------------------------------------------------------

const SIGNED_IN = { 'qvx.activation.v5': { token: TOKEN, storedAt: 1767225600000 } };
const SHOW = `await __QVX__.window.show(); return true;`;
const BEFORE = ' before';  // a state's name measured on BEFORE_BIN
const STATES = {
  noserver: { server: false, firstRun: false, storage: {} },
  'wizard-noserver': { server: false, firstRun: true, storage: {} },
  wizard: { server: true, firstRun: true, storage: {} },
  panel: { server: true, firstRun: false, storage: SIGNED_IN, show: 'main' },
  box: { server: true, firstRun: false, storage: SIGNED_IN, show: 'box' },
  puck: { server: true, firstRun: false, storage: {} },
};
// The floor's views match the program's five; a look's window is shown as
// the program's is.
const FLOORS = {
  'floor one': [], 'floor five': ['--five'],
  'floor pulse': ['--pulse'], 'floor ring': ['--five', '--ring'], 'floor wizard': ['--five', '--ring-wizard'],
  'floor wizard pulse': ['--five', '--pulse', '--ring-wizard'],
};
const BLANK_FLOORS = ['floor one', 'floor five'];
// The floor carrying each moving look alone.
const SAME_LOOK = { noserver: 'floor pulse', panel: 'floor ring', wizard: 'floor wizard', 'wizard-noserver': 'floor wizard pulse' };

async function withDesktop(fn) {
  const desk = await startDesktop({ wm: true, compositor: true });
  try { return await fn(desk); } finally { await desk.stop(); }
}

async function idleOf(name, server) {
  return withDesktop(async (desk) => {
    if (FLOORS[name]) {
      const f = startFloor(desk, FLOORS[name]);
      await f.line('loaded');
      await sleep(SETTLE * 1000);
      const r = await share(f.proc.pid, WINDOW);
      await f.stop();
      return r;
    }
    const bin = name.endsWith(BEFORE) ? process.env.BEFORE_BIN : undefined;
    const s = STATES[name.replace(BEFORE, '')];
    const env = s.server ? standInEnv(server) : { QVX_TEST_SERVER_ORIGIN: await deadOrigin() };
    const app = startApp(desk, {
      bin, firstRun: s.firstRun, storage: s.storage, env,
      evalIn: s.show ? { label: s.show, script: SHOW } : null,
    });
    if (s.show) await app.result(30000);
    // The wizard shows itself once its page has loaded, seconds after the
    // puck: settling from the puck's showing measured the wizard's start.
    else await waitFor(() => shown(desk, '^Tessivane\u2122') >= (s.firstRun ? 2 : 1), 30000);
    await sleep(SETTLE * 1000);
    const r = await share(app.proc.pid, WINDOW);
    await app.stop();
    return r;
  });
}

// ---- start-up and memory ---------------------------------------------------------

const LABELS = ['puck', 'main', 'box', 'flyout', 'snip'];
const LOADED = LABELS.map((label) => ({ label, script: 'return true;' }));
// Every window shown once, then all but the puck hidden again.
const SHOW_ALL = `
  for (const l of ['main', 'box', 'flyout', 'snip']) await __QVX__.windows.get(l).show();
  await new Promise((r) => setTimeout(r, 1500));
  for (const l of ['main', 'box', 'flyout', 'snip']) await __QVX__.windows.get(l).hide();
  return true;
`;

const MAP_WATCH = process.env.MAP_WATCH_BIN || join(here, '..', 'build', 'bench', 'bench_map_watch');
const monotonicMs = () => Number(process.hrtime.bigint()) / 1e6;  // the clock map_watch stamps with

// Top-level windows mapped on the desktop, as the X server tells of them:
// a search of the window tree every few ms loaded the server and the
// processors while the programs started.
async function watchMaps(desk) {
  const proc = desk.track(spawn(MAP_WATCH, [], { env: desk.env, stdio: ['ignore', 'pipe', 'inherit'] }));
  let out = '';
  proc.stdout.on('data', (d) => { out += d; });
  await waitFor(() => out.startsWith('ready\n'), 10000, 5);
  const mappedAt = (pattern) => {
    for (const line of out.split('\n').slice(1, -1)) {
      const m = line.match(/^map (\S+) (.*)$/);
      if (m && pattern.test(m[2])) return Number(m[1]);
    }
    return null;
  };
  return { mappedAt: (pattern) => waitFor(() => mappedAt(pattern), 30000, 5) };
}

async function startupOf(which, server) {
  return withDesktop(async (desk) => {
    const maps = await watchMaps(desk);
    const t = monotonicMs();
    if (which === 'app' || which === 'before') {
      const app = startApp(desk, { bin: which === 'before' ? process.env.BEFORE_BIN : undefined,
        evalIn: LOADED, env: { ...standInEnv(server), QVX_TEST_LOADED: '1' } });
      const mapped = (await maps.mappedAt(/^Tessivane\u2122/)) - t;
      await waitFor(() => LABELS.every((l) => app.stdout.includes(`[qvx-test-loaded] ${l}\n`)), 30000, 5);
      const loaded = monotonicMs() - t;
      await waitFor(() => LABELS.every((l) => app.stdout.includes(`[qvx-test] ${l} `)), 30000, 5);
      const answered = monotonicMs() - t;
      await app.stop();
      return { mapped, loaded, answered };
    }
    const f = startFloor(desk, which === 'floor five' ? ['--five'] : []);
    const mapped = (await maps.mappedAt(/^floor puck$/)) - t;
    await f.line('loaded');
    const loaded = monotonicMs() - t;
    await f.stop();
    return { mapped, loaded };
  });
}

// PSS of one process by kind of mapping, in kB: what a window's buffers,
// the script engine's heap, fonts and code each hold.
const KINDS = ['anon', 'heap', 'memfd', 'shm', 'gpu', 'fonts', 'code', 'files', 'other'];
const kindOf = (name) => {
  if (name === '') return 'anon';
  if (name === '[heap]') return 'heap';
  if (name.startsWith('/memfd:')) return 'memfd';
  if (name.startsWith('/dev/shm/') || name.startsWith('/SYSV')) return 'shm';
  if (name.startsWith('/dev/dri') || /\/(nvidia|kgsl|mali)/.test(name)) return 'gpu';
  if (/\.(ttf|otf|ttc|pfb|woff2?)$|\/fonts?\/|fontconfig/i.test(name)) return 'fonts';
  if (/\.so(\.|$)|\/(bin|libexec)\//.test(name)) return 'code';
  if (name.startsWith('/')) return 'files';
  return 'other';
};
const pssByKind = (pid) => {
  const out = Object.fromEntries(KINDS.map((k) => [k, 0]));
  let text = '';
  try { text = readFileSync(`/proc/${pid}/smaps`, 'utf8'); } catch { return out; }
  let kind = 'other';
  for (const line of text.split('\n')) {
    const head = line.match(/^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$/);
    if (head) { kind = kindOf(head[1].replace(/ \(deleted\)$/, '')); continue; }
    const m = line.match(/^Pss:\s+(\d+) kB/);
    if (m) out[kind] += Number(m[1]);
  }
  return out;
};
// The tree's processes by role (the program, its web and network processes),
// each with its PSS by kind, in MB.
const roleOf = (comm, root, pid) => (pid === root ? 'ui' : /WebProcess|WebKitWebProces/.test(comm) ? 'web'
  : /Network/.test(comm) ? 'network' : comm);
function pssOfTree(root) {
  const roles = {};
  for (const pid of [root, ...descendants(root)]) {
    const role = roleOf(statOf(pid)?.comm || '?', root, pid);
    const k = pssByKind(pid);
    const r = roles[role] || (roles[role] = { count: 0, ...Object.fromEntries(KINDS.map((n) => [n, 0])) });
    r.count++;
    for (const n of KINDS) r[n] += k[n] / 1024;
  }
  const total = Object.values(roles).reduce((a, r) => a + KINDS.reduce((b, n) => b + r[n], 0), 0);
  return { total, roles };
}

async function memoryOf(which, server) {
  return withDesktop(async (desk) => {
    if (which !== 'floor five') {
      const app = startApp(desk, { bin: which === 'before' ? process.env.BEFORE_BIN : undefined,
        evalIn: { label: 'puck', script: SHOW_ALL }, env: standInEnv(server) });
      await app.result(60000);
      await sleep(2000);
      const mb = pssOfTree(app.proc.pid);
      await app.stop();
      return mb;
    }
    const f = startFloor(desk, ['--five', '--show-all']);
    await f.line('shown-all', 60000);
    await sleep(2000);
    const mb = pssOfTree(f.proc.pid);
    await f.stop();
    return mb;
  });
}

// What each window costs when it is first shown, and what stays once it is
// hidden again: anonymous and shared memory of the tree (file-backed pages
// are left out: their share moves with whatever else maps the same libraries
// on the machine), sampled 2 s into each 4 s step.
const anonOfTree = (root) => [root, ...descendants(root)].reduce((a, p) => {
  try {
    const t = readFileSync(`/proc/${p}/smaps_rollup`, 'utf8');
    const kb = (k) => Number((t.match(new RegExp(`^${k}:\\s+(\\d+) kB`, 'm')) || [])[1] || 0);
    return a + (kb('Pss_Anon') + kb('Pss_Shmem')) / 1024;
  } catch { return a; }
}, 0);
const EACH = ['main', 'box', 'flyout', 'snip'];
// The memory phases' builds, alternated so each sees the same load: the
// program, an older build of it beside (BEFORE_BIN), and the floor.
const MEASURED = ['app', ...(process.env.BEFORE_BIN ? ['before'] : []), 'floor five'];
const SHOW_EACH = `
  const step = async (name) => { await __QVX__.invoke('log_js', { level: 'info', window: 'puck', msg: 'bench-step ' + name }); await new Promise((r) => setTimeout(r, 4000)); };
  await step('loaded');
  for (const l of ${JSON.stringify(EACH)}) {
    await __QVX__.windows.get(l).show();
    await step('shown ' + l);
    await __QVX__.windows.get(l).hide();
    await step('hidden ' + l);
  }
  return true;
`;
async function windowsOf(which, server) {
  return withDesktop(async (desk) => {
    const steps = ['loaded', ...EACH.flatMap((l) => [`shown ${l}`, `hidden ${l}`])];
    const got = {};
    let proc, seen;
    if (which === 'floor five') {
      const f = startFloor(desk, ['--five', '--show-each']);
      proc = f.proc;
      // The floor's titles are "floor <label>"; it starts stepping 4 s after loading.
      seen = (name) => (name === 'loaded' ? f.stdout.includes('floor loaded') : f.stdout.includes(`floor ${name.replace(' ', ' floor ')}\n`));
      try {
        for (const name of steps) {
          await waitFor(() => seen(name), 60000, 20);
          await sleep(2000);
          got[name] = anonOfTree(proc.pid);
        }
      } finally { await f.stop(); }
      return got;
    }
    const app = startApp(desk, { bin: which === 'before' ? process.env.BEFORE_BIN : undefined,
      evalIn: { label: 'puck', script: SHOW_EACH }, env: standInEnv(server) });
    try {
      for (const name of steps) {
        await waitFor(() => app.stderr.includes(`bench-step ${name}`), 60000, 20);
        await sleep(2000);
        got[name] = anonOfTree(app.proc.pid);
      }
    } finally { await app.stop(); }
    return got;
  });
}
function printWindows(runs) {
  console.log(`\nanonymous + shared memory of the tree, MB, median of ${runs.app.length}: at load, then what each window adds when shown first and what is left of that once hidden`);
  for (const [which, rs] of Object.entries(runs)) {
    const m = (f) => median(rs.map(f));
    const parts = EACH.map((l, i) => {
      const before = i ? `hidden ${EACH[i - 1]}` : 'loaded';
      return `${l} +${fmt(m((r) => r[`shown ${l}`] - r[before]), 1)} (kept +${fmt(m((r) => r[`hidden ${l}`] - r[before]), 1)})`;
    });
    console.log(`  ${which.padEnd(11)} loaded ${fmt(m((r) => r.loaded), 1)}; ${parts.join(', ')}; at the end ${fmt(m((r) => r[`hidden ${EACH.at(-1)}`]), 1)}`);
  }
}

// The web process's memory while the panel (or the floor's ring page) stays
// shown: MB gained a minute, measured from 20 s after the show, when the
// first frames' buffers are in place.
const GROWN = ['app', ...(process.env.BEFORE_BIN ? ['before'] : []), 'floor ring'];
async function growthOf(which, server) {
  return withDesktop(async (desk) => {
    let root, stop;
    if (which === 'floor ring') {
      const f = startFloor(desk, FLOORS['floor ring']);
      await f.line('loaded');
      root = f.proc.pid; stop = f.stop;
    } else {
      const app = startApp(desk, { bin: which === 'before' ? process.env.BEFORE_BIN : undefined,
        evalIn: { label: 'main', script: SHOW }, env: standInEnv(server) });
      stop = app.stop;
      await app.result(60000, 'main');
      root = app.proc.pid;
    }
    try {
      const web = () => descendants(root).filter((p) => roleOf(statOf(p)?.comm || '?', root, p) === 'web')
        .reduce((a, p) => a + anonOfTree(p), 0);
      await sleep(20000);
      const start = web(), t0 = performance.now();
      await sleep(GROWTH_SECS * 1000);
      const end = web();
      return { start, end, perMinute: (end - start) / ((performance.now() - t0) / 60000) };
    } finally { await stop(); }
  });
}
function printGrowth(runs) {
  console.log(`\nthe web process with the panel shown, anonymous + shared MB, median of ${runs.app.length}: from 20 s after the show to ${GROWTH_SECS} s later`);
  for (const [which, rs] of Object.entries(runs)) {
    const m = (k) => median(rs.map((r) => r[k]));
    console.log(`  ${which.padEnd(11)} ${fmt(m('start'), 1)} -> ${fmt(m('end'), 1)}, ${fmt(m('perMinute'), 2)} MB a minute   runs ${rs.map((r) => fmt(r.perMinute, 2)).join(', ')}`);
  }
}

// Medians over the runs: the total, and each role's kinds.
function printMemory(runs) {
  const names = Object.keys(runs);
  const printTotals = (title, of) => {
    const totals = Object.fromEntries(names.map((n) => [n, median(runs[n].map(of))]));
    console.log(`\n${title}, MB, median of ${runs[names[0]].length} (ratio to floor five)`);
    for (const n of names)
      console.log(`  ${n.padEnd(11)} ${fmt(totals[n], 1).padStart(7)}   ${fmt(totals[n] / totals['floor five'])} x   runs ${runs[n].map((r) => fmt(of(r), 1)).join(', ')}`);
  };
  printTotals('PSS with every window shown once', (r) => r.total);
  // Code and font pages are shared with every other WebKit process on the
  // machine, so their share moves with whatever else runs; these kinds do not.
  const OWN = ['anon', 'heap', 'memfd', 'shm', 'gpu'];
  printTotals(`the same, ${OWN.join(' + ')} only`, (r) => Object.values(r.roles).reduce((a, role) => a + OWN.reduce((b, k) => b + role[k], 0), 0));
  console.log(`  by process and kind (medians): ${'role'.padEnd(8)} n ${KINDS.map((k) => k.padStart(6)).join('')}`);
  for (const n of names) {
    const roles = [...new Set(runs[n].flatMap((r) => Object.keys(r.roles)))];
    for (const role of roles) {
      const col = (k) => median(runs[n].map((r) => r.roles[role]?.[k] ?? 0));
      console.log(`  ${n.padEnd(30)} ${role.padEnd(8)} ${col('count')} ${KINDS.map((k) => fmt(col(k), 1).padStart(6)).join('')}`);
    }
  }
}

// ---- the run -------------------------------------------------------------------------

const server = await startServer();
server.account.grant(TOKEN, 'ana');
const load = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
console.log(`load average at start: ${load()}; ${WINDOW} s per idle phase after ${SETTLE} s settle`);
try {
  if (!SKIP.includes('idle')) {
    const states = process.env.IDLE_STATES ? process.env.IDLE_STATES.split(',') : Object.keys(STATES);
    const names = [...BLANK_FLOORS, ...states.flatMap((n) => [n, ...(process.env.BEFORE_BIN ? [n + BEFORE] : []),
      ...(SAME_LOOK[n] ? [SAME_LOOK[n]] : [])])];
    // Each round measures every state once, the blank floors first and each
    // look's floor right after its state, so a median's figures and a
    // ratio's two sides come from rounds that saw the same load.
    const rounds = [];
    for (let round = 0; round < ROUNDS; round++) {
      const got = {};
      for (const name of names) {
        if (!STATES[name.replace(BEFORE, '')] && !FLOORS[name]) throw new Error(`no state called ${name}`);
        server.reset?.();
        server.account.grant(TOKEN, 'ana');
        got[name] = await idleOf(name, server);
        console.log(`  measured ${name}: app ${fmt(got[name].app)} %, X ${fmt(got[name].x)} %, display ticks ${fmt(got[name].ticks, 0)}/s (load ${load()})`);
        console.log(`    threads: ${got[name].threads.slice(0, 8).map(([n, v, w]) => `${n} ${fmt(v)} (${fmt(w, 1)}/s)`).join(', ')}`);
      }
      rounds.push(got);
    }
    const med = (name, key) => median(rounds.map((g) => g[name][key]));
    console.log(`\nidle, % of one core, median of ${ROUNDS}   app tree   X server   app / floor one   X / floor one   display ticks/s`);
    for (const name of names) {
      const app = med(name, 'app'), x = med(name, 'x');
      console.log(`  ${name.padEnd(24)} ${fmt(app).padStart(8)}   ${fmt(x).padStart(8)}   ${fmt(app / med('floor one', 'app')).padStart(15)}   ${fmt(x / med('floor one', 'x')).padStart(13)}   ${fmt(med(name, 'ticks'), 0).padStart(15)}`);
    }
    const looks = states.filter((n) => SAME_LOOK[n]);
    if (looks.length) {
      console.log(`\nmoving looks beside the same look in the floor, % of one core, median of ${ROUNDS} (ratio per round)`);
      console.log(`  ${'state'.padEnd(16)} ${'floor'.padEnd(19)} app tree  floor  ratio   X server  floor  ratio`);
      for (const n of looks) {
        const f = SAME_LOOK[n];
        const ratio = (k) => `${fmt(med(n, k) / med(f, k)).padStart(5)} (${rounds.map((g) => fmt(g[n][k] / g[f][k])).join(', ')})`;
        console.log(`  ${n.padEnd(16)} ${f.padEnd(19)} ${fmt(med(n, 'app')).padStart(8)} ${fmt(med(f, 'app')).padStart(6)} ${ratio('app')}   ${fmt(med(n, 'x')).padStart(6)} ${fmt(med(f, 'x')).padStart(6)} ${ratio('x')}`);
      }
    }
  }
  if (!SKIP.includes('startup')) {
    // The builds alternate start by start, so each median sees the same load;
    // the two builds swap places every round and each start waits a second
    // after the last one's desktop ended: the start right after another
    // took 40-80 ms longer, whichever build it was.
    const runs = { app: [], ...(process.env.BEFORE_BIN ? { before: [] } : {}), 'floor one': [], 'floor five': [] };
    const order = Object.keys(runs);
    for (let i = 0; i < STARTS; i++) {
      const round = i % 2 && runs.before ? ['before', 'app', ...order.slice(2)] : order;
      for (const which of round) {
        await sleep(1000);
        runs[which].push(await startupOf(which, server));
      }
    }
    const m = (which, k) => median(runs[which].map((r) => r[k]));
    const builds = Object.keys(runs).filter((w) => !w.startsWith('floor'));
    const row = (k, floor, floorKey = k) => builds.map((w) => `${w} ${fmt(m(w, k), 0)} (${fmt(m(w, k) / m(floor, floorKey))} x)`).join('   ');
    console.log(`\nstart-up, median of ${STARTS} cold starts (ms), load ${load()}: floor one, floor five, then each build (ratio to its floor)`);
    console.log(`  to the first window mapped    ${fmt(m('floor one', 'mapped'), 0)}   ${fmt(m('floor five', 'mapped'), 0)}   ${row('mapped', 'floor one')}, x floor one`);
    console.log(`  to every page loaded          ${fmt(m('floor one', 'loaded'), 0)}   ${fmt(m('floor five', 'loaded'), 0)}   ${row('loaded', 'floor five')}, x floor five`);
    // The floor runs no script of ours; beside its loaded figure for scale.
    console.log(`  to every page answering       ${fmt(m('floor one', 'loaded'), 0)}   ${fmt(m('floor five', 'loaded'), 0)}   ${row('answered', 'floor five', 'loaded')}, x floor five's loaded`);
  }
  if (!SKIP.includes('memory')) {
    const runs = Object.fromEntries(MEASURED.map((w) => [w, []]));
    for (let i = 0; i < MEMORY_RUNS; i++)
      for (const w of MEASURED) runs[w].push(await memoryOf(w, server));
    printMemory(runs);
  }
  if (!SKIP.includes('windows')) {
    const runs = Object.fromEntries(MEASURED.map((w) => [w, []]));
    for (let i = 0; i < MEMORY_RUNS; i++)
      for (const w of MEASURED) runs[w].push(await windowsOf(w, server));
    printWindows(runs);
  }
  if (!SKIP.includes('growth')) {
    const runs = Object.fromEntries(GROWN.map((w) => [w, []]));
    for (let i = 0; i < MEMORY_RUNS; i++)
      for (const w of GROWN) runs[w].push(await growthOf(w, server));
    printGrowth(runs);
  }
  console.log(`load average at end: ${load()}`);
} finally {
  await server.stop();
}
