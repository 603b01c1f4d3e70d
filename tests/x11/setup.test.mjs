// The first-run wizard in the real program under a private X server: with no
// setup record the settings window becomes the wizard, which places itself
// at 600 x 690 and shows; the map and the country data are served from the
// embedded assets to a page's own fetch.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startDesktop, startApp } from '../lib/desktop.mjs';

let desk, app;

const IN_PUCK = `
  const main = api.windows.get('main');
  let size = null, shown = false;
  await within(async () => {
    size = await main.innerSize();
    shown = await main.isVisible();
    return shown && size && size.width === 600 && size.height === 690;
  }, 20000);
  const svgAnswer = await fetch('assets/langmap/qvx-world-map.svg');
  const svg = await svgAnswer.text();
  const data = await (await fetch('assets/langmap/qvx-country-langs.json')).json();
  const doc = new DOMParser().parseFromString(svg, 'image/svg+xml');
  return {
    size: size && [size.width, size.height], shown, svgOk: svgAnswer.ok,
    paths: doc.querySelectorAll('path[id]').length, lit: Object.keys(data.countries).length,
    setup: localStorage.getItem('qvx.setup.v5'),
  };`;

before(async () => {
  desk = await startDesktop({ wm: true });
  app = startApp(desk, { firstRun: true, evalIn: { label: 'puck', script: IN_PUCK } });
});

after(async () => {
  await app?.stop();
  await desk?.stop();
});

test('without a setup record the settings window is the wizard at 600 x 690, and the map data load', async () => {
  const r = await app.result(60000, 'puck');
  assert.equal(r.ok, true, JSON.stringify(r));
  assert.deepEqual(r.value.size, [600, 690], JSON.stringify(r.value));
  assert.equal(r.value.shown, true);
  assert.equal(r.value.svgOk, true);
  assert.ok(r.value.paths >= 179, String(r.value.paths));
  assert.equal(r.value.lit, 179);
  assert.equal(r.value.setup, null, 'only the wizard\'s finish writes the setup record');
});
