// The flyout page in headless Chromium with the fake page API and a fake
// clock: appending with the page cap, the language dots and filter, text
// only, the dwell and what holds it off, the side switch, alpha and sleep.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPages, until } from './lib/browser.mjs';

let h;
before(async () => { h = await startPages(); });
after(async () => { await h?.stop(); });

const DE = { code: 'de', name: 'German', colour: '#e0524f' };
const FR = { code: 'fr', name: 'French', colour: '#e08a3c' };
const lines = (n, from = 0, tag = 'l') => Array.from({ length: n }, (_, i) => ({ src: `${tag}${from + i} src`, out: `${tag}${from + i}` }));
const tr = (byLang, langs) => ({ by_lang: byLang, langs, src_lines: [] });

async function openFly({ prefs = {}, storage = {}, answers = {} } = {}) {
  const p = await h.open('flyout.html', {
    label: 'flyout', clock: true, viewport: { width: 360, height: 300 },
    storage: { 'qvx.prefs.v5': prefs, ...storage },
    answers: { 'invoke:is_dragging': false, 'invoke:locked_windows': [], ...answers },
  });
  // The installed clock flows on its own; from here it moves only when told.
  await p.page.clock.pauseAt(1e12 + 60000);
  await p.page.clock.runFor(50);
  p.rows = () => p.page.evaluate(() => [...document.querySelectorAll('#log .row')].map((r) => ({
    lang: r.dataset.lang, hidden: r.hidden, tr: r.querySelector('.tr').textContent, src: r.querySelector('.src').textContent,
    pip: r.querySelector('.pip').title, colour: r.querySelector('.pip').style.background,
  })));
  p.hides = async () => (await p.calls()).filter((c) => c.name === 'show_flyout' && c.args.show === false).length;
  p.tick = async (ms) => { await p.page.clock.runFor(ms); await p.page.evaluate(() => new Promise((r) => queueMicrotask(r))); };
  return p;
}

test('append: rows per language in palette order, skipped empty translations, text only, both directions', async () => {
  const p = await openFly({ prefs: { dwell: 'infinite' } });
  const evil = '<img src=x onerror="window.__owned=1">';
  await p.push('qvx:translations', tr({
    fr: { lines: [{ src: ' salut ', out: ' hi ' }] },
    de: { lines: [{ src: 'a', out: '   ' }, { src: evil, out: evil }, { src: 'שלום', out: 'مرحبا world' }] },
    xx: { lines: [{ src: 'not', out: 'in palette' }] },
  }, [DE, FR]));
  const rows = await p.rows();
  assert.deepEqual(rows.map((r) => [r.lang, r.tr, r.src]), [
    ['de', evil, evil], ['de', 'مرحبا world', 'שלום'], ['fr', 'hi', 'salut'],
  ]);
  assert.deepEqual(rows.map((r) => r.pip), ['German', 'German', 'French']);
  assert.equal(rows[0].colour, 'rgb(224, 82, 79)');
  const dom = await p.page.evaluate(() => ({
    imgs: document.querySelectorAll('#log img').length, owned: window.__owned === 1,
    dirs: [...document.querySelectorAll('#log .row span[dir]')].map((s) => s.dir),
    title: document.getElementById('title').textContent,
  }));
  assert.deepEqual(dom, { imgs: 0, owned: false, dirs: Array(6).fill('auto'), title: 'Translations' });
  await p.close();
});

test('the page cap: with historyPages 2 the 81st row drops the first; an oversized read keeps its last rows', async () => {
  const p = await openFly({ prefs: { historyPages: 2, dwell: 'infinite' } });
  await p.push('qvx:translations', tr({ de: { lines: lines(80) } }, [DE]));
  assert.equal((await p.rows()).length, 80);
  await p.push('qvx:translations', tr({ de: { lines: lines(1, 80) } }, [DE]));
  const rows = await p.rows();
  assert.equal(rows.length, 80);
  assert.equal(rows[0].tr, 'l1');
  assert.equal(rows.at(-1).tr, 'l80');
  await p.push('qvx:translations', tr({ de: { lines: lines(50000, 0, 'big') } }, [DE]));
  const big = await p.rows();
  assert.deepEqual([big.length, big[0].tr, big.at(-1).tr], [80, 'big49920', 'big49999']);
  const caps = await p.page.evaluate(async () => {
    const m = await import('/flyout.js');
    return [m.pageCap(2), m.pageCap(undefined), m.pageCap(0), m.pageCap(0.5), m.pageCap(-1), m.pageCap(NaN),
      m.pageCap('5'), m.pageCap('2'), m.pageCap('0'), m.pageCap(''), m.pageCap('2 pages'), m.pageCap('-1'), m.pageCap(null)];
  });
  // Digits stored as text are their number; other text is no number at all.
  assert.deepEqual(caps, [80, 120, 120, 40, 120, 120, 200, 80, 120, 120, 120, 120, 120]);
  await p.close();
});

