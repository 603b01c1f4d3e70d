// The main process's memory over many page events and page calls, under a
// private X server with openbox: RSS and anonymous memory of the program's
// own process (not its web processes) before and after N events sent to
// every window, and before and after N page calls, three runs, medians.
// With "reads": before and after N reads of the box (capture, the read's
// POST to the stand-in, the flyout's rows), N = 3000 unless given.
// With "troughs": ROUNDS rounds (5) of N page calls (10000) and then ROUNDS
// rounds of READS reads (200), each round followed by REST seconds (20) at
// rest, long enough for the script engine's collector and for WebKit to let
// the main process's shared script context go; the lowest anonymous memory of
// the last 5 s of each rest is the round's trough, so what stays after the
// collector's sawtooth is compared, not a point on it.
// BEFORE_BIN=<an older build> runs it alternately beside the current one.
// Run: TESSIVANE_BIN=build/tessivane node bench/page_memory.mjs [N] [reads|troughs]
import { readFileSync } from 'node:fs';
import { startDesktop, startApp, sleep, standInEnv } from '../tests/lib/desktop.mjs';
import { startServer } from '../tests/server/server.mjs';

const READS = process.argv.includes('reads');
const TROUGHS = process.argv.includes('troughs');
const ROUNDS = Number(process.env.ROUNDS || 5);
const REST = Number(process.env.REST || 20);
const ROUND_READS = Number(process.env.READS || 200);
const N = Number(process.argv[2]) || (READS ? 3000 : 10000);

const memory = (pid) => {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = (k) => Number((status.match(new RegExp(`^${k}:\\s+(\\d+)`, 'm')) || [])[1]);
  return { rss: kb('VmRSS'), anon: kb('RssAnon') };
};

// The page tells the bench when to measure by asking for a pause.
const SCRIPT = `
  const pause = async (name) => { await __QVX__.invoke('log_js', { level: 'info', window: 'puck', msg: 'bench-mark ' + name }); await new Promise((r) => setTimeout(r, 4000)); };
  const text = 'x'.repeat(200);
  for (let i = 0; i < 200; i++) await __QVX__.emit('qvx:bench', { i, text });
  await pause('events-before');
  for (let i = 0; i < ${N}; i++) await __QVX__.emit('qvx:bench', { i, text });
  await pause('events-after');
  for (let i = 0; i < ${N}; i++) await __QVX__.invoke('is_dragging');
  await pause('calls-after');
  return 'done';
`;

// The box shown over the desktop, ready to read; the flyout shows the rows.
const BOX_READY = `
  await __QVX__.window.show();
  await __QVX__.window.setPosition(300, 250, true);
  await new Promise((r) => setTimeout(r, 1500));
  const box = await import('./box.js');
`;

// The box reads N times over whatever lies under it.
const READ_SCRIPT = `
  const pause = async (name) => { await __QVX__.invoke('log_js', { level: 'info', window: 'box', msg: 'bench-mark ' + name }); await new Promise((r) => setTimeout(r, 4000)); };
  ${BOX_READY}  for (let i = 0; i < 100; i++) await box.read(false);
  await pause('reads-before');
  for (let i = 0; i < ${N}; i++) await box.read(false);
  await pause('reads-after');
  return 'done';
`;

// The program signed in, running `script` in its box, beside the stand-in.
async function startSignedIn(script, bin) {
  // STAND_IN_PORT: for a build older than the stand-in origin's test setting.
  const server = await startServer({ port: Number(process.env.STAND_IN_PORT) || 0 });
  const desk = await startDesktop({ wm: true });
  const app = startApp(desk, { bin, evalIn: { label: 'box', script }, env: standInEnv(server),
    storage: { 'qvx.activation.v5': { token: 'bench', storedAt: Date.now() } } });
  return { server, desk, app };
}

async function readsRun() {
  const { server, desk, app } = await startSignedIn(READ_SCRIPT);
  const readsAtStart = server.read.reads;  // the stand-in's count lives as long as this process
  const marks = {};
  const end = Date.now() + 1800000;
  while (Object.keys(marks).length < 2 && Date.now() < end && app.proc.exitCode === null) {
    for (const name of ['reads-before', 'reads-after']) {
      if (!marks[name] && app.stderr.includes(`bench-mark ${name}`)) {
        await sleep(2000);
        marks[name] = memory(app.proc.pid);
      }
    }
    await sleep(100);
  }
  const reads = server.read.reads - readsAtStart;
  await app.stop();
  await desk.stop();
  await server.stop();
  if (Object.keys(marks).length < 2) throw new Error('the page did not finish');
  return { readsMb: (marks['reads-after'].anon - marks['reads-before'].anon) / 1024, rssBeforeMb: marks['reads-before'].rss / 1024, rssAfterMb: marks['reads-after'].rss / 1024, reads };
}

// The box calls and reads in rounds; the bench samples while it rests.
const TROUGH_SCRIPT = `
  const rest = async (name) => { await __QVX__.invoke('log_js', { level: 'info', window: 'box', msg: 'bench-rest ' + name }); await new Promise((r) => setTimeout(r, ${REST * 1000})); };
  ${BOX_READY}  for (let i = 0; i < 20; i++) await box.read(false);
  await rest('start');
  for (let r = 0; r < ${ROUNDS}; r++) {
    for (let i = 0; i < ${N}; i++) await __QVX__.invoke('is_dragging');
    await rest('calls-' + r);
  }
  for (let r = 0; r < ${ROUNDS}; r++) {
    for (let i = 0; i < ${ROUND_READS}; i++) await box.read(false);
    await rest('reads-' + r);
  }
  return 'done';
`;

