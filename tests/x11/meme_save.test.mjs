// Saving a meme on a real desktop: the Save As dialog opens in "Tessivane
// Memes" under the pictures folder with the frames stepped back from
// always-on-top, a typed name without extension is saved as PNG (0600), a
// cancelled dialog answers null, and the frames are on top again afterwards.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { startDesktop, startApp, waitFor, windows, sleep } from '../lib/desktop.mjs';

let desk, app, result;
const seen = {};

const SCRIPT = `
  const c = document.createElement('canvas');
  c.width = 6; c.height = 4;
  const g = c.getContext('2d');
  g.fillStyle = '#ff0000'; g.fillRect(0, 0, 6, 4);
  const url = c.toDataURL('image/png');
  await __QVX__.windows.get('box').show();
  const out = {};
  log('save-1');
  out.saved = await inv('save_meme', { dataUrl: url });
  log('save-2');
  out.cancelled = await inv('save_meme', { dataUrl: url });
  out.bad = await inv('save_meme', { dataUrl: 'no comma here' });
  await sleep(800);
  log('save-done');
  await sleep(1500);
  return out;
`;

const dialog = () => desk.tryX('xdotool', ['search', '--onlyvisible', '--name', '^Save As$']).split('\n').filter(Boolean)[0];
const box = () => windows(desk, { visibleOnly: true }).find((w) => w.title === 'Tessivane\u2122 \u2014 box');

before(async () => {
  desk = await startDesktop({ wm: true });
  app = startApp(desk, { evalIn: { label: 'snip', script: SCRIPT } });
  await waitFor(() => app.stderr.includes('[webview:snip] info: save-1'), 60000);
  await waitFor(() => !!dialog(), 30000);
  await sleep(1500);
  seen.boxDuring = box();
  const id = dialog();
  desk.tryX('xdotool', ['windowactivate', '--sync', id]);
  desk.tryX('xdotool', ['key', 'ctrl+a']);
  desk.tryX('xdotool', ['type', '--delay', '40', 'my meme']);
  await sleep(300);
  desk.tryX('xdotool', ['key', 'Return']);
  await waitFor(() => app.stderr.includes('[webview:snip] info: save-2'), 30000);
  await waitFor(() => !!dialog(), 30000);
  await sleep(1000);
  desk.tryX('xdotool', ['windowactivate', '--sync', dialog()]);
  desk.tryX('xdotool', ['key', 'Escape']);
  await waitFor(() => app.stderr.includes('[webview:snip] info: save-done'), 30000);
  seen.boxAfter = box();
  result = await app.result(60000);
});

after(async () => {
  await app?.stop();
  await desk?.stop();
});

test('the dialog saves into Tessivane Memes as PNG, privately, with the frames stepped back meanwhile', () => {
  assert.equal(result.ok, true, JSON.stringify(result));
  const folder = join(desk.home, 'Pictures', 'Tessivane Memes');
  const want = join(folder, 'my meme.png');
  assert.deepEqual(result.value.saved, { ok: true, v: want });
  assert.ok(existsSync(want));
  assert.equal(statSync(want).mode & 0o777, 0o600);
  assert.deepEqual([...readFileSync(want).subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  assert.ok(seen.boxDuring, 'the box stays on the screen');
  assert.equal(seen.boxDuring.above, false, 'always-on-top is off while the dialog is open');
});

test('a cancelled dialog answers null; a bad data URL is refused; the frames are on top again', () => {
  assert.deepEqual(result.value.cancelled, { ok: true, v: null });
  assert.deepEqual(result.value.bad, { ok: false, e: 'that was not a data URL' });
  assert.ok(seen.boxAfter);
  assert.equal(seen.boxAfter.above, true);
});
