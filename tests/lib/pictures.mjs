// What a window shows, for the picture tests: its own pixels read back with
// `import -window`, compared with a tolerance, and a step driver that runs
// named steps in the program's pages one at a time, so the test can take a
// picture between them.
import { execFileSync } from 'node:child_process';
import { appendFileSync, mkdirSync, writeFileSync } from 'node:fs';
import { basename, join, resolve } from 'node:path';
import { decodePng } from './png.mjs';
import { sleep, waitFor } from './desktop.mjs';

export const ARTIFACTS = resolve(process.env.TESSIVANE_ARTIFACTS || join(process.cwd(), 'artifacts'));

// The window's own pixels (with a compositor these are the window's own
// picture, whatever lies over it), kept as ARTIFACTS/<name>.png.
export function shoot(desk, id, name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  const file = join(ARTIFACTS, `${name}.png`);
  // `import` of a window that is gone waits for a click on another one.
  if (!desk.tryX('xwininfo', ['-id', String(id)])) throw new Error(`window ${id} is gone: no picture ${name}`);
  // Never waits for good: a blocked X server fails the test instead. The
  // picture is judged from what import wrote out, not read back from the
  // file, which another run sharing this folder may be writing too.
  const png = execFileSync('import', ['-window', String(id), '-depth', '8', 'png24:-'],
    { env: desk.env, timeout: 20000, maxBuffer: 1 << 28 });
  writeFileSync(file, png);
  return { file, ...decodePng(png) };
}

// ARTIFACTS/<name>.txt: one line for every picture a test kept, saying what
// it shows and how it compared, so a person knows which file to open.
export function pictureList(name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  const file = join(ARTIFACTS, `${name}.txt`);
  writeFileSync(file, '');
  return (picture, line) => appendFileSync(file, `${basename(picture.file)}: ${line}\n`);
}

const inside = (x, y, rects) => rects.some((r) => x >= r.x && y >= r.y && x < r.x + r.w && y < r.y + r.h);

// Pixels whose colour differs by more than `tolerance` in any channel,
// outside the masked rectangles (animated glyphs). Antialiased text may move
// by a shade, so the tolerance is per channel and a few odd pixels (a text
// caret) are allowed by the callers.
export function difference(a, b, { mask = [], tolerance = 24 } = {}) {
  if (a.width !== b.width || a.height !== b.height)
    return { bad: Infinity, size: `${a.width}x${a.height} against ${b.width}x${b.height}` };
  let bad = 0, first = null;
  for (let y = 0; y < a.height; y++) {
    for (let x = 0; x < a.width; x++) {
      if (inside(x, y, mask)) continue;
      const i = (y * a.width + x) * 4;
      let d = 0;
      for (let k = 0; k < 3; k++) d = Math.max(d, Math.abs(a.rgba[i + k] - b.rgba[i + k]));
      if (d > tolerance) { bad++; first ??= { x, y, got: [...a.rgba.subarray(i, i + 3)], want: [...b.rgba.subarray(i, i + 3)] }; }
    }
  }
  return { bad, first };
}

// A band along every edge of a window: where rune glyphs twinkle.
export const edgeBand = (w, h, from, to) => [
  { x: 0, y: from, w, h: to - from }, { x: 0, y: h - to, w, h: to - from },
  { x: from, y: 0, w: to - from, h }, { x: w - to, y: 0, w: to - from, h },
];

// Waits until the window's picture holds still (two pictures in a row agree
// outside the mask, and a third a second later still does), then keeps that
// one. Late answers (a list the core sends, a font that arrives) re-render a
// page after the step that asked; on a loaded machine the web process may
// not paint for a while, so two quick pictures of an old frame agree too.
export async function settledShot(desk, id, name, { mask = [], tries = 12, gap = 350, settle = 1500, confirm = 1000 } = {}) {
  // A window just shown may not have its first frame yet: all black.
  const blank = (p) => !p.rgba.some((v, i) => i % 4 !== 3 && v > 16);
  const still = (a, b) => !blank(a) && difference(a, b, { mask, tolerance: 8 }).bad <= 4;
  // The overlay scroll indicators flash for about a second after a window is
  // shown or a box scrolls: steady for two shots, yet not what stays.
  await sleep(settle);
  let last = shoot(desk, id, name);
  for (let i = 0; i < tries; i++) {
    await sleep(gap);
    const now = shoot(desk, id, name);
    if (still(now, last)) {
      await sleep(confirm);
      const later = shoot(desk, id, name);
      if (still(later, now)) return later;
      last = later;
    } else last = now;
  }
  return last;
}

