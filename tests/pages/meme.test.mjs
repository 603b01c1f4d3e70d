// The meme composer on the settings panel's Meme tab in headless Chromium:
// the tab's markup, the picture from "qvx:meme-image" fitted on the stage,
// captions, the credit, the exports with their toasts and the counter.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPages, until } from './lib/browser.mjs';

let h;
before(async () => { h = await startPages(); });
after(async () => { await h?.stop(); });

const SETUP = { 'qvx.setup.v5': { done: true, termsVersion: 1, acceptedAt: 1 } };
const SIGNED_IN = { ...SETUP, 'qvx.activation.v5': { token: 'tok', storedAt: 1 } };
const invoked = (calls, name) => calls.filter((c) => c.kind === 'invoke' && c.name === name).map((c) => c.args);

// The panel on its Meme tab; every toast is collected in window.__toasts.
async function openMeme({ storage = SIGNED_IN, answers = {} } = {}) {
  const p = await h.open('index.html', { storage, answers });
  await until(p.page, () => !!document.querySelector('[data-tab="meme"]') && typeof window.qvxMemeMounted === 'function');
  await p.page.evaluate(() => {
    window.__toasts = [];
    window.qvxToast = (m) => window.__toasts.push(m);
  });
  await until(p.page, () => !document.getElementById('body').hidden);
  await p.page.click('[data-tab="meme"]');
  await until(p.page, () => !!document.getElementById('meme-canvas'));
  p.toasts = () => p.page.evaluate(() => window.__toasts.slice());
  p.made = () => p.page.evaluate(() => document.getElementById('meme-made').textContent);
  // A crop of w x h in one colour, handed over as the core would.
  p.give = async (w, hh, colour = '#3366cc') => {
    const data = await p.page.evaluate(([w2, h2, c2]) => {
      const c = document.createElement('canvas');
      c.width = w2;
      c.height = h2;
      const g = c.getContext('2d');
      g.fillStyle = c2;
      g.fillRect(0, 0, w2, h2);
      return c.toDataURL('image/png');
    }, [w, hh, colour]);
    await p.push('qvx:meme-image', { data, w, h: hh });
    await until(p.page, () => !document.getElementById('meme-stage').classList.contains('is-empty'));
  };
  p.pixel = (x, y) => p.page.evaluate(([x2, y2]) => [...document.getElementById('meme-canvas').getContext('2d').getImageData(x2, y2, 1, 1).data], [x, y]);
  return p;
}

test('the Meme tab: toolbar, stage, caption and export rows, counter and foot hint', async () => {
  const p = await openMeme();
  const got = await p.page.evaluate(() => {
    const q = (s) => document.querySelector(s);
    return {
      title: q('[data-pane="meme"] h4').textContent,
      capture: [q('[data-meme="capture"]').textContent, q('[data-meme="capture"]').className],
      key: [q('[data-snipkey]').textContent, q('[data-snipkey]').className, q('[data-snipkey]').title],
      stage: q('#meme-stage').className,
      canvas: [q('#meme-canvas').width, q('#meme-canvas').height, q('#meme-canvas').getAttribute('aria-label')],
      pos: [...document.querySelectorAll('.meme-pos [data-meme]')].map((b) => [b.textContent, b.classList.contains('is-on')]),
      field: [q('#meme-text').maxLength, q('#meme-text').autocomplete, q('#meme-text').placeholder],
      out: ['clip', 'saveas', 'both'].map((k) => q(`[data-meme="${k}"]`).textContent),
      made: q('#meme-made').textContent,
      foot: q('.meme-foot').textContent,
    };
  });
  assert.equal(got.title, 'Meme Generator');
  assert.deepEqual(got.capture, ['Meme Capture', 'pbtn meme-go']);
  assert.deepEqual(got.key, ['F11', 'keybtn', 'Capture hotkey']);
  assert.equal(got.stage, 'meme-stage is-empty');
  assert.deepEqual(got.canvas, [600, 420, 'Meme stage']);
  assert.deepEqual(got.pos, [['Top', true], ['Bottom', false]]);
  assert.deepEqual(got.field, [90, 'off', 'Caption — shows on the image live']);
  assert.deepEqual(got.out, ['Clipboard', 'Save As', 'Both']);
  assert.equal(got.made, '0 memes made');
  assert.equal(got.foot, 'The ⠁⠝⠑ mark (top-left, near-invisible) and your #MORVELT credit (bottom-right) are baked into every save. Free mode snips the screen the puck is on; attached snips only that game.');
  await p.close();
});

