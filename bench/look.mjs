// Screenshots of the animated looks for a person to check: the settings
// panel and the first-run wizard with their rune rings, the locked box with
// its runes, the puck without a server. Under Xvfb + openbox + xcompmgr;
// the window's own pixels are read back with import.
// Run: TESSIVANE_BIN=build/tessivane node bench/look.mjs OUTDIR
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { startDesktop, startApp, windows, sleep, waitFor } from '../tests/lib/desktop.mjs';

const out = process.argv[2] || 'artifacts/looks';
mkdirSync(out, { recursive: true });
const SIGNED_IN = { 'qvx.activation.v5': { token: 'tok-look', storedAt: 1767225600000 } };
const shot = async (desk, title, file) => {
  const w = windows(desk, { visibleOnly: true }).find((x) => x.title.startsWith(title));
  if (!w) throw new Error('no window ' + title);
  desk.x('import', ['-window', w.id, join(out, file)]);
  console.log(join(out, file), `${w.width}x${w.height}`);
};
const SHOW = 'await __QVX__.window.show(); await new Promise((r) => setTimeout(r, 2500)); return window.__mzBorderRuneStats || null;';
const LOCK = `await __QVX__.window.show(); await __QVX__.window.setPosition(300, 300, true);
  if (document.readyState !== 'complete') await new Promise((r) => addEventListener('load', r, { once: true }));
  if (!document.body.classList.contains('is-locked')) document.getElementById('lock').click();
  await new Promise((r) => setTimeout(r, 1500));
  return [...document.querySelectorAll('.runes span')].slice(0, 3).map((s) => { const b = s.getBoundingClientRect(); return [s.textContent, b.width, b.height, getComputedStyle(s).opacity]; });`;
// The wizard shows itself at a first run; the puck's page only waits for it.
const WAIT = 'await new Promise((r) => setTimeout(r, 4000)); return true;';
const cases = [
  { name: 'panel', storage: SIGNED_IN, label: 'main', script: SHOW, title: 'Tessivane\u2122' },
  { name: 'wizard', firstRun: true, storage: {}, label: 'puck', script: WAIT, title: 'Tessivane\u2122', window: 'main' },
  { name: 'box-locked', storage: SIGNED_IN, label: 'box', script: LOCK, title: 'Tessivane\u2122 \u2014 box' },
  // No stand-in: the puck's probes fail and it shows the no-server look.
  { name: 'puck-noserver', storage: {}, label: 'puck', script: WAIT, title: 'Tessivane\u2122', window: 'puck' },
];
for (const c of cases) {
  const desk = await startDesktop({ wm: true, compositor: true });
  try {
    const app = startApp(desk, { firstRun: !!c.firstRun, storage: c.storage, evalIn: { label: c.label, script: c.script } });
    const r = await app.result(40000).catch((e) => { console.log(app.stdout, app.stderr); throw e; });
    console.log(c.name, JSON.stringify(r.value));
    await waitFor(() => windows(desk, { visibleOnly: true }).some((w) => w.width >= 400 || (c.window || c.label) !== 'main'), 30000);
    await sleep(1500);
    const list = windows(desk, { visibleOnly: true }).filter((w) => ((c.window || c.label) === 'main' ? w.width >= 400 : w.title === c.title));
    console.log(windows(desk, { visibleOnly: true }).map((w) => [w.title, w.width, w.height]));
    const w = (c.window || c.label) === 'main' ? list.find((x) => x.width >= 400) : list[0];
    desk.x('import', ['-window', w.id, join(out, `${c.name}-1.png`)]);
    await sleep(700);
    desk.x('import', ['-window', w.id, join(out, `${c.name}-2.png`)]);
    console.log(c.name, w.id, `${w.width}x${w.height}`);
    await app.stop();
  } finally { await desk.stop(); }
}