async function troughsRun(bin) {
  const { server, desk, app } = await startSignedIn(TROUGH_SCRIPT, bin);
  const names = ['start', ...[...Array(ROUNDS).keys()].map((r) => `calls-${r}`), ...[...Array(ROUNDS).keys()].map((r) => `reads-${r}`)];
  const troughs = {};
  const end = Date.now() + 3600000;
  try {
    for (const name of names) {
      while (!app.stderr.includes(`bench-rest ${name}`)) {
        if (Date.now() > end || app.proc.exitCode !== null) throw new Error(`the page did not reach ${name}`);
        await sleep(100);
      }
      const restEnd = Date.now() + REST * 1000 - 300;
      let low = Infinity;
      while (Date.now() < restEnd) {
        if (restEnd - Date.now() < 5000) low = Math.min(low, memory(app.proc.pid).anon);
        await sleep(250);
      }
      troughs[name] = low / 1024;
    }
  } finally {
    await app.stop();
    await desk.stop();
    await server.stop();
  }
  return troughs;
}

if (TROUGHS) {
  // BEFORE_BIN: an older build, run alternately with the current one.
  const builds = { current: undefined, ...(process.env.BEFORE_BIN ? { before: process.env.BEFORE_BIN } : {}) };
  const runs = Object.fromEntries(Object.keys(builds).map((b) => [b, []]));
  for (let run = 0; run < 3; run++) {
    for (const [build, bin] of Object.entries(builds)) {
      const t = await troughsRun(bin);
      const fmt = (k) => (t[k] - t.start).toFixed(2);
      console.log(`${build} run ${run + 1}: main process anonymous memory at each trough, MB above the one before the rounds (${t.start.toFixed(1)} MB)`);
      console.log(`  after each ${N} calls: ${[...Array(ROUNDS).keys()].map((r) => fmt(`calls-${r}`)).join(', ')}`);
      console.log(`  after each ${ROUND_READS} reads: ${[...Array(ROUNDS).keys()].map((r) => fmt(`reads-${r}`)).join(', ')}`);
      runs[build].push(t);
    }
  }
  const last = ROUNDS - 1;
  const highest = (t, kind) => Math.max(...[...Array(ROUNDS).keys()].map((r) => t[`${kind}-${r}`] - t.start));
  for (const [build, rs] of Object.entries(runs)) {
    const med = (f) => rs.map(f).sort((a, b) => a - b)[1];
    console.log(`${build}, median of 3, MB above the trough before the rounds: after ${ROUNDS} x ${N} calls ${med((t) => t[`calls-${last}`] - t.start).toFixed(2)} ` +
      `(highest trough of a round ${med((t) => highest(t, 'calls')).toFixed(2)}); after ${ROUNDS} x ${ROUND_READS} reads more ` +
      `${med((t) => t[`reads-${last}`] - t.start).toFixed(2)} (highest ${med((t) => highest(t, 'reads')).toFixed(2)})`);
  }
  process.exit(0);
}

if (READS) {
  const runs = [];
  for (let run = 0; run < 3; run++) {
    const r = await readsRun();
    console.log(`run ${run + 1}: ${N} reads ${r.readsMb.toFixed(2)} MB anon, RSS ${r.rssBeforeMb.toFixed(1)} -> ${r.rssAfterMb.toFixed(1)} MB (${r.reads} reads reached the stand-in)`);
    runs.push(r);
  }
  const m = runs.map((r) => r.readsMb).sort((a, b) => a - b)[1];
  console.log(`median of 3: main process anonymous memory grows ${m.toFixed(2)} MB over ${N} reads`);
  process.exit(0);
}

const runs = [];
for (let run = 0; run < 3; run++) {
  const desk = await startDesktop({ wm: true });
  const app = startApp(desk, { evalIn: { label: 'puck', script: SCRIPT } });
  const marks = {};
  const seen = new Set();
  const end = Date.now() + 600000;
  while (Object.keys(marks).length < 3 && Date.now() < end) {
    for (const name of ['events-before', 'events-after', 'calls-after']) {
      if (!seen.has(name) && app.stderr.includes(`bench-mark ${name}`)) {
        seen.add(name);
        await sleep(2000);  // the loop has drained what the page sent
        marks[name] = memory(app.proc.pid);
      }
    }
    await sleep(100);
  }
  await app.stop();
  await desk.stop();
  if (Object.keys(marks).length < 3) throw new Error('the page did not finish');
  const r = {
    eventsMb: (marks['events-after'].anon - marks['events-before'].anon) / 1024,
    callsMb: (marks['calls-after'].anon - marks['events-after'].anon) / 1024,
    rssBeforeMb: marks['events-before'].rss / 1024,
    rssAfterMb: marks['calls-after'].rss / 1024,
  };
  console.log(`run ${run + 1}: ${N} events ${r.eventsMb.toFixed(2)} MB anon, ${N} calls ${r.callsMb.toFixed(2)} MB anon, RSS ${r.rssBeforeMb.toFixed(1)} -> ${r.rssAfterMb.toFixed(1)} MB`);
  runs.push(r);
}
const median = (k) => runs.map((r) => r[k]).sort((a, b) => a - b)[1];
console.log(`median of 3: main process anonymous memory grows ${median('eventsMb').toFixed(2)} MB over ${N} events, ${median('callsMb').toFixed(2)} MB over ${N} page calls`);