test('language dots filter the log; × shows all again', async () => {
  const p = await openFly({ prefs: { dwell: 'infinite' } });
  await p.push('qvx:translations', tr({ de: { lines: lines(2, 0, 'd') }, fr: { lines: lines(1, 0, 'f') } }, [DE, FR]));
  const dots = () => p.page.evaluate(() => [...document.querySelectorAll('#dots button')].map((b) => [b.className, b.title, b.textContent]));
  assert.deepEqual(await dots(), [['dot', 'German — click to show only this', ''], ['dot', 'French — click to show only this', '']]);
  await p.page.click('#dots .dot[data-lang="fr"]');
  assert.deepEqual((await p.rows()).map((r) => r.hidden), [true, true, false]);
  assert.deepEqual(await dots(), [['dot', 'German — click to show only this', ''], ['dot is-on', 'French — click to show only this', ''], ['dot dot-all', 'Show all', '×']]);
  // New rows of another language arrive hidden while the filter holds.
  await p.push('qvx:translations', tr({ de: { lines: lines(1, 5, 'd') } }, [DE, FR]));
  assert.equal((await p.rows()).at(-1).hidden, true);
  await p.page.click('#dots .dot-all');
  assert.ok((await p.rows()).every((r) => !r.hidden));
  await p.close();
});

test('dwell: the set time after a read with rows, 2.5 s for an empty one, and the title note', async () => {
  const p = await openFly({ prefs: { dwell: '5' } });
  await p.push('qvx:translations', tr({ de: { lines: [] } }, [DE]));
  const title = () => p.page.evaluate(() => document.getElementById('title').textContent);
  assert.equal(await title(), 'nothing new');
  await p.tick(1799);
  assert.equal(await title(), 'nothing new');
  await p.tick(2);
  assert.equal(await title(), 'Translations');
  await p.tick(698);
  assert.equal(await p.hides(), 0);
  await p.tick(2);
  assert.equal(await p.hides(), 1);

  await p.clearCalls();
  await p.push('qvx:translations', tr({ de: { lines: lines(1) } }, [DE]));
  await p.tick(4999);
  assert.equal(await p.hides(), 0);
  await p.tick(2);
  assert.equal(await p.hides(), 1);
  assert.ok((await p.calls()).some((c) => c.name === 'is_dragging'), 'it asked whether a drag runs');
  // Nothing added, but the log holds rows: the normal dwell.
  await p.clearCalls();
  await p.push('qvx:translations', tr({}, []));
  await p.tick(2600);
  assert.equal(await p.hides(), 0);
  await p.tick(2500);
  assert.equal(await p.hides(), 1);
  await p.close();
});

test('dwell: "infinite", a locked flyout, auto-read, hovering and a running drag never hide', async () => {
  const cases = [
    ['infinite', { prefs: { dwell: 'infinite' } }, null],
    ['locked', { prefs: { dwell: '5' }, storage: { 'qvx.lock.flyout': '1' } }, null],
    ['auto-read', { prefs: { dwell: '5', auto: true } }, null],
    ['hovering', { prefs: { dwell: '5' } }, (p) => p.page.evaluate(() => document.documentElement.dispatchEvent(new MouseEvent('mouseenter')))],
    ['auto turned on', { prefs: { dwell: '5' } }, null, (p) => p.push('qvx:prefs', { auto: true, autoSecs: 3, winAlpha: 97, hue: 1, autoInstall: true })],
    ['drag running', { prefs: { dwell: '5' } }, (p) => p.push('qvx:drag', { label: 'box', active: true })],
    ['is_dragging says yes', { prefs: { dwell: '5' }, answers: { 'invoke:is_dragging': true } }, null],
  ];
  for (const [name, opts, beforeRead, afterRead] of cases) {
    const p = await openFly(opts);
    if (beforeRead) await beforeRead(p);
    await p.push('qvx:translations', tr({ de: { lines: lines(1) } }, [DE]));
    if (afterRead) await afterRead(p);
    await p.tick(60000);
    assert.equal(await p.hides(), 0, name);
    await p.close();
  }
  // Leaving the window and the end of the drag arm the dwell again.
  const p = await openFly({ prefs: { dwell: '5' } });
  await p.page.evaluate(() => document.documentElement.dispatchEvent(new MouseEvent('mouseenter')));
  await p.push('qvx:translations', tr({ de: { lines: lines(1) } }, [DE]));
  await p.tick(10000);
  await p.page.evaluate(() => document.documentElement.dispatchEvent(new MouseEvent('mouseleave')));
  await p.tick(5001);
  assert.equal(await p.hides(), 1);
  await p.close();
});

