// The read round trip of the real program under a private X server with
// openbox and a compositing manager: from the start of a read in the box page
// (capture, PNG, the request to the stand-in server answering at once, the
// flyout shown and the lines handed over) to the flyout's rows being in its
// DOM. The default box size; median and spread over 60 reads.
// Run: TESSIVANE_BIN=build/tessivane node bench/read.mjs (a test-hook build:
// it takes the origin of the stand-in server, started here on a free port)
import { startDesktop, startApp, standInEnv } from '../tests/lib/desktop.mjs';
import { startServer } from '../tests/server/server.mjs';

const READS = 60;

// Both pages tell time on the same epoch: timeOrigin + now.
const IN_BOX = `
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const clock = () => performance.timeOrigin + performance.now();
  localStorage.setItem('qvx.activation.v5', JSON.stringify({ token: 'bench', storedAt: Date.now() }));
  await __QVX__.window.show();
  await __QVX__.window.setPosition(300, 250, true);
  await sleep(1500);
  const box = await import('./box.js');
  let arrived = null;
  await __QVX__.listen('qvx:bench-rows', (e) => { arrived = e.payload.at; });
  const times = [];
  for (let i = 0; i < ${READS} + 5; i++) {
    arrived = null;
    const t0 = clock();
    await box.read(false);
    while (arrived === null) await sleep(1);
    if (i >= 5) times.push(arrived - t0);  // the first reads warm the caches
    await sleep(30);
  }
  return times;
`;

const IN_FLYOUT = `
  // Registered after the page's own listener, so it runs once the rows are in.
  await __QVX__.listen('qvx:translations', () => {
    const at = performance.timeOrigin + performance.now();
    if (document.querySelectorAll('#log .row').length > 0) __QVX__.emitTo('box', 'qvx:bench-rows', { at });
  });
  await new Promise(() => {});
`;

const server = await startServer();
// Every read finds two new lines: the server answers at once.
server.read.shape = () => ({
  ok: true,
  by_lang: { de: { lines: [{ src: 'Hallo zusammen', out: 'Hello everyone' }] }, fr: { lines: [{ src: 'on y va ?', out: 'shall we go?' }] } },
  src_lines: ['Hallo zusammen', 'on y va ?'],
});
const desk = await startDesktop({ wm: true, compositor: true });
try {
  const app = startApp(desk, {
    evalIn: [{ label: 'box', script: IN_BOX }, { label: 'flyout', script: IN_FLYOUT }],
    env: standInEnv(server),
  });
  const r = await app.result(300000, 'box');
  if (!r.ok) throw new Error(JSON.stringify(r) + '\n' + app.stderr);
  const times = [...r.value].sort((a, b) => a - b);
  const at = (q) => times[Math.min(times.length - 1, Math.floor(times.length * q))];
  const reads = server.received().filter((x) => x.path === '/api/tessivane/read').length;
  console.log(`read round trip, start to rows in the flyout (default box 420 x 260, ${times.length} reads, ${reads} requests):`);
  console.log(`  median ${at(0.5).toFixed(1)} ms   p10 ${at(0.1).toFixed(1)} ms   p90 ${at(0.9).toFixed(1)} ms   max ${times.at(-1).toFixed(1)} ms`);
  await app.stop();
} finally {
  await desk.stop();
  await server.stop();
}