test('capture and a click on the empty stage start a snip; a refusal is toasted', async () => {
  const p = await openMeme({ answers: { 'invoke:start_meme_snip': { error: 'the puck is missing' } } });
  await p.page.click('[data-meme="capture"]');
  await p.page.click('#meme-canvas');
  await until(p.page, () => window.__toasts.length === 2);
  assert.equal(invoked(await p.calls(), 'start_meme_snip').length, 2);
  assert.deepEqual(await p.toasts(), ['Capture failed: the puck is missing', 'Capture failed: the puck is missing']);
  // Exports before a picture.
  await p.page.click('[data-meme="saveas"]');
  await until(p.page, () => window.__toasts.length === 3);
  assert.equal((await p.toasts())[2], 'Capture a picture first');
  assert.deepEqual(invoked(await p.calls(), 'save_meme'), []);
  await p.close();
});

test('a 1000 x 200 crop is drawn 580 x 116, centred and letterboxed; the caption field takes the focus', async () => {
  const p = await openMeme();
  await p.give(1000, 200, '#3366cc');
  const layout = await p.page.evaluate(async () => (await import('/meme.js')).fit(1000, 200, 600, 420, 10));
  assert.deepEqual(Object.values(layout).map((v) => Math.round(v * 1e6) / 1e6), [10, 152, 580, 116]);
  assert.deepEqual((await p.pixel(300, 210)).slice(0, 3), [0x33, 0x66, 0xcc]);
  assert.deepEqual((await p.pixel(12, 154)).slice(0, 3), [0x33, 0x66, 0xcc]);
  assert.deepEqual((await p.pixel(4, 210)).slice(0, 3), [6, 10, 8], 'the letterbox is the background colour');
  assert.deepEqual((await p.pixel(300, 149)).slice(0, 3).map((c) => c > 60), [false, false, false]);
  assert.equal(await p.page.evaluate(() => document.activeElement && document.activeElement.id), 'meme-text');
  // Clicking the stage with a picture starts nothing.
  await p.page.click('#meme-canvas');
  assert.deepEqual(invoked(await p.calls(), 'start_meme_snip'), []);
  await p.close();
});

test('captions wrap into centred lines; bottom grows upward from 16 px above the picture', async () => {
  const p = await openMeme();
  const got = await p.page.evaluate(async () => {
    const m = await import('/meme.js');
    const measure = (s) => s.length * 10;
    return {
      lines: m.breakLines('  one two   three four five ', 100, measure),
      long: m.breakLines('a supercalifragilistic b', 100, measure),
      top: m.captionLayout({ x: 10, y: 152, w: 580, h: 116 }, 53, 2, 'top'),
      bottom: m.captionLayout({ x: 10, y: 152, w: 580, h: 116 }, 53, 2, 'bottom'),
    };
  });
  assert.deepEqual(got.lines, ['one two', 'three four', 'five']);
  assert.deepEqual(got.long, ['a', 'supercalifragilistic', 'b']);
  assert.equal(got.top.x, 300);
  assert.deepEqual(got.top.ys, [152 + 18 + 53, 152 + 18 + 53 + 53 * 1.06]);
  assert.deepEqual(got.bottom.ys, [268 - 16 - 53 * 1.06, 268 - 16]);
  // Typing redraws with white letters over the picture; Bottom moves the mark.
  await p.give(1000, 200, '#3366cc');
  await p.page.fill('#meme-text', 'hello');
  await p.page.click('[data-meme="bottom"]');
  const on = await p.page.evaluate(() => [...document.querySelectorAll('.meme-pos [data-meme]')].map((b) => b.classList.contains('is-on')));
  assert.deepEqual(on, [false, true]);
  const state = await p.page.evaluate(async () => { const m = await import('/meme.js'); return { pos: m.state.pos, text: m.state.text }; });
  assert.deepEqual(state, { pos: 'bottom', text: 'hello' });
  await p.close();
});

test('the credit: the stored handle, else name and four digits, else player.0000', async () => {
  const p = await openMeme();
  const got = await p.page.evaluate(async () => {
    const m = await import('/meme.js');
    const c = (identity) => m.creditText(m.creditOf(identity === undefined ? null : { token: 't', identity }));
    return [
      c(undefined),
      c({ display_name: '  Rook  ', display_suffix: '12-34' }),
      c({ display_name: 'Rook', display_suffix: '123' }),
      c({ public_handle: 'rook.7788', display_name: 'X', display_suffix: '1111' }),
      c({ public_handle: 'nodot' }),
    ];
  });
  assert.deepEqual(got, ['#MORVELT_player.0000', '#MORVELT_Rook.1234', '#MORVELT_Rook.123', '#MORVELT_rook.7788', '#MORVELT_nodo.nodot']);
  await p.close();
});

