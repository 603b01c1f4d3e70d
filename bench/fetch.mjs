// The shell's HTTP fetch against node's kept-alive floor, side by side in one
// run against one stand-in server: a read's POST (16 KB of JSON, as a
// chat-like frame's image, to the read endpoint, which answers a few lines)
// through the program's page fetch, and the same POST from node over a
// kept-alive TLS connection and over a new one each time. Beside it the
// same body to the echo endpoint, whose answer is as large as the request.
// Medians over 200 requests, three runs. With TESSIVANE_BIN_BEFORE set, each
// run times that build too, right before this one, against the same server.
// The stand-in runs in this process; the same kept-alive POSTs also run from
// a node process of their own, which crosses processes as the program does.
// Each run also times the page bridge's floor (bench/floor/bridge_floor.c):
// WebKit's script messages alone carrying the same body, as one message and
// in the page fetch's pieces, with a short answer back.
// Run: TESSIVANE_BIN=build/tessivane [TESSIVANE_BIN_BEFORE=../old/build/tessivane]
//      [BRIDGE_FLOOR_BIN=build/bench/bench_bridge_floor] node bench/fetch.mjs
import https from 'node:https';
import { spawn } from 'node:child_process';
import { readFileSync, existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startDesktop, startApp, standInEnv, waitFor, BIN } from '../tests/lib/desktop.mjs';
import { startServer } from '../tests/server/server.mjs';

const COUNT = 200;
const BODY = JSON.stringify({ image: 'data:image/png;base64,' + 'A'.repeat(16 * 1024), into: 'en', targets: ['en'], source: 'auto', since: [] });
const HEADERS = { 'content-type': 'application/json', authorization: 'Bearer bench' };
const CASES = [['read', '/api/tessivane/read'], ['echo', '/__test/echo']];

// Both cases in turn, one page.
const PAGE = `
  const body = ${JSON.stringify(BODY)};
  const out = {};
  for (const [name, path] of ${JSON.stringify(CASES)}) {
    const post = () => __QVX__.fetch(__QVX__.server + path, { method: 'POST', headers: ${JSON.stringify(HEADERS)}, body }).then((r) => {
      if (r.status !== 200) throw new Error('status ' + r.status);
      return r.text();
    });
    for (let i = 0; i < 20; i++) await post();
    // The page clock is coarse: batches of 10, per-request median of batches.
    const per = [];
    for (let b = 0; b < ${COUNT / 10}; b++) {
      const t = performance.now();
      for (let i = 0; i < 10; i++) await post();
      per.push((performance.now() - t) / 10);
    }
    per.sort((a, b) => a - b);
    out[name] = per[per.length >> 1];
  }
  return out;
`;

const nodePost = (server, path, agent) => new Promise((resolve, reject) => {
  const t = process.hrtime.bigint();
  const req = https.request(`${server.origin}${path}`, { method: 'POST', agent, ca: readFileSync(server.caFile), headers: HEADERS }, (res) => {
    if (res.statusCode !== 200) reject(new Error(`status ${res.statusCode}`));
    res.resume();
    res.on('end', () => resolve(Number(process.hrtime.bigint() - t) / 1e6));
  });
  req.on('error', reject);
  req.end(BODY);
});

async function nodeMedian(server, path, keepAlive) {
  const times = [];
  const agent = keepAlive ? new https.Agent({ keepAlive: true, maxSockets: 1 }) : new https.Agent({ keepAlive: false });
  for (let i = 0; i < 20; i++) await nodePost(server, path, agent);
  for (let i = 0; i < COUNT; i++) times.push(await nodePost(server, path, agent));
  agent.destroy();
  times.sort((a, b) => a - b);
  return times[times.length >> 1];
}

