// Hostile pages and peers against the real program with the stand-in server:
// the sign-in overlay's account page tries to download files (an attachment,
// an <a download>, a blob, an answer no view can show) and nothing is written
// anywhere under HOME; a local page's 70,000-level message is answered with
// an error and the program goes on; a read whose answer trickles ends in the
// box with the stall's sentence at the deadline and the next read works; 40
// slow peers on the single-instance socket, coming back whenever they are
// dropped, cost no threads and no memory and do not hold back a real second
// launch; and in a session without a bus none is started for the program.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, lstatSync, mkdirSync, writeFileSync, utimesSync } from 'node:fs';
import { join, relative } from 'node:path';
import { spawnSync } from 'node:child_process';
import net from 'node:net';
import { startDesktop, startApp, waitFor, windows, BIN, standInEnv } from '../lib/desktop.mjs';
import { shoot } from '../lib/pictures.mjs';
import { startServer, ROUTES } from '../server/server.mjs';

const ID = process.env.TESSIVANE_IDENTIFIER || 'example.morvelt.tessivane';
const MARK = 'QVX-HOSTILE-BYTES';
const DEADLINE = 8;  // the test build's overall fetch deadline, seconds

// The account page turned hostile: every way a page starts a download, one
// after another, each step reported to the stand-in.
const HOSTILE_PAGE = `<!doctype html><html><head><meta charset="utf-8"></head><body>
<a id="dl" download="evil.sh" href="/__test/dl/evil.sh">x</a>
<script>
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// A refused navigation stops the frame's loads, a step's report among them
// when the refusal comes late (a loaded machine): the report is sent again.
const step = async (n) => {
  for (let i = 0; ; i++) {
    try { return await fetch('/__test/hostile-step?n=' + n, { method: 'POST' }); }
    catch (e) { if (i >= 20) throw e; await sleep(500); }
  }
};
(async () => {
  document.getElementById('dl').click(); await step('a-download'); await sleep(1500);
  const b = document.createElement('a');
  b.download = 'x.desktop'; b.href = URL.createObjectURL(new Blob(['${MARK} blob'])); b.click();
  await step('blob'); await sleep(1500);
  const f = document.createElement('iframe'); f.src = '/__test/dl/bashrc'; document.body.appendChild(f);
  await step('iframe'); await sleep(1500);
  // The page itself navigating: each step is reported first, since a
  // navigation that went through would end this script.
  await step('unshowable'); location.href = '/__test/dl/run.sh'; await sleep(2000);
  await step('attachment'); location.href = '/__test/dl/bashrc'; await sleep(2000);
  await step('done');
})();
</script></body></html>`;

const IN_MAIN = `
  await __QVX__.invoke('open_vantil_gate', { register: false, rt: null, lang: null });
  return 'opened';`;

const IN_PUCK = `
  const h = window.webkit.messageHandlers.qvx;
  const deep = (n) => '['.repeat(n) + ']'.repeat(n);
  const out = {};
  out.invoke = JSON.parse(await h.postMessage('{"kind":"invoke","name":"log_js","args":{"x":' + deep(70000) + '}}'));
  out.emit = JSON.parse(await h.postMessage('{"kind":"emit","event":"qvx:x","payload":' + deep(70000) + '}'));
  out.shell = JSON.parse(await h.postMessage('{"kind":"shell","op":"app:version","args":{"x":' + deep(70000) + '}}'));
  out.after = await __QVX__.invoke('log_js', { level: 'info', window: 'puck', msg: 'after the deep message' });
  out.version = await __QVX__.app.version();
  // A read whose answer trickles at 10 bytes a second.
  const O = __QVX__.server;
  const t0 = Date.now();
  try {
    const r = await __QVX__.fetch(O + '/__test/trickle', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' });
    out.trickle = 'answered ' + r.status + ' ' + (await r.text()).length;
  } catch (e) { out.trickle = e.name + ': ' + e.message; }
  out.trickleSecs = (Date.now() - t0) / 1000;
  out.afterTrickle = (await (await __QVX__.fetch(O + '/api/tessivane/status')).json()).status;
  return out;`;

