// The shell's HTTP fetch against node's kept-alive floor, side by side in one
// run against one stand-in server: a read-sized POST (16 KB of JSON, as a
// chat-like frame's image) through the program's page fetch, and the same
// POST from node over a kept-alive TLS connection and over a new one each
// time. Medians over 200 requests, three runs.
// Run: TESSIVANE_BIN=build/tessivane node bench/fetch.mjs
import https from 'node:https';
import { readFileSync } from 'node:fs';
import { startDesktop, startApp, standInEnv } from '../tests/lib/desktop.mjs';
import { startServer } from '../tests/server/server.mjs';

const COUNT = 200;
const BODY = JSON.stringify({ image: 'data:image/png;base64,' + 'A'.repeat(16 * 1024) });

const PAGE = `
  const body = ${JSON.stringify(BODY)};
  const post = () => __QVX__.fetch(__QVX__.server + '/__test/echo', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body }).then((r) => r.text());
  for (let i = 0; i < 20; i++) await post();
  // The page clock is coarse: batches of 10, per-request median of batches.
  const per = [];
  for (let b = 0; b < ${COUNT / 10}; b++) {
    const t = performance.now();
    for (let i = 0; i < 10; i++) await post();
    per.push((performance.now() - t) / 10);
  }
  per.sort((a, b) => a - b);
  return per[per.length >> 1];
`;

const nodePost = (server, agent) => new Promise((resolve, reject) => {
  const t = process.hrtime.bigint();
  const req = https.request(`${server.origin}/__test/echo`, { method: 'POST', agent, ca: readFileSync(server.caFile), headers: { 'content-type': 'application/json' } }, (res) => {
    res.resume();
    res.on('end', () => resolve(Number(process.hrtime.bigint() - t) / 1e6));
  });
  req.on('error', reject);
  req.end(BODY);
});

async function nodeMedian(server, keepAlive) {
  const times = [];
  const agent = keepAlive ? new https.Agent({ keepAlive: true, maxSockets: 1 }) : new https.Agent({ keepAlive: false });
  for (let i = 0; i < 20; i++) await nodePost(server, agent);
  for (let i = 0; i < COUNT; i++) times.push(await nodePost(server, agent));
  agent.destroy();
  times.sort((a, b) => a - b);
  return times[times.length >> 1];
}

const rows = [];
for (let run = 0; run < 3; run++) {
  const server = await startServer();
  const desk = await startDesktop({ wm: true });
  const app = startApp(desk, { evalIn: { label: 'puck', script: PAGE }, env: standInEnv(server) });
  const r = await app.result(300000);
  await app.stop();
  await desk.stop();
  if (!r.ok) throw new Error(JSON.stringify(r));
  const kept = await nodeMedian(server, true);
  const fresh = await nodeMedian(server, false);
  await server.stop();
  const row = { program: r.value, kept, fresh };
  console.log(`run ${run + 1}: program ${row.program.toFixed(2)} ms, node kept alive ${kept.toFixed(2)} ms, node new TLS each ${fresh.toFixed(2)} ms, ratio ${(row.program / kept).toFixed(2)}x`);
  rows.push(row);
}
const median = (k) => rows.map((r) => r[k]).sort((a, b) => a - b)[1];
console.log(`median of 3: program ${median('program').toFixed(2)} ms, node kept alive ${median('kept').toFixed(2)} ms (${(median('program') / median('kept')).toFixed(2)}x), node new TLS ${median('fresh').toFixed(2)} ms`);