// The stand-in runs in this process, so node's own POSTs wake no other
// process; the program's do. The same kept-alive POSTs from a node process
// of their own show what crossing processes costs.
if (process.env.FETCH_BENCH_APART) {
  const { origin, caFile, path } = JSON.parse(process.env.FETCH_BENCH_APART);
  console.log(await nodeMedian({ origin, caFile }, path, true));
  process.exit(0);
}
async function nodeApartMedian(server, path) {
  const env = { ...process.env, FETCH_BENCH_APART: JSON.stringify({ origin: server.origin, caFile: server.caFile, path }) };
  const proc = spawn(process.execPath, [fileURLToPath(import.meta.url)], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  proc.stdout.on('data', (d) => { out += d; });
  const code = await new Promise((resolve) => proc.on('exit', resolve));
  if (code !== 0) throw new Error(`the node client apart ended with ${code}`);
  return Number(out.trim());
}

const BRIDGE_FLOOR = process.env.BRIDGE_FLOOR_BIN || join(dirname(fileURLToPath(import.meta.url)), '..', 'build', 'bench', 'bench_bridge_floor');
// The floor program's medians per round trip: {empty, one, pieces}, in ms.
async function bridgeFloor() {
  const desk = await startDesktop({ wm: true });
  const proc = spawn(BRIDGE_FLOOR, [], { env: desk.env, stdio: ['ignore', 'pipe', 'pipe'] });
  desk.track(proc);
  let out = '';
  proc.stdout.on('data', (d) => { out += d; });
  const line = await waitFor(() => out.split('\n').slice(0, -1).find((l) => l.startsWith('bridge ')), 300000);
  if (proc.exitCode === null) proc.kill('SIGTERM');
  await desk.stop();
  return JSON.parse(line.slice('bridge '.length));
}

const PROGRAMS = [...(process.env.TESSIVANE_BIN_BEFORE ? [['before', process.env.TESSIVANE_BIN_BEFORE]] : []), ['program', BIN]];
const rows = [];
for (let run = 0; run < 3; run++) {
  const server = await startServer();
  const row = {};
  for (const [name] of CASES) row[name] = {};
  for (const [who, bin] of PROGRAMS) {
    const desk = await startDesktop({ wm: true });
    const app = startApp(desk, { bin, evalIn: { label: 'puck', script: PAGE }, env: standInEnv(server) });
    const r = await app.result(300000);
    if (!r.ok) throw new Error(JSON.stringify(r));
    for (const [name] of CASES) row[name][who] = r.value[name];
    await app.stop();
    await desk.stop();
  }
  if (existsSync(BRIDGE_FLOOR)) row.bridge = await bridgeFloor();
  for (const [name, path] of CASES) {
    row[name].kept = await nodeMedian(server, path, true);
    row[name].fresh = await nodeMedian(server, path, false);
    row[name].apart = await nodeApartMedian(server, path);
  }
  await server.stop();
  for (const [name] of CASES) {
    const c = row[name];
    const before = c.before === undefined ? '' : `before ${c.before.toFixed(2)} ms, `;
    console.log(`run ${run + 1} ${name}: ${before}program ${c.program.toFixed(2)} ms, node kept alive ${c.kept.toFixed(2)} ms, node new TLS each ${c.fresh.toFixed(2)} ms, node kept alive from a process of its own ${c.apart.toFixed(2)} ms, ratio ${(c.program / c.kept).toFixed(2)}x`);
  }
  if (row.bridge) {
    const b = row.bridge;
    console.log(`run ${run + 1} bridge floor: empty ${b.empty.toFixed(2)} ms, the body as one message ${b.one.toFixed(2)} ms, in pieces ${b.pieces.toFixed(2)} ms (${(b.pieces / row.read.kept).toFixed(2)}x node kept alive)`);
  }
  rows.push(row);
}
if (rows[0].bridge) {
  const median = (k) => rows.map((r) => r.bridge[k]).sort((a, b) => a - b)[1];
  const kept = rows.map((r) => r.read.kept).sort((a, b) => a - b)[1];
  console.log(`median of 3, bridge floor: empty ${median('empty').toFixed(2)} ms, the body as one message ${median('one').toFixed(2)} ms, in pieces ${median('pieces').toFixed(2)} ms (${(median('pieces') / kept).toFixed(2)}x node kept alive; 2x node is ${(2 * kept).toFixed(2)} ms)`);
}
for (const [name] of CASES) {
  const median = (k) => rows.map((r) => r[name][k]).sort((a, b) => a - b)[1];
  const before = rows[0][name].before === undefined ? '' : `before ${median('before').toFixed(2)} ms (${(median('before') / median('kept')).toFixed(2)}x), `;
  console.log(`median of 3, ${name}: ${before}program ${median('program').toFixed(2)} ms, node kept alive ${median('kept').toFixed(2)} ms (${(median('program') / median('kept')).toFixed(2)}x), node new TLS ${median('fresh').toFixed(2)} ms, node kept alive from a process of its own ${median('apart').toFixed(2)} ms (${(median('program') / median('apart')).toFixed(2)}x)`);
}
