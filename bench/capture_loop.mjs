// How long a box capture holds the program's event loop, in the real
// program under a private X server (2560 x 1440) with openbox and a
// compositing manager, over a chat-like picture. The program's loop probe
// (a test-hook build's QVX_TEST_LOOP_PROBE) ticks every millisecond on the
// loop and reports every 200 ms the most processor time the loop's thread
// spent between two ticks (what one piece of work held it for, whatever the
// machine's load) and the longest gap between ticks (which also holds the
// waits for a processor on a busy machine); the box page
// runs captures back to back for two seconds per case, forced (copy,
// signature, PNG and data URL) and unchanged (copy and signature), for the
// default box and for 1280 x 400 and 1920 x 1080 reading rectangles, beside
// the same figures while nothing runs (six seconds). Medians and maxima of
// the 200 ms reports of each case, and how many reports a second held the
// loop busy for more than 2 ms; the capture's own round trip beside them.
// Last, meme snips of the whole screen, one at a time: each opens the
// overlay, which takes and shows the picture, and is ended; its figure is
// the most the loop was held in the reports from its start to 200 ms after
// its overlay was ended, medians and maxima over the snips.
// First in each run, on the same desktop, the floor (bench/floor/floor.c,
// five views, the first shown) carries the same probe for six seconds: what
// holds a GTK and WebKit loop that runs nothing of ours, on this machine now.
// Three runs (RUNS); BEFORE_BIN=<an older build> runs beside the current one,
// the two in turn, the one that goes first changing from run to run;
// medians of the runs' figures.
// Run: TESSIVANE_BIN=build/tessivane [BEFORE_BIN=...] [FLOOR_BIN=build/bench/bench_floor] node bench/capture_loop.mjs
import { spawn, execFileSync } from 'node:child_process';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startDesktop, startApp, waitFor, sleep } from '../tests/lib/desktop.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const FLOOR = process.env.FLOOR_BIN || join(here, '..', 'build', 'bench', 'bench_floor');
const RUNS = Number(process.env.RUNS || 3);
const IDLE_MS = 6000;

const SNIPS = 8;
const SIZES = [['default box', 420, 260], ['1280x400', 1310, 455], ['1920x1080', 1950, 1135]];

const IN_BOX = (GAME) => `
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const box = __QVX__.windows.get('box');
  const log = (msg) => __QVX__.invoke('log_js', { level: 'info', window: 'box', msg });
  await box.show();
  await sleep(1500);
  const phases = [];
  const mark = async (name, run) => {
    const start = Date.now();
    const times = await run();
    phases.push({ name, start, end: Date.now(), times });
  };
  await mark('idle', async () => { await sleep(${IDLE_MS}); return []; });
  for (const [name, w, h] of ${JSON.stringify(SIZES)}) {
    await box.setPosition(20, 20, true);
    await box.setSize(w, h, true);
    await sleep(800);
    for (const force of [true, false]) {
      await __QVX__.invoke('capture_box', { force: true });
      await sleep(300);
      await mark(name + (force ? ' changed' : ' unchanged'), async () => {
        const times = [];
        const until = Date.now() + 2000;
        while (Date.now() < until) {
          const t0 = performance.now();
          const r = await __QVX__.invoke('capture_box', { force });
          times.push(performance.now() - t0);
          if (r.changed !== force) times.push(NaN);
        }
        return times;
      });
      await sleep(300);
    }
  }
  // Snips, one at a time: of the whole screen (free mode), then of a small
  // game window (attached), whose overlay costs little to draw.
  for (const [name, game] of [['snip, whole screen', 0], ['snip, 640x360 window', ${GAME}]]) {
    if (game) await __QVX__.invoke('attach_window', { hwnd: game });
    const spans = [], snips = [];
    const start = Date.now();
    for (let i = 0; i < ${SNIPS}; i++) {
      const t0 = performance.now(), at = Date.now();
      const r = await __QVX__.invoke('start_meme_snip');
      snips.push(performance.now() - t0);
      if (r !== null) snips.push(NaN);
      await sleep(500);
      await __QVX__.invoke('end_meme_snip');
      spans.push([at, Date.now() + 200]);
      await sleep(400);
    }
    phases.push({ name, start, end: Date.now(), times: snips, spans });
  }
  return { phases, size: await box.outerSize() };
`;

// A chat: lines of coloured names and text on a dark ground, over the screen.
function chatPicture(dir, width, height) {
  const file = join(dir, 'chat.png');
  const colours = ['#e0c33c', '#5fbf6a', '#4f8fe0', '#e08a3c', '#e8e0d0', '#a95fd0', '#3fb5b0'];
  const args = ['-size', `${width}x${height}`, 'xc:#14161c', '-font', 'DejaVu-Sans', '-pointsize', '14'];
  for (let i = 0, y = 30; y < height; i++, y += 18) {
    for (let x = 10; x < width; x += 640) {
      args.push('-fill', colours[i % colours.length], '-annotate', `+${x}+${y}`, `[Guild] Player${i}:`,
        '-fill', '#e8e0d0', '-annotate', `+${x + 130}+${y}`, `raid the tower at nine, bring potions ${i * 7919}`);
    }
  }
  execFileSync('convert', [...args, file]);
  return file;
}

const stat = (xs) => {
  const t = xs.filter((x) => !Number.isNaN(x)).sort((a, b) => a - b);
  return { median: t[Math.floor(t.length / 2)] ?? NaN, max: t.at(-1) ?? NaN, n: t.length };
};
const PROBE = /^\[qvx-loop\] (\d+) ([\d.]+) ([\d.]+)$/gm;
const reportsOf = (text) => [...text.matchAll(PROBE)].map((m) => ({ t: Number(m[1]), gap: Number(m[2]) - 1, busy: Number(m[3]) }));

