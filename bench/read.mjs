// The read round trip of the real program under a private X server with
// openbox and a compositing manager: from the start of a read in the box page
// (capture, PNG, the request to the stand-in server answering at once, the
// flyout shown and the lines handed over) to the flyout's rows being in its
// DOM, seen by a MutationObserver on the log. The box lies over a chat-like
// picture (a window of a few lines of coloured chat text), so the capture
// is about the size a real chat gives. The default box size; median and
// spread over 60 reads. Beside it, the floor: node's own POST of the same
// body to the same stand-in, on a new TLS connection each time and on one
// kept alive.
// With TESSIVANE_BIN_BEFORE set, that build reads over the same chat and server
// first, and its figures print beside.
// Run: TESSIVANE_BIN=build/tessivane node bench/read.mjs (a test-hook build:
// it takes the origin of the stand-in server, started here on a free port)
import https from 'node:https';
import { spawn, execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { readFileSync } from 'node:fs';
import { startDesktop, startApp, standInEnv, waitFor, sleep, BIN } from '../tests/lib/desktop.mjs';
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
  let arrived = 0;
  await __QVX__.listen('qvx:bench-rows', (e) => { arrived = Math.max(arrived, e.payload.at); });
  const times = [], missed = [];
  for (let i = 0; i < ${READS} + 5; i++) {
    const t0 = clock();
    await box.read(false);
    // Every read adds rows; one that adds none within 5 s is counted, not waited for.
    const end = Date.now() + 5000;
    while (arrived < t0 && Date.now() < end) await sleep(1);
    if (arrived < t0) missed.push(i);
    else if (i >= 5) times.push(arrived - t0);  // the first reads warm the caches
    await sleep(30);
  }
  return { times, missed };
`;

const IN_FLYOUT = `
  // Rows really in the DOM: whatever listener adds them, the observer sees
  // the nodes arrive.
  const log = document.getElementById('log');
  new MutationObserver((records) => {
    const at = performance.timeOrigin + performance.now();
    const rows = records.some((r) => [...r.addedNodes].some((n) => n.nodeType === 1 && (n.classList.contains('row') || n.querySelector?.('.row'))));
    if (rows) __QVX__.emitTo('box', 'qvx:bench-rows', { at });
  }).observe(log, { childList: true, subtree: true });
  return true;
`;

// A chat under the box: a few lines of coloured names and text on a dark
// ground, as a game's chat shows it.
function chatPicture(dir) {
  const file = join(dir, 'chat.png');
  const lines = [
    ['#e0c33c', '[Guild] Aldric:', 'anyone up for the raid tonight?'],
    ['#5fbf6a', '[Party] Mirela:', 'Hallo zusammen, wir gehen gleich los'],
    ['#4f8fe0', '[Say] Jules:', 'on y va ? il reste deux places'],
    ['#e08a3c', '[Trade] Kofi:', 'WTS 20x iron ore, 5g each, pst'],
    ['#e8e0d0', '[Guild] Sanna:', 'brb two minutes, need coffee'],
    ['#a95fd0', '[Whisper] Ren:', 'did you get the quest item yet?'],
    ['#5fbf6a', '[Party] Mirela:', 'Tank bitte vorne bleiben!'],
    ['#e0c33c', '[Guild] Aldric:', 'ok meet at the north gate'],
    ['#3fb5b0', '[Say] Ines:', 'alguien sabe donde esta el herrero?'],
    ['#e8e0d0', '[Guild] Sanna:', 'back. what did I miss'],
  ];
  const args = ['-size', '700x500', 'xc:#14161c', '-font', 'DejaVu-Sans', '-pointsize', '14'];
  lines.forEach(([colour, who, text], i) => {
    args.push('-fill', colour, '-annotate', `+${100 + 20}+${150 + 18 * i}`, who, '-fill', '#e8e0d0', '-annotate', `+${100 + 140}+${150 + 18 * i}`, text);
  });
  execFileSync('convert', [...args, file]);
  return file;
}

// node's POST of `body` to the stand-in: on a new connection each time, or
// on one kept alive.
async function nodePosts(port, ca, body, token, n, keepAlive) {
  const agent = new https.Agent({ keepAlive, maxSockets: 1, ca });
  const post = () => new Promise((resolve, reject) => {
    const t0 = performance.now();
    const req = https.request({
      host: 'localhost', port, path: '/api/tessivane/read', method: 'POST', agent,
      headers: { 'content-type': 'application/json', authorization: `Bearer ${token}`, 'content-length': Buffer.byteLength(body) },
    }, (res) => { res.resume(); res.on('end', () => resolve(performance.now() - t0)); });
    req.on('error', reject);
    req.end(body);
  });
  const times = [];
  for (let i = 0; i < n + 5; i++) {
    const t = await post();
    if (i >= 5) times.push(t);
  }
  agent.destroy();
  return times;
}
const quantiles = (xs) => {
  const t = [...xs].sort((a, b) => a - b);
  const at = (q) => t[Math.min(t.length - 1, Math.floor(t.length * q))];
  return `median ${at(0.5).toFixed(1)} ms   p10 ${at(0.1).toFixed(1)} ms   p90 ${at(0.9).toFixed(1)} ms   max ${t.at(-1).toFixed(1)} ms`;
};

const server = await startServer();
const port = server.port;
// Every read finds two new lines: the server answers at once.
server.read.shape = () => ({
  ok: true,
  by_lang: { de: { lines: [{ src: 'Hallo zusammen', out: 'Hello everyone' }] }, fr: { lines: [{ src: 'on y va ?', out: 'shall we go?' }] } },
  src_lines: ['Hallo zusammen', 'on y va ?'],
});
const desk = await startDesktop({ wm: true, compositor: true });
try {
  const picture = chatPicture(desk.home);
  desk.track(spawn('display', ['-geometry', '+200+150', '-title', 'chat', picture], { env: desk.env, stdio: 'ignore' }));
  await waitFor(() => desk.tryX('xdotool', ['search', '--onlyvisible', '--name', '^chat']).trim() !== '', 10000);
  await sleep(500);
  const programs = [...(process.env.TESSIVANE_BIN_BEFORE ? [['before', process.env.TESSIVANE_BIN_BEFORE]] : []), ['program', BIN]];
  let last = null;
  for (const [who, bin] of programs) {
    const app = startApp(desk, {
      bin,
      evalIn: [{ label: 'box', script: IN_BOX }, { label: 'flyout', script: IN_FLYOUT }],
      env: standInEnv(server),
    });
    const from = server.received().length;
    const r = await app.result(300000, 'box');
    if (!r.ok) throw new Error(JSON.stringify(r) + '\n' + app.stderr);
    const { times, missed } = r.value;
    const posted = server.received().slice(from).filter((x) => x.path === '/api/tessivane/read');
    last = posted.at(-1);
    const image = last?.body?.image || '';
    console.log(`read round trip, start to rows in the flyout's DOM (default box 420 x 260 over a chat, ${times.length} reads timed, ${posted.length} requests, ${missed.length} reads without rows):`);
    console.log(`  ${who.padEnd(12)} ${quantiles(times)}`);
    console.log(`  captured PNG ${Math.round((image.length - 'data:image/png;base64,'.length) * 3 / 4 / 1024)} KB`);
    await app.stop();
  }
  if (last) {
    const body = JSON.stringify(last.body);
    const ca = readFileSync(server.caFile);
    const fresh = await nodePosts(port, ca, body, 'bench', 60, false);
    const kept = await nodePosts(port, ca, body, 'bench', 60, true);
    console.log(`floor: node's POST of the same ${Math.round(body.length / 1024)} KB body to the same stand-in:`);
    console.log(`  new TLS connection each   ${quantiles(fresh)}`);
    console.log(`  one connection kept alive ${quantiles(kept)}`);
  }
} finally {
  await desk.stop();
  await server.stop();
}