// The box's Read against a read answer that trickles, then against one that
// comes: the sentence, and Read enabled again, each time.
const IN_BOX = `
  const title = () => $('#title').textContent;
  await api.window.show();
  await api.window.setPosition(300, 250, true);
  await until(() => $('#read') && !$('#read').disabled, 'Read enabled', 60000);
  // Read is pressed until a read starts (the box may still be busy waking).
  const press = async () => {
    for (let i = 0; i < 20; i++) {
      $('#read').click();
      if (await within(() => title() === 'reading…', 1000)) return Date.now();
    }
    throw new Error('no read started: ' + title());
  };
  const t0 = await press();
  await until(() => !$('#read').disabled && title() !== 'reading…', 'the trickled read ended', 90000);
  const stalled = { note: title(), secs: (Date.now() - t0) / 1000 };
  await log('box-stalled');
  await sleep(4000);  // the test takes its picture
  await api.fetch(api.server + '/__test/reads-answer', { method: 'POST' });
  await press();
  await until(() => !$('#read').disabled && title() !== 'reading…' && title() !== stalled.note, 'the next read ended', 60000);
  return { stalled, next: title(), readEnabled: !$('#read').disabled };`;

let desk, server, app;
const steps = [];
let readsTrickle = true;  // the read endpoint trickles until the box's page says otherwise

// Bus daemons started for our program: an autolaunched bus inherits the
// program's environment, so a mark of this run's own tells them from the
// buses of other programs on the machine.
const BUS_MARK = `QVX_BUS_PROBE=${process.pid}-${Date.now()}`;
const BUS_PROGRAMS = /^(dbus-launch|dbus-daemon|at-spi-bus-laun|at-spi2-registr)/;
function busProcesses() {
  const found = [];
  for (const pid of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const comm = readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
      if (!BUS_PROGRAMS.test(comm)) continue;
      if (readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0').includes(BUS_MARK)) found.push(`${pid} ${comm}`);
    } catch { /* gone */ }
  }
  return found;
}
const busSeen = new Set();
let busWatch;

// Every file under a folder, WebKit's own data folders left out.
function filesUnder(root, skipDirs) {
  const out = [];
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const p = join(dir, name);
      const st = lstatSync(p);
      if (st.isDirectory()) { if (!skipDirs.some((s) => p === s)) walk(p); } else out.push(p);
    }
  };
  walk(root);
  return out;
}

