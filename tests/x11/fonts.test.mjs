// The pages' font stacks reach them without the named families the desktop
// lacks, and text set in a narrowed stack is drawn in the very font the
// stack as written draws: on this desktop, on one whose configuration binds
// a stand-in to Inter strongly, and on one that binds a font to system-ui.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { startDesktop, startApp, windows, waitFor } from '../lib/desktop.mjs';
import { settledShot, difference, pictureList } from '../lib/pictures.mjs';

const SOURCE = process.env.TESSIVANE_SOURCE || join(import.meta.dirname, '..', '..');
const STRONG_ALIAS = join(SOURCE, 'tests', 'fixtures', 'fonts', 'strong-alias.conf');
const STRONG_SYSTEM_UI = join(SOURCE, 'tests', 'fixtures', 'fonts', 'strong-system-ui.conf');

// One line of text each, set in these stacks, on white, one under another.
const LINES = [
  ['ui as written', '"Segoe UI", Inter, system-ui, sans-serif'],
  ['ui', 'var(--qvx-ui-font)'],
  ['text as written', '"Segoe UI", system-ui, sans-serif'],
  ['text', 'var(--qvx-text-font)'],
  ['system fonts', 'system-ui, sans-serif'],
  ['sans', 'sans-serif'],
];
const TOP = 40, PITCH = 60, HEIGHT = 50, LEFT = 20, WIDTH = 420;
const PAGE = `
  await __QVX__.window.show();
  const stage = document.createElement('div');
  Object.assign(stage.style, { position: 'fixed', inset: '0', background: '#fff', zIndex: '2147483647' });
  ${JSON.stringify(LINES)}.forEach(([, stack], i) => {
    const line = document.createElement('div');
    Object.assign(line.style, { position: 'absolute', left: '${LEFT}px', top: (${TOP} + i * ${PITCH}) + 'px',
      width: '${WIDTH}px', height: '${HEIGHT}px', overflow: 'hidden', whiteSpace: 'nowrap', color: '#000', font: '22px ' + stack });
    line.textContent = 'Quick wyverns jump 0123 & Qg';
    stage.append(line);
  });
  document.body.append(stage);
  await document.fonts.ready;
  const root = getComputedStyle(document.documentElement);
  return { ui: root.getPropertyValue('--qvx-ui-font').trim(), text: root.getPropertyValue('--qvx-text-font').trim() };
`;

// A family the desktop has under its own name, as fontconfig lists it.
const listed = (env, family) => execFileSync('fc-list', [`:family=${family}`, 'family'], { env, encoding: 'utf8' }).trim() !== '';
const GENERIC = ['system-ui', 'sans-serif'];
const expected = (has, families) => families.filter((f) => f === 'sans-serif' || has(f))
  .map((f) => (GENERIC.includes(f) ? f : `"${f}"`)).join(', ');

const crop = (p, i) => {
  const y0 = TOP + i * PITCH, rgba = new Uint8Array(WIDTH * HEIGHT * 4);
  for (let y = 0; y < HEIGHT; y++) rgba.set(p.rgba.subarray(((y0 + y) * p.width + LEFT) * 4, ((y0 + y) * p.width + LEFT + WIDTH) * 4), y * WIDTH * 4);
  return { width: WIDTH, height: HEIGHT, rgba };
};

let desk, app;
after(async () => {
  await app?.stop();
  await desk?.stop();
});

const CASES = [
  { name: 'this desktop', fontconfig: null },
  { name: 'a strong stand-in for Inter', fontconfig: STRONG_ALIAS, drawn: 'Inter' },
  { name: 'a font bound to system-ui', fontconfig: STRONG_SYSTEM_UI, drawn: 'system-ui' },
];
for (const c of CASES) {
  test(`${c.name}: the narrowed stacks draw what the stacks as written draw`, async () => {
    const env = c.fontconfig ? { FONTCONFIG_FILE: c.fontconfig } : {};
    desk = await startDesktop({ wm: true });
    app = startApp(desk, { evalIn: { label: 'main', script: PAGE }, env });
    const r = await app.result();
    assert.equal(r.ok, true, JSON.stringify(r));
    const fcEnv = { ...process.env, ...env };
    // The stand-in is not listed under Inter, but the webview takes it. No
    // font is listed under system-ui: the shell keeps it where fontconfig
    // binds a font to it, which the pictures below show the webview takes.
    const systemUi = c.drawn === 'system-ui' || r.value.ui.includes('system-ui');
    const has = (f) => f === c.drawn || (f === 'system-ui' ? systemUi : listed(fcEnv, f));
    if (c.drawn === 'system-ui') {
      // The desktop's configuration lists "Segoe UI" among system-ui's fonts,
      // so the bound font stands in for it too; the pictures judge that.
      assert.match(r.value.ui, /(^|, )system-ui, sans-serif$/);
      assert.match(r.value.text, /(^|, )system-ui, sans-serif$/);
    } else {
      assert.equal(r.value.ui, expected(has, ['Segoe UI', 'Inter', 'system-ui', 'sans-serif']));
      assert.equal(r.value.text, expected(has, ['Segoe UI', 'system-ui', 'sans-serif']));
    }
    const main = await waitFor(() => windows(desk, { visibleOnly: true }).find((w) => w.title === 'Tessivane\u2122' && w.width > 200 && w.mapped), 20000);
    const name = `fonts-${c.drawn ? `strong-${c.drawn}` : 'desktop'}`;
    const shot = await settledShot(desk, main.id, name);
    const line = (i) => crop(shot, i);
    const ui = difference(line(1), line(0), { tolerance: 0 });
    const text = difference(line(3), line(2), { tolerance: 0 });
    const stand = difference(line(0), line(4), { tolerance: 0 });
    const ownFont = difference(line(4), line(5), { tolerance: 0 });
    pictureList(name)(shot, `${LINES.map(([n]) => n).join(' / ')}, top to bottom; ui against as written ${ui.bad} pixels differ, text ${text.bad}; as written against the system fonts ${stand.bad}; the system fonts against sans-serif ${ownFont.bad}`);
    assert.ok(line(0).rgba.some((v, i) => i % 4 !== 3 && v < 128), 'the lines were drawn');
    assert.equal(ui.bad, 0, `the ui stack draws another font: ${JSON.stringify(ui)}`);
    assert.equal(text.bad, 0, `the text stack draws another font: ${JSON.stringify(text)}`);
    // The stand-in is really drawn: a stack that dropped Inter would draw the system fonts.
    if (c.drawn === 'Inter') assert.ok(stand.bad > 200, `Inter is drawn in the system fonts: ${stand.bad} pixels differ`);
    // Where system-ui is kept the webview draws it in its own font; where it
    // is left out it would have drawn what sans-serif draws.
    if (systemUi) assert.ok(ownFont.bad > 200, `system-ui is drawn as sans-serif: ${ownFont.bad} pixels differ`);
    else assert.equal(ownFont.bad, 0, `system-ui draws a font of its own here: ${JSON.stringify(ownFont)}`);
    await app.stop();
    await desk.stop();
    app = desk = null;
  });
}
