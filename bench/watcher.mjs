// The watcher thread's own share of one core while nothing on the desktop
// changes, and what each of its passes asks the system for.
//
// The watcher thread ("qvx-watcher") is found by its name; its time on the
// processor comes from /proc/PID/task/TID/schedstat (in ns). Its share is
// measured over WATCH_WINDOW seconds (60) in four resting states: the puck
// alone; the box shown, unlocked, auto-read off; the box locked (its
// click-through follows the cursor; the pointer stays still); the box with auto-read on at
// 3 s. strace counts the thread's system calls per second over 5 s of each. Beside it, in the same run, the floor: bench_sleeper, a thread that
// only sleeps 60 ms a pass, over the same time.
// Run: TESSIVANE_BIN=build/tessivane node bench/watcher.mjs
// (WATCH_CASES=name,name picks cases by the start of their names.)
import { readFileSync, readdirSync } from 'node:fs';
import { execFileSync, execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startDesktop, startApp, standInEnv, sleep } from '../tests/lib/desktop.mjs';
import { startServer } from '../tests/server/server.mjs';

const WINDOW = Number(process.env.WATCH_WINDOW || 60);
const SLEEPER = process.env.SLEEPER_BIN || join(dirname(fileURLToPath(import.meta.url)), '..', 'build', 'bench', 'bench_sleeper');
const execFileAsync = promisify(execFile);
const PASS_MS = 60;
const TOKEN = 'tok-watch-bench';

const schedstat = (pid, tid) => {
  try {
    const [run, , slices] = readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8').trim().split(' ').map(Number);
    return { run, slices };
  } catch { return null; }
};
const tasks = (pid) => readdirSync(`/proc/${pid}/task`).map(Number);

// The watcher's thread, by name.
function findWatcher(pid) {
  const comm = (t) => { try { return readFileSync(`/proc/${pid}/task/${t}/comm`, 'utf8').trim(); } catch { return ''; } };
  const tid = tasks(pid).find((t) => comm(t) === 'qvx-watcher');
  return tid ? { tid } : null;
}

async function shareOf(pid, tid, secs) {
  const s0 = schedstat(pid, tid);
  const t0 = performance.now();
  await sleep(secs * 1000);
  const s1 = schedstat(pid, tid);
  const wall = (performance.now() - t0) / 1000;
  return { pct: (s1.run - s0.run) / 1e9 / wall * 100, passes: s1.slices - s0.slices, wall };
}

// System calls of the thread over `secs`, by name, per second.
function syscallsOf(tid, secs) {
  const out = execFileSync('sh', ['-c', `timeout -s INT ${secs} strace -c -p ${tid} 2>&1 >/dev/null; true`], { encoding: 'utf8' });
  const rows = [];
  for (const line of out.split('\n')) {
    const m = line.match(/^\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)\s*$/);
    if (m && m[2] !== 'total') rows.push([m[2], Number(m[1])]);
  }
  return rows.map(([name, calls]) => `${name} ${(calls / secs).toFixed(1)}`).join(', ') || 'none';
}

const load = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
const server = await startServer();
server.account.grant(TOKEN, 'ana');
// The box shown, locked or not; auto-read follows the stored preferences.
const BOX = (locked) => `await __QVX__.window.show();
  if (document.readyState !== 'complete') await new Promise((r) => addEventListener('load', r, { once: true }));
  if (document.body.classList.contains('is-locked') !== ${locked}) document.getElementById('lock').click();
  return true;`;
const SIGNED_IN = { 'qvx.activation.v5': { token: TOKEN, storedAt: 1767225600000 } };
const AUTO_READ = { ...SIGNED_IN, 'qvx.prefs.v5': { auto: true, autoSecs: 3 } };
const pick = (process.env.WATCH_CASES || '').split(',').filter(Boolean);
const cases = [
  { name: 'puck alone', storage: {} },
  { name: 'box shown', storage: SIGNED_IN, evalIn: { label: 'box', script: BOX(false) } },
  { name: 'box locked', storage: SIGNED_IN, evalIn: { label: 'box', script: BOX(true) } },
  { name: 'auto-read on', storage: AUTO_READ, evalIn: { label: 'box', script: BOX(false) } },
].filter((c) => !pick.length || pick.some((p) => c.name.startsWith(p)));
console.log(`load average at start: ${load()}; ${WINDOW} s per case`);
try {
  for (const c of cases) {
    const desk = await startDesktop({ wm: true, compositor: true });
    try {
      const app = startApp(desk, { storage: c.storage, env: standInEnv(server), evalIn: c.evalIn || null });
      if (c.evalIn) await app.result(30000);
      await sleep(8000);
      const w = findWatcher(app.proc.pid);
      if (!w) throw new Error(`${c.name}: no thread called qvx-watcher`);
      const floor = execFileAsync(SLEEPER, ['--passes', String(Math.round(WINDOW * 1000 / PASS_MS))]);
      const r = await shareOf(app.proc.pid, w.tid, WINDOW);
      const slept = Number((await floor).stdout.split(' ')[1]);
      const calls = syscallsOf(w.tid, 5);
      console.log(`${c.name}: watcher ${r.pct.toFixed(3)} % of a core over ${r.wall.toFixed(0)} s, ${(r.passes / r.wall).toFixed(1)} runs/s; floor (a thread that only sleeps 60 ms a pass) ${slept.toFixed(3)} %, ${(r.pct / slept).toFixed(2)} x; system calls per second: ${calls} (load ${load()})`);
      await app.stop();
    } finally { await desk.stop(); }
  }
} finally {
  await server.stop();
}