// The page side of the step driver: the text of a page script whose named
// steps (an object literal's text, `steps`) run when the test asks for them
// through the stand-in server. Every page asks for its next step by its own
// `host` name; a step's answer (or error) goes back the same way.
export function pageDriver(host, steps) {
  return `
  // The overlay scroll indicators come and go with time, not with the page's
  // state: hidden here so that two pictures of one state agree.
  try { const quiet = new CSSStyleSheet(); quiet.replaceSync('::-webkit-scrollbar { width: 0; height: 0 }');
        document.adoptedStyleSheets = [...document.adoptedStyleSheets, quiet]; } catch (e) { console.warn('scrollbars stay: ' + e); }
  // Two frames painted; a hidden window paints none, so not longer than a moment.
  const frames = () => Promise.race([new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))), sleep(150)]);
  const STEPS = ${steps};
  const base = api.server + '/__test/step';
  // A step stays offered until its answer arrives; one offered again (its
  // answer was lost on the way) is answered again, not run twice.
  let lastId = 0, lastOut = null;
  for (;;) {
    let cmd = {};
    try { cmd = await (await api.fetch(base + '/next?host=${host}')).json(); } catch (e) { await sleep(200); continue; }
    if (!cmd.name) continue;
    if (cmd.id !== lastId) {
      try { lastOut = { ok: true, value: await STEPS[cmd.name](cmd.arg) ?? null }; }
      // The webview's stack of an injected script carries no message and
      // often no more than "@": the message goes first.
      catch (e) { lastOut = { ok: false, error: String(e) + (e && e.stack ? '\\n' + e.stack : '') }; }
      lastId = cmd.id;
    }
    try { await api.fetch(base + '/done?host=${host}', { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ id: cmd.id, ...lastOut }) }); }
    catch (e) { /* offered again */ }
  }`;
}

// The test side: routes on the stand-in server that hand each page its next
// step (held open briefly while none is queued, under the shell's stall
// limit) and take the answers back.
export function stepDriver(server) {
  const queues = new Map();  // host -> [{id, name, arg}]
  const waiting = new Map(); // host -> res of a held /next
  const pending = new Map(); // id -> {resolve, reject, what}
  let nextId = 1;
  const send = (res, body) => { res.writeHead(200, { 'content-type': 'application/json' }); res.end(JSON.stringify(body)); };
  const hostOf = (req) => new URL(req.url, 'https://x').searchParams.get('host');
  const flush = (host) => {
    const res = waiting.get(host), q = queues.get(host) || [];
    if (res && q.length) { waiting.delete(host); clearTimeout(res.timer); send(res, q[0]); }
  };
  server.route('GET', '/__test/step/next', (req, res) => {
    const host = hostOf(req);
    const old = waiting.get(host);
    if (old) { clearTimeout(old.timer); send(old, {}); }
    res.timer = setTimeout(() => { if (waiting.get(host) === res) { waiting.delete(host); send(res, {}); } }, 1500);
    waiting.set(host, res);
    flush(host);
  });
  server.route('POST', '/__test/step/done', (req, res, body) => {
    send(res, { ok: true });
    const q = queues.get(hostOf(req)) || [];
    if (q.length && q[0].id === (body && body.id)) q.shift();
    const p = pending.get(body && body.id);
    if (!p) return;
    pending.delete(body.id);
    if (body.ok) p.resolve(body.value);
    else p.reject(new Error(`${p.what}: ${body.error}`));
  });
  return {
    run(host, name, arg = null, ms = 60000) {
      const id = nextId++;
      const done = new Promise((resolve, reject) => {
        // An answered step leaves no timer behind to hold the test run open.
        const timer = setTimeout(() => { if (pending.delete(id)) reject(new Error(`${host}.${name} did not answer`)); }, ms);
        const settle = (f) => (v) => { clearTimeout(timer); f(v); };
        pending.set(id, { resolve: settle(resolve), reject: settle(reject), what: `${host}.${name}` });
      });
      if (!queues.has(host)) queues.set(host, []);
      queues.get(host).push({ id, name, arg });
      flush(host);
      return done;
    },
    // A page that is gone asks for nothing more: what was queued for it
    // must not reach the next start's page of the same name.
    forget(host) {
      queues.delete(host);
      const res = waiting.get(host);
      if (res) { waiting.delete(host); clearTimeout(res.timer); send(res, {}); }
    },
  };
}

// The window of the program with this title (the settings window by its
// size, since the puck has the same title), once it is mapped.
export async function windowOf(desk, windows, title) {
  return waitFor(() => windows(desk, { visibleOnly: true })
    .find((w) => w.title === title && w.mapped && !(title === 'Tessivane\u2122' && w.width === 124)), 20000);
}