before(async () => {
  server = await startServer();
  server.route('GET', '/', (req, res) => { res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' }); res.end(HOSTILE_PAGE); });
  server.route('POST', '/__test/hostile-step', (req, res) => {
    steps.push(new URL(req.url, 'https://x').searchParams.get('n'));
    res.writeHead(200, { 'content-type': 'application/json' }); res.end('{"ok":true}');
  });
  const file = (name, headers) => server.route('GET', `/__test/dl/${name}`, (req, res) => { res.writeHead(200, headers); res.end(`${MARK} ${name}\n`); });
  file('evil.sh', { 'content-type': 'text/plain' });
  file('bashrc', { 'content-type': 'text/plain', 'content-disposition': 'attachment; filename=".bashrc"' });
  file('run.sh', { 'content-type': 'application/x-sh' });
  const trickle = (req, res) => {
    res.writeHead(200, { 'content-type': 'application/json' });
    const tick = setInterval(() => { if (res.destroyed || !res.write(' ')) clearInterval(tick); }, 100);
    res.on('close', () => clearInterval(tick));
  };
  server.route('POST', '/__test/trickle', trickle);
  const read = ROUTES.get('POST /api/tessivane/read');
  server.route('POST', '/api/tessivane/read', (req, res, body, api) => (readsTrickle ? trickle(req, res) : read(req, res, body, api)));
  server.route('POST', '/__test/reads-answer', (req, res) => {
    readsTrickle = false;
    res.writeHead(200, { 'content-type': 'application/json' }); res.end('{"ok":true}');
  });
  desk = await startDesktop({ wm: true });
  // Planted where a download would land: they must stay as they are.
  mkdirSync(join(desk.home, 'Downloads'));
  for (const p of [join(desk.home, 'Downloads', 'evil.sh'), join(desk.home, 'evil.sh'), join(desk.home, 'bashrc')]) {
    writeFileSync(p, 'planted\n');
    utimesSync(p, 1000000000, 1000000000);
  }
  // No bus address, and the accessibility bridge left to the program.
  app = startApp(desk, { evalIn: [{ label: 'main', script: IN_MAIN }, { label: 'puck', script: IN_PUCK }, { label: 'box', script: IN_BOX }],
    storage: { 'qvx.activation.v5': { token: 'hostile-token', storedAt: Date.now() } },
    env: { ...standInEnv(server), NO_AT_BRIDGE: undefined, DBUS_SESSION_BUS_ADDRESS: undefined, [BUS_MARK.split('=')[0]]: BUS_MARK.split('=')[1], QVX_TEST_FETCH_DEADLINE_SECS: String(DEADLINE) } });
  busWatch = setInterval(() => { for (const p of busProcesses()) busSeen.add(p); }, 250);
});

after(async () => {
  clearInterval(busWatch);
  await app?.stop();
  await desk?.stop();
  await server?.stop();
});

test('an answer trickling at 10 bytes a second ends at the deadline with the stall\'s sentence, and the next fetch works', async () => {
  const r = await app.result(90000, 'puck');
  assert.equal(r.ok, true, JSON.stringify(r));
  // The head came; the body's reader fails with the same sentence a stall ends in.
  assert.match(r.value.trickle, /^TypeError: (TypeError: )?the server did not answer in time$/);
  console.log(`trickling answer ended after ${r.value.trickleSecs} s (deadline ${DEADLINE} s)`);
  assert.ok(r.value.trickleSecs >= DEADLINE - 0.5 && r.value.trickleSecs < DEADLINE + 10, String(r.value.trickleSecs));
  assert.equal(r.value.afterTrickle, 'up');
});

test('a read whose answer trickles ends in the box with the stall\'s sentence at the deadline, Read works again and the next read comes', async () => {
  await waitFor(() => app.stderr.includes('box-stalled'), 120000, 100);
  const box = windows(desk, { visibleOnly: true }).find((w) => w.title === 'Tessivane\u2122 \u2014 box');
  assert.ok(box, 'the box is shown');
  shoot(desk, box.id, 'hostile-box-read-stalled');
  const r = await app.result(120000, 'box');
  assert.equal(r.ok, true, JSON.stringify(r));
  console.log(`the box's trickled read ended after ${r.value.stalled.secs} s (deadline ${DEADLINE} s): "${r.value.stalled.note}"; next read: "${r.value.next}"`);
  assert.equal(r.value.stalled.note, 'the server did not answer in time');
  assert.ok(r.value.stalled.secs >= DEADLINE - 0.5 && r.value.stalled.secs < DEADLINE + 10, String(r.value.stalled.secs));
  assert.match(r.value.next, /^\d+ languages? → en · /);
  assert.equal(r.value.readEnabled, true);
});

test('a local page\'s 70,000-level message is answered with an error and the program goes on', async () => {
  const r = await app.result(60000, 'puck');
  assert.equal(r.ok, true, JSON.stringify(r) + app.stderr.slice(-2000));
  for (const k of ['invoke', 'emit', 'shell']) assert.deepEqual(r.value[k], { ok: false, error: 'malformed call' }, k);
  assert.equal(r.value.after, null);
  assert.equal(r.value.version, '5.1.3');
  assert.equal(app.proc.exitCode, null);
});

test('the sign-in overlay\'s page cannot download anything: no file appears under HOME, the planted ones stay', async () => {
  await waitFor(() => steps.includes('attachment'), 60000, 200).catch(() => {
    throw new Error(`the hostile page did not finish: ${steps}\n${app.stderr.slice(-3000)}`);
  });
  await waitFor(() => steps.includes('done'), 8000, 200).catch(() => {});
  await new Promise((r) => setTimeout(r, 1500));
  const webkitOwn = ['webview', 'remote-webview'].map((d) => join(desk.home, 'state', ID, d));
  const files = filesUnder(desk.home, webkitOwn).map((p) => relative(desk.home, p));
  const written = files.filter((p) => /evil|desktop|bashrc|run\.sh|\.part|attach/i.test(p) && !['Downloads/evil.sh', 'evil.sh', 'bashrc'].includes(p));
  assert.deepEqual(written, [], files.join('\n'));
  for (const p of files) {
    if (/^eval-|^storage-seed-/.test(p)) continue;
    let text = '';
    try { text = readFileSync(join(desk.home, p), 'latin1'); } catch { continue; }
    assert.ok(!text.includes(MARK) || /qvx-webview\.log$/.test(p), `${p} holds downloaded bytes`);
  }
  for (const p of ['Downloads/evil.sh', 'evil.sh', 'bashrc']) {
    const full = join(desk.home, p);
    assert.equal(readFileSync(full, 'utf8'), 'planted\n', p);
    assert.equal(lstatSync(full).mtimeMs, 1000000000 * 1000, p);
  }
  assert.match(app.stderr, /download refused/);
  assert.equal(app.proc.exitCode, null);
});

const proc = (pid) => {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (k) => Number((status.match(new RegExp(`^${k}:\\s+(\\d+)`, 'm')) || [])[1]);
  return { threads: field('Threads'), rssKb: field('VmRSS') };
};

test('40 slow peers on the instance socket: threads and memory stay flat, a real second launch is handed over', async () => {
  const sock = join(desk.home, 'run', ID, 'instance.sock');
  await waitFor(() => { try { return lstatSync(sock).isSocket(); } catch { return false; } }, 20000);
  const pid = app.proc.pid;
  const spawnMs = [];
  const launch = async (code) => {
    const t0 = Date.now();
    const r = spawnSync(BIN, [`tessivane://signin?handoff=${code}`], { env: desk.env, timeout: 10000 });
    assert.equal(r.status, 0);
    spawnMs.push(Date.now() - t0);
    await waitFor(() => app.stdout.includes(`[qvx-test-link] tessivane://signin?handoff=${code}\n`), 10000, 10);
    return Date.now() - t0;
  };
  // The same launch without a flood first: it shows the overlays, which
  // starts threads of their own.
  const quietMs = await launch('quiet');
  await new Promise((r) => setTimeout(r, 3000));
  // The threads at rest: the least over a second, as the flood's are counted below.
  const rest = [];
  for (let i = 0; i < 10; i++) { rest.push(proc(pid)); await new Promise((r) => setTimeout(r, 100)); }
  const before = { threads: Math.min(...rest.map((p) => p.threads)), rssKb: Math.min(...rest.map((p) => p.rssKb)) };
  // Each claims a 16 MiB message and sends one byte a second.
  const peers = [];
  const head = Buffer.from([0x51, 0x56, 0x58, 0x31, 0x01, 0x00, 0x00, 0x00]);
  // A dropped peer comes back at once, so the flood lasts the whole time.
  let flooding = true, connects = 0;
  const peer = () => {
    const c = net.connect(sock);
    connects += 1;
    c.on('error', () => {});
    c.on('connect', () => c.write(head));
    c.timer = setInterval(() => { if (!c.destroyed) c.write('x'); }, 1000);
    c.on('close', () => { clearInterval(c.timer); if (flooding) setTimeout(peer, 50); });
    peers.push(c);
  };
  for (let i = 0; i < 40; i++) peer();
  // Threads that last: the least over each second. The process's other
  // threads (WebKit's, GLib's, a command's task) come and go for a few
  // milliseconds at a time; a peer's thread would live as long as its peer.
  const samples = [];
  let peak = before;
  const watch = setInterval(() => {
    const now = proc(pid);
    samples.push(now.threads);
    peak = { threads: Math.max(peak.threads, now.threads), rssKb: Math.max(peak.rssKb, now.rssKb) };
  }, 100);
  await new Promise((r) => setTimeout(r, 4000));
  const handedMs = await launch('during-flood');
  await new Promise((r) => setTimeout(r, 8000));
  clearInterval(watch);
  flooding = false;
  for (const c of peers) { clearInterval(c.timer); c.destroy(); }
  let lasting = 0;
  for (let i = 0; i + 10 <= samples.length; i++) lasting = Math.max(lasting, Math.min(...samples.slice(i, i + 10)));
  console.log(`instance flood: ${connects} connections, threads ${before.threads} -> lasting ${lasting} (peak ${peak.threads}), RSS ${before.rssKb} -> peak ${peak.rssKb} kB, second launch handed over in ${handedMs} ms (${quietMs} ms without the flood; the launching process itself ran ${spawnMs.join(' and ')} ms)`);
  assert.ok(connects > 80, `the peers came back: ${connects} connections`);
  assert.ok(lasting <= before.threads + 2, `threads ${before.threads} -> ${lasting} for a second or more`);
  assert.ok(peak.rssKb - before.rssKb < 40 * 1024, `RSS ${before.rssKb} -> ${peak.rssKb} kB`);
  // A generous bound that shows the flood does not queue the launch behind it.
  assert.ok(handedMs < quietMs + 3000, `handed over after ${handedMs} ms, ${quietMs} ms without the flood`);
  assert.equal(app.proc.exitCode, null);
});

test('a session without a bus is not given one: no bus process appears or outlives the program', async () => {
  assert.ok(steps.includes('attachment'), 'the overlay and its web context ran');
  await app.stop();
  await new Promise((r) => setTimeout(r, 500));
  for (const p of busProcesses()) busSeen.add(p);
  assert.deepEqual([...busSeen], []);
  assert.throws(() => lstatSync(join(desk.home, '.dbus')), /ENOENT/);
});