test('dwell: a move by hand less than 3 s ago postpones the hide to 3050 ms after it', async () => {
  const p = await openFly({ prefs: { dwell: '5' } });
  await p.push('qvx:window-moved', { x: 10, y: 10 });
  await p.tick(1000);
  await p.push('qvx:translations', tr({ de: { lines: lines(1) } }, [DE]));
  // 3050 ms after the move, then the 5 s dwell: 8050 ms after the move.
  await p.tick(7049);
  assert.equal(await p.hides(), 0);
  await p.tick(2);
  assert.equal(await p.hides(), 1);

  // A move while a hide is pending holds it off again rather than losing it.
  await p.clearCalls();
  await p.tick(5000);
  await p.push('qvx:translations', tr({ de: { lines: lines(1) } }, [DE]));
  await p.tick(4000);
  await p.push('qvx:window-resized', { width: 400, height: 300 });
  await p.tick(8049);
  assert.equal(await p.hides(), 0);
  await p.tick(2);
  assert.equal(await p.hides(), 1);

  // Capture activity and the end of a drag count as adjustments too.
  await p.clearCalls();
  await p.tick(5000);
  await p.push('qvx:activity', {});
  await p.push('qvx:translations', tr({ de: { lines: lines(1) } }, [DE]));
  await p.tick(8049);
  assert.equal(await p.hides(), 0);
  await p.tick(2);
  assert.equal(await p.hides(), 1);
  await p.close();
});

test('⇄ moves to the next side of the last placement; ✕ hides; alpha and sleep', async () => {
  const p = await openFly({ prefs: { dwell: 'infinite' }, answers: { 'invoke:place_flyout': { x: 1, y: 2, side: 'below', options: ['right', 'below'] } } });
  await p.push('qvx:flyout-placed', { x: 0, y: 0, side: 'right', options: ['right', 'below'] });
  await p.page.click('#side');
  await p.tick(1);
  await p.page.click('#side');
  await p.tick(1);
  const prefers = (await p.calls()).filter((c) => c.name === 'place_flyout').map((c) => c.args.prefer);
  assert.deepEqual(prefers, ['below', 'right']);
  const next = await p.page.evaluate(async () => {
    const m = await import('/flyout.js');
    return [m.nextSide([], 'right'), m.nextSide(['left'], 'right'), m.nextSide(['right', 'left', 'below'], 'below')];
  });
  assert.deepEqual(next, [null, 'left', 'right']);
  await p.clearCalls();
  await p.page.click('#close');
  await p.tick(1);
  assert.equal(await p.hides(), 1);

  await p.push('qvx:alpha', { alpha: 0.5 });
  assert.equal(await p.page.evaluate(() => document.documentElement.style.getPropertyValue('--win-alpha')), '0.5');
  const border = await p.page.evaluate(() => getComputedStyle(document.querySelector('.fly')).borderTopColor);
  assert.equal(border, 'rgba(79, 143, 224, 0.5)');

  await p.push('qvx:translations', tr({ de: { lines: lines(3) } }, [DE]));
  await p.push('qvx:sleep', null);
  assert.deepEqual(await p.rows(), []);
  assert.equal(await p.page.evaluate(() => document.querySelectorAll('#dots button').length), 0);
  await p.close();
});

test('the lock takes the language dots as live controls', async () => {
  const p = await openFly({ prefs: { dwell: 'infinite' }, storage: { 'qvx.lock.flyout': '1' } });
  await p.push('qvx:translations', tr({ de: { lines: lines(1) } }, [DE, FR]));
  await p.tick(50);
  const locks = (await p.calls()).filter((c) => c.name === 'set_window_lock').map((c) => c.args);
  const last = locks.at(-1);
  assert.equal(last.label, 'flyout');
  assert.equal(last.locked, true);
  assert.equal(last.live.length, 3, 'the lock button and two dots');
  await p.close();
});

test('a script pack is fetched only for a line that needs it; full-width forms come from the Japanese pack', async () => {
  const cases = [
    ['Hello there', []],
    ['안녕하세요', ['ko']],
    ['ＯＫ？！', ['ja']],
    ['元気？', ['ja', 'zh']],
  ];
  for (const [text, packs] of cases) {
    const p = await h.open('flyout.html', {
      label: 'flyout', viewport: { width: 360, height: 300 }, storage: { 'qvx.prefs.v5': { dwell: 'infinite' } },
      answers: { 'invoke:is_dragging': false, 'invoke:locked_windows': [] },
    });
    await p.push('qvx:translations', tr({ ja: { lines: [{ src: 'x', out: text }] } }, [{ code: 'ja', name: 'Japanese', colour: '#e0524f' }]));
    await until(p.page, () => document.querySelector('#log .row') && document.fonts.status === 'loaded');
    const got = await p.page.evaluate(async () => {
      await document.fonts.ready;
      return performance.getEntriesByType('resource').map((e) => (e.name.match(/packs\/qvx-(\w+)\.woff2$/) || [])[1]).filter(Boolean).sort();
    });
    assert.deepEqual(got, packs, text);
    await p.close();
  }
});