// One case's figures from its reports (a snip's from the worst report of
// each of its spans).
function figures(reports, { start, end, times = [], spans = null }) {
  const within = (s, e) => reports.filter(({ t }) => t > s + 200 && t <= e);
  const perSpan = (key) => spans.map(([s, e]) => Math.max(...within(s - 200, e).map((x) => x[key])));
  const inside = within(start, end);
  const c = stat(times), b = stat(spans ? perSpan('busy') : inside.map((x) => x.busy));
  const g = stat(spans ? perSpan('gap') : inside.map((x) => x.gap));
  const over = inside.filter((x) => x.busy > 2).length / (Math.max(1, end - start - 200) / 1000);
  return { captures: c.n, capture: c.n ? c.median : NaN, busy: b.median, busyMax: b.max, gap: g.median, gapMax: g.max, over,
    wrong: times.some((x) => Number.isNaN(x)) };
}

// The floor with the probe, for as long as the program's idle phase.
async function floorFigures(desk) {
  const proc = desk.track(spawn(FLOOR, ['--five', '--loop-probe'], { env: desk.env, stdio: ['ignore', 'pipe', 'pipe'] }));
  let out = '', err = '';
  proc.stdout.on('data', (d) => { out += d; });
  proc.stderr.on('data', (d) => { err += d; });
  await waitFor(() => out.includes('floor loaded'), 60000);
  await sleep(1500);
  const start = Date.now();
  await sleep(IDLE_MS);
  const end = Date.now();
  await sleep(300);
  proc.kill('SIGTERM');
  return figures(reportsOf(err), { start, end });
}

async function programFigures(desk, bin, game) {
  const app = startApp(desk, { bin, evalIn: { label: 'box', script: IN_BOX(game) }, env: { QVX_TEST_LOOP_PROBE: '1' } });
  const r = await app.result(300000, 'box');
  if (!r.ok) throw new Error(JSON.stringify(r) + '\n' + app.stderr);
  const reports = reportsOf(app.stderr);
  await app.stop();
  return r.value.phases.map((p) => [p.name, figures(reports, p)]);
}

const f = (x) => (Number.isNaN(x) ? '       -' : x.toFixed(2).padStart(8));
const HEAD = `${'case'.padEnd(24)} captures  capture median  busy median  busy max   gap median   gap max   busy>2 ms /s   (ms)`;
const line = (name, x) => `${name.padEnd(24)} ${String(x.captures).padStart(8)}  ${f(x.capture)}       ${f(x.busy)}  ${f(x.busyMax)}    ${f(x.gap)}  ${f(x.gapMax)}   ${f(x.over)}` +
  (x.wrong ? '  (an answer was not what was asked!)' : '');

const builds = { current: undefined, ...(process.env.BEFORE_BIN ? { before: process.env.BEFORE_BIN } : {}) };
const runs = { floor: [], ...Object.fromEntries(Object.keys(builds).map((b) => [b, []])) };
console.log("loop hold per 200 ms report: busy = most processor time of the loop's thread between two 1 ms ticks, gap = longest gap between ticks less 1 ms; busy>2 ms /s = reports a second whose busy passed 2 ms");
for (let run = 0; run < RUNS; run++) {
  const desk = await startDesktop({ wm: true, compositor: true, width: 2560, height: 1440 });
  try {
    const picture = chatPicture(desk.home, 2560, 1440);
    desk.track(spawn('display', ['-geometry', '+0+0', '-title', 'chat', picture], { env: desk.env, stdio: 'ignore' }));
    await waitFor(() => desk.tryX('xdotool', ['search', '--onlyvisible', '--name', '^chat']).trim() !== '', 10000);
    const gamePicture = join(desk.home, 'game.png');
    execFileSync('convert', ['-size', '640x360', 'plasma:fractal', '-seed', '7', gamePicture]);
    desk.track(spawn('display', ['-geometry', '+300+200', '-title', 'game', gamePicture], { env: desk.env, stdio: 'ignore' }));
    let game = '';
    await waitFor(() => (game = desk.tryX('xdotool', ['search', '--onlyvisible', '--name', '^game']).trim().split('\n')[0]) !== '', 10000);
    await sleep(500);
    const load = () => execFileSync('cat', ['/proc/loadavg'], { encoding: 'utf8' }).split(' ')[0];
    const floor = await floorFigures(desk);
    runs.floor.push([['floor, nothing of ours', floor]]);
    console.log(`run ${run + 1} (load ${load()})\n${HEAD}\n${line('floor, nothing of ours', floor)}`);
    // The builds in turn, the first one first in odd runs.
    const order = Object.entries(builds);
    if (run % 2) order.reverse();
    for (const [build, bin] of order) {
      const cases = await programFigures(desk, bin, game);
      runs[build].push(cases);
      console.log(`${build} (load ${load()})`);
      for (const [name, x] of cases) console.log(line(name, x));
    }
  } finally {
    await desk.stop();
  }
}
const KEYS = ['captures', 'capture', 'busy', 'busyMax', 'gap', 'gapMax', 'over'];
console.log(`\nmedians of ${RUNS} runs\n${HEAD}`);
for (const [build, rs] of Object.entries(runs)) {
  console.log(build);
  for (const [i, [name]] of rs[0].entries()) {
    const x = {};
    for (const k of KEYS) {
      const v = rs.map((r) => r[i][1][k]).sort((a, b) => a - b);
      x[k] = v[Math.floor(v.length / 2)];
    }
    x.wrong = rs.some((r) => r[i][1].wrong);
    console.log(line(name, x));
  }
}