test('Save As: a path is toasted and counted, a cancel is silent, a failure says Save failed', async () => {
  const p = await openMeme({ answers: { 'invoke:save_meme': '/home/u/Pictures/Tessivane Memes/m.png' } });
  await p.give(300, 200);
  await p.page.click('[data-meme="saveas"]');
  await until(p.page, () => window.__toasts.length === 1);
  assert.deepEqual(await p.toasts(), ['Saved: /home/u/Pictures/Tessivane Memes/m.png']);
  const [arg] = invoked(await p.calls(), 'save_meme');
  assert.match(arg.dataUrl, /^data:image\/png;base64,/);
  const size = await p.page.evaluate((u) => new Promise((r) => { const i = new Image(); i.onload = () => r([i.naturalWidth, i.naturalHeight]); i.src = u; }), arg.dataUrl);
  assert.deepEqual(size, [600, 420], 'the whole stage is exported');
  assert.equal(await p.made(), '1 meme made');
  assert.equal(await p.page.evaluate(() => localStorage.getItem('qvx.memes.made')), '1');
  await p.page.evaluate(() => { window.__qvxFake.answers['invoke:save_meme'] = null; });
  await p.page.click('[data-meme="saveas"]');
  await until(p.page, () => window.__qvxFake.calls.filter((c) => c.name === 'save_meme').length === 2);
  await p.page.waitForTimeout(100);
  await p.page.evaluate(() => { window.__qvxFake.answers['invoke:save_meme'] = { error: 'the window is not open' }; });
  await p.page.click('[data-meme="saveas"]');
  await until(p.page, () => window.__toasts.length === 2);
  assert.deepEqual((await p.toasts())[1], 'Save failed');
  assert.equal(await p.made(), '1 meme made');
  await p.close();
});

test('Clipboard and Both: copied, blocked, and the Both outcomes with the counter', async () => {
  const p = await openMeme({ storage: { ...SIGNED_IN, 'qvx.memes.made': 'junk' } });
  await p.page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(p.page.url()).origin });
  await p.give(300, 200);
  assert.equal(await p.made(), '0 memes made', 'an unparsable counter reads as 0');
  await p.page.click('[data-meme="clip"]');
  await until(p.page, () => window.__toasts.length === 1);
  assert.deepEqual(await p.toasts(), ['Copied to clipboard']);
  const types = await p.page.evaluate(async () => (await navigator.clipboard.read())[0].types);
  assert.deepEqual(types, ['image/png']);
  assert.equal(await p.made(), '1 meme made');
  // Both with the clipboard refused and the dialog cancelled: Failed, nothing counted.
  await p.page.evaluate(() => {
    navigator.clipboard.write = () => Promise.reject(new Error('refused'));
    window.__qvxFake.answers['invoke:save_meme'] = null;
  });
  await p.page.click('[data-meme="clip"]');
  await until(p.page, () => window.__toasts.length === 2);
  assert.equal((await p.toasts())[1], 'Clipboard blocked');
  await p.page.click('[data-meme="both"]');
  await until(p.page, () => window.__toasts.length === 3);
  assert.equal((await p.toasts())[2], 'Failed');
  assert.equal(await p.made(), '1 meme made');
  // Refused copy but a saved file: the path, counted once.
  await p.page.evaluate(() => { window.__qvxFake.answers['invoke:save_meme'] = '/tmp/x.png'; });
  await p.page.click('[data-meme="both"]');
  await until(p.page, () => window.__toasts.length === 4);
  assert.equal((await p.toasts())[3], 'Copied + saved: /tmp/x.png');
  assert.equal(await p.made(), '2 memes made');
  await p.close();
});

test('re-rendering the tab keeps the picture and sets the controls back to the stage', async () => {
  const p = await openMeme();
  await p.give(300, 200);
  await p.page.fill('#meme-text', 'gg');
  await p.page.click('[data-meme="bottom"]');
  await p.page.click('[data-tab="home"]');
  await p.page.click('[data-tab="meme"]');
  await until(p.page, () => !!document.getElementById('meme-canvas'));
  const got = await p.page.evaluate(() => ({
    text: document.getElementById('meme-text').value,
    on: [...document.querySelectorAll('.meme-pos [data-meme]')].map((b) => b.classList.contains('is-on')),
    empty: document.getElementById('meme-stage').classList.contains('is-empty'),
  }));
  assert.deepEqual(got, { text: 'gg', on: [false, true], empty: false });
  await p.close();
});
