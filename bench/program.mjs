// Whole-program figures under a private X server with openbox:
//   - command round trip page -> core -> page (median over 2000 calls)
//   - cold start until the puck is mapped (median over 5 starts)
//   - memory: PSS summed over the program and its web processes, all five
//     frames created and shown once
//   - idle CPU of that process tree over 10 s
// Run: TESSIVANE_BIN=build/tessivane node bench/program.mjs
import { readFileSync, readdirSync } from 'node:fs';
import { startDesktop, startApp, windows, waitFor, sleep } from '../tests/lib/desktop.mjs';

const ROUND_TRIP = `
  // The page clock is coarse (WebKit rounds performance.now()), so calls are
  // timed in batches of 50 and the median batch gives the per-call figure.
  const batches = 40, per = 50, times = [];
  for (let i = 0; i < 50; i++) await __QVX__.invoke('is_dragging');
  for (let b = 0; b < batches; b++) {
    const t = performance.now();
    for (let i = 0; i < per; i++) await __QVX__.invoke('is_dragging');
    times.push((performance.now() - t) / per);
  }
  times.sort((a, b) => a - b);
  const n = batches;
  for (const l of ['main', 'box', 'flyout', 'snip']) { await __QVX__.windows.get(l).show(); }
  await new Promise((r) => setTimeout(r, 1500));
  for (const l of ['main', 'box', 'flyout', 'snip']) { await __QVX__.windows.get(l).hide(); }
  return { median: times[n >> 1], p90: times[Math.floor(n * 0.9)] };
`;

const children = (pid) => {
  const out = [];
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === pid) out.push(Number(d), ...children(Number(d)));
    } catch { /* gone */ }
  }
  return out;
};
const pss = (pid) => {
  try {
    const m = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+) kB/m);
    return m ? Number(m[1]) : 0;
  } catch { return 0; }
};
const cpuTicks = (pid) => {
  try {
    const s = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const f = s.slice(s.lastIndexOf(')') + 2).split(' ');
    return Number(f[11]) + Number(f[12]);
  } catch { return 0; }
};
const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];

const desk = await startDesktop({ wm: true });
try {
  const starts = [];
  for (let i = 0; i < 5; i++) {
    const t = performance.now();
    const app = startApp(desk);
    await waitFor(() => windows(desk, { visibleOnly: true }).length > 0, 20000, 5);
    starts.push(performance.now() - t);
    await app.stop();
    await sleep(300);
  }

  const app = startApp(desk, { evalIn: { label: 'puck', script: ROUND_TRIP } });
  const r = await app.result(60000).catch((e) => { console.error(app.stdout, app.stderr); throw e; });
  await sleep(2000);
  const tree = [app.proc.pid, ...children(app.proc.pid)];
  const pssKb = tree.reduce((a, p) => a + pss(p), 0);
  const t0 = tree.reduce((a, p) => a + cpuTicks(p), 0);
  await sleep(10000);
  const t1 = tree.reduce((a, p) => a + cpuTicks(p), 0);
  const idlePct = ((t1 - t0) / 100) / 10 * 100;  // 100 ticks per second
  await app.stop();

  console.log(`round trip: median ${r.value.median.toFixed(3)} ms per call over 2000 calls, p90 batch ${r.value.p90.toFixed(3)} ms (goal <= 0.5 ms)`);
  console.log(`cold start to puck mapped: median ${median(starts).toFixed(0)} ms of ${starts.map((s) => s.toFixed(0)).join(', ')} (goal <= 1000 ms)`);
  console.log(`memory: ${(pssKb / 1024).toFixed(0)} MB PSS over ${tree.length} processes (goal <= 250 MB)`);
  console.log(`idle CPU over 10 s: ${idlePct.toFixed(2)} % of a core (goal <= 1 %)`);
} finally {
  await desk.stop();
}
