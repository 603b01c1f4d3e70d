// The world-map language picker in headless Chromium: the map file and the
// country data as shipped, selecting countries and ticking their languages,
// the country search, hover and keyboard, applying in the wizard and in the
// panel, Escape, and files that fail to load. The map is about a megabyte, so
// one wizard page serves most cases and is reset between them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startPages, until, WEB } from './lib/browser.mjs';

const DATA = JSON.parse(readFileSync(join(WEB, 'assets', 'langmap', 'qvx-country-langs.json'), 'utf8'));
const SVG = readFileSync(join(WEB, 'assets', 'langmap', 'qvx-world-map.svg'), 'utf8');

let h, w; // the shared wizard page with the map open once
before(async () => {
  h = await startPages();
  w = await h.open('setup.html', { viewport: { width: 600, height: 690 } });
  await w.page.evaluate(async () => (await import('/setup.js')).show(3));
  await until(w.page, () => document.querySelectorAll('#setup-langpicks .langpick').length > 0);
  await w.page.click('#qvx-langmap-open-btn');
  await until(w.page, () => document.querySelectorAll('#qvx-langmap-mapwrap path.qvx-lit').length > 0);
});
after(async () => { await w?.close(); await h?.stop(); });

const picker = (p = w) => p.page.evaluate(async () => (await import('/langmap/qvx-lang-map.js')).pickerState());
const country = (code, p = w) => p.page.dispatchEvent(`#qvx-langmap-mapwrap path#${code}`, 'click');
const ticks = (p = w) => p.page.$$eval('#qvx-langmap-available input', (b) => b.map((x) => [x.dataset.code, x.checked]));
const hint = (p = w) => p.page.textContent('#qvx-langmap-avail-hint');
async function reset(p = w) {
  await p.page.evaluate(() => window.QvxLangMap.clearSelection());
  if (!(await p.page.isVisible('#qvx-langmap'))) {
    await p.page.click('#qvx-langmap-open-btn');
    await until(p.page, () => document.getElementById('qvx-langmap').classList.contains('is-open'));
  }
}

test('the shipped data: 179 lit countries in code order, the 106 names, every lit country on the map', () => {
  const codes = Object.keys(DATA.countries);
  assert.equal(codes.length, 179);
  assert.equal(DATA.lit_count, 179);
  assert.deepEqual(codes, [...codes].sort());
  assert.equal(Object.keys(DATA.lang_names).length, 106);
  const used = new Set(Object.values(DATA.countries).flatMap((c) => c.langs));
  assert.equal(used.size, 105);
  assert.equal(used.has('eo'), false);
  assert.equal(used.has('mzbin'), false);
  for (const c of used) assert.ok(Object.hasOwn(DATA.lang_names, c), c);
  assert.deepEqual(DATA.countries.ag, { name: 'Antigua and Barbuda', langs: ['en'] });
  assert.deepEqual(DATA.countries.af.langs, ['ps', 'fa', 'uz', 'tk', 'en']);
  assert.equal(DATA.countries.us.name, 'United States');
  assert.equal(DATA.countries.us.langs.length, 40);
  assert.equal(DATA.countries.ae.langs.length, 12);
  assert.match(SVG, /^<svg [^>]*viewBox="0 0 1010 666"[^>]*aria-label="Map of World"/);
  const ids = [...SVG.matchAll(/<path d="[^"]+" name="[^"]+" id="([a-z]{2}(?:-[a-z]{2})?)"\/>/g)].map((m) => m[1]);
  assert.equal(ids.length, (SVG.match(/<path /g) || []).length, 'every path has d, name and a lower-case id');
  assert.equal(new Set(ids).size, ids.length);
  for (const c of codes) assert.ok(ids.includes(c), `no path for ${c}`);
});

test('opening: lit paths are focusable buttons named by the data, the rest are not; the map is labelled', async () => {
  const look = await w.page.evaluate(() => {
    const svg = document.querySelector('#qvx-langmap-mapwrap svg');
    const lit = [...svg.querySelectorAll('path.qvx-lit')];
    const gl = svg.querySelector('path#gl');
    const us = svg.querySelector('path#us');
    return {
      role: svg.getAttribute('role'), label: svg.getAttribute('aria-label'), lit: lit.length,
      litTab: lit.every((p) => p.tabIndex === 0), us: [us.getAttribute('aria-label'), us.dataset.name, us.dataset.tip],
      gl: [gl.classList.contains('qvx-lit'), gl.tabIndex, gl.dataset.tip], tipLast: document.querySelector('#qvx-langmap-mapwrap').lastElementChild.className,
      focus: document.activeElement.id, modal: document.getElementById('qvx-langmap').getAttribute('aria-modal'),
    };
  });
  assert.deepEqual(look, {
    role: 'img', label: 'World map of supported languages', lit: 179, litTab: true,
    us: ['United States', 'United States', 'United States'], gl: [false, -1, 'Greenland — not supported'],
    tipLast: 'qvx-langmap-tip', focus: 'qvx-langmap-search', modal: 'true',
  });
  assert.equal(await hint(), 'Click one or more lit countries on the map.');
  assert.equal(await w.page.textContent('#qvx-langmap-available'), 'No country selected yet.');
  assert.equal(await w.page.isDisabled('#qvx-langmap-actions button'), true);
});

test('Spain and Mexico offer Spanish once; it stays ticked while one of them is selected', async () => {
  await reset();
  await country('es');
  await country('mx');
  assert.equal(await hint(), 'From: Spain, Mexico. Tick the languages you want (shared ones count once).');
  const offered = (await ticks()).map(([c]) => c);
  assert.equal(offered.filter((c) => c === 'es').length, 1);
  assert.deepEqual(offered, ['eu', 'ca', 'en', 'gl', 'es'], 'sorted by display name');
  await w.page.check('#qvx-langmap-available input[data-code="es"]');
  assert.equal(await w.page.isEnabled('#qvx-langmap-actions button'), true);
  await country('mx');
  assert.deepEqual((await picker()).selected, ['es']);
  assert.deepEqual((await ticks()).find(([c]) => c === 'es'), ['es', true]);
  await country('es');
  const st = await picker();
  assert.deepEqual([st.selected, st.ticked], [[], []]);
  assert.equal(await w.page.isDisabled('#qvx-langmap-actions button'), true);
  const marked = await w.page.$$eval('#qvx-langmap-mapwrap path.qvx-selected', (p) => p.length);
  assert.equal(marked, 0);
});

test('the largest country lists its forty languages, each with its name and code', async () => {
  await reset();
  await country('us');
  const rows = await w.page.$$eval('#qvx-langmap-available label', (l) => l.map((x) => [x.querySelector('.qvx-langmap-nm').textContent, x.querySelector('small').textContent]));
  assert.equal(rows.length, 40);
  assert.ok(rows.some(([n, c]) => n === 'Portuguese (Brazil)' && c === 'pt-BR'));
  assert.deepEqual(await w.page.$$eval('#qvx-langmap-mapwrap path.qvx-selected', (p) => p.map((x) => x.id)), ['us']);
});

test('Greenland is not supported: its tooltip says so, a click does nothing; a lit country lights up on hover', async () => {
  await reset();
  const box = await w.page.evaluate(() => {
    const r = document.querySelector('path#gl').getBoundingClientRect();
    return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
  });
  await w.page.mouse.move(box.x, box.y);
  await until(w.page, () => !document.querySelector('.qvx-langmap-tip').hidden);
  assert.equal(await w.page.textContent('.qvx-langmap-tip'), 'Greenland — not supported');
  const tip = await w.page.evaluate(() => {
    const wrap = document.getElementById('qvx-langmap-mapwrap').getBoundingClientRect();
    const t = document.querySelector('.qvx-langmap-tip');
    return [parseFloat(t.style.left) + wrap.left, parseFloat(t.style.top) + wrap.top];
  });
  assert.ok(Math.abs(tip[0] - (box.x + 12)) <= 1.5 && Math.abs(tip[1] - (box.y + 12)) <= 1.5, JSON.stringify([tip, box]));
  await country('gl');
  assert.deepEqual((await picker()).selected, []);
  const br = await w.page.evaluate(() => {
    const r = document.querySelector('path#br').getBoundingClientRect();
    return { x: r.x + r.width * 0.55, y: r.y + r.height * 0.4 };
  });
  await w.page.mouse.move(br.x, br.y);
  await until(w.page, () => document.querySelector('path#br').classList.contains('qvx-hover'));
  assert.equal(await w.page.textContent('.qvx-langmap-tip'), 'Brazil');
  assert.equal(await w.page.evaluate(() => getComputedStyle(document.querySelector('path#br')).fill), 'rgb(26, 122, 74)');
  await w.page.mouse.move(1, 1);
  assert.equal(await w.page.evaluate(() => document.querySelector('path.qvx-hover')), null);
});

test('keyboard: Enter and Space on a focused lit country toggle it', async () => {
  await reset();
  await w.page.focus('path#jp');
  await w.page.keyboard.press('Enter');
  assert.deepEqual((await picker()).selected, ['jp']);
  await w.page.keyboard.press(' ');
  assert.deepEqual((await picker()).selected, []);
});

test('country search: starts-with first, then contains or code; a match is selected and never deselected', async () => {
  const search = async (text, byLetter) => {
    await w.page.fill('#qvx-langmap-search', '');
    if (!byLetter) return w.page.fill('#qvx-langmap-search', text);
    for (const ch of text) await w.page.type('#qvx-langmap-search', ch);
  };
  const cases = [
    ['united', true, ['ae']],
    ['united k', true, ['ae', 'gb']],
    ['us', false, ['at']],
    ['UNITED K', false, ['gb']],
    ['france', true, ['fi', 'fr']],
  ];
  for (const [text, byLetter, want] of cases) {
    await reset();
    await search(text, byLetter);
    assert.deepEqual((await picker()).selected, want, text);
  }
  assert.equal(await w.page.evaluate(() => document.querySelector('path#fr').classList.contains('qvx-jump')), true);
  await w.page.click('.qvx-langmap-clear');
  assert.equal(await w.page.inputValue('#qvx-langmap-search'), '');
  assert.equal(await w.page.$$eval('#qvx-langmap-mapwrap path.qvx-selected, #qvx-langmap-mapwrap path.qvx-jump', (p) => p.length), 0);
});

test('in the wizard, applying adds only codes not picked yet, after the picks, and closes the overlay', async () => {
  await reset();
  await w.page.evaluate(() => window.QvxLangMap.close());
  await w.page.check('[data-setup-lang="de"]');
  await w.page.click('#qvx-langmap-open-btn');
  await until(w.page, () => document.getElementById('qvx-langmap').classList.contains('is-open'));
  assert.deepEqual(await w.page.$$eval('#qvx-langmap-current input', (b) => b.map((x) => [x.dataset.code, x.checked, x.disabled])), [['de', true, true]]);
  await country('at');
  await country('fr');
  for (const c of ['fr', 'de', 'it']) await w.page.check(`#qvx-langmap-available input[data-code="${c}"]`);
  await w.page.click('#qvx-langmap-actions button');
  await until(w.page, () => !document.getElementById('qvx-langmap').classList.contains('is-open'));
  assert.deepEqual(await w.page.evaluate(async () => (await import('/setup-langs.js')).PICKS), ['de', 'fr', 'it']);
  const st = await picker();
  assert.deepEqual([st.selected, st.ticked, st.current, st.setupMode], [[], [], ['de', 'fr', 'it'], true]);
  assert.equal(await w.page.textContent('#setup-lang-count'), '3 languages picked.');
});

test('the toolbar search filters the list by name or code', async () => {
  const shown = () => w.page.$$eval('#setup-langpicks .langpick', (r) => r.filter((x) => !x.hidden).map((x) => x.dataset.lang));
  await w.page.fill('#qvx-lang-chip-search', 'portu');
  assert.deepEqual(await shown(), ['pt', 'pt-BR']);
  await w.page.fill('#qvx-lang-chip-search', ' YUE ');
  assert.deepEqual(await shown(), ['yue']);
  assert.equal(await w.page.$$eval('#setup-langpicks .langpick.is-filtered-out', (r) => r.length), 104);
  await w.page.fill('#qvx-lang-chip-search', '');
  assert.equal((await shown()).length, 105);
  assert.deepEqual(w.errors, []);
});

test('a file that cannot load ends the opening with an alert naming it; the next opening tries again', async () => {
  const p = await h.open('setup.html', { viewport: { width: 600, height: 690 } });
  const alerts = [];
  p.page.on('dialog', (d) => { alerts.push(d.message()); d.dismiss(); });
  await p.page.evaluate(async () => (await import('/setup.js')).show(3));
  await until(p.page, () => document.querySelectorAll('#setup-langpicks .langpick').length > 0);
  let failData = true;
  await p.page.route('**/assets/langmap/qvx-country-langs.json', (r) => (failData ? r.fulfill({ status: 500, body: 'x' }) : r.fallback()));
  await p.page.route('**/assets/langmap/qvx-world-map.svg', (r) => r.fulfill({ status: 404, body: 'x' }));
  const openOnce = async () => {
    const n = alerts.length;
    await p.page.click('#qvx-langmap-open-btn');
    for (let i = 0; i < 400 && alerts.length === n; i++) await new Promise((r) => setTimeout(r, 50));
    assert.equal(await p.page.evaluate(() => document.getElementById('qvx-langmap').classList.contains('is-open')), false);
  };
  await openOnce();
  assert.equal(alerts.at(-1), 'Could not load country language map.');
  failData = false;
  await openOnce();
  assert.equal(alerts.at(-1), 'Could not load world map.');
  assert.equal(await p.page.isHidden('#qvx-langmap'), true);
  await p.page.unroute('**/assets/langmap/qvx-world-map.svg');
  await p.page.click('#qvx-langmap-open-btn');
  await until(p.page, () => document.querySelectorAll('#qvx-langmap-mapwrap path.qvx-lit').length === 179);
  assert.ok(p.errors.some((e) => e.includes('[qvx-langmap]')));
  await p.close();
});

// The panel as host: a signed-in account whose languages the node side answers.
test('in the panel, applying makes the ticked languages the whole list; Escape closes only the overlay', async () => {
  const posts = [];
  let langs = { available: [{ code: 'de', name: 'German' }, { code: 'es', name: 'Spanish' }, { code: 'fr', name: 'French' }, { code: 'en', name: 'English' }], chosen: ['de', 'fr'], default: 'en' };
  const p = await h.open('index.html', {
    storage: { 'qvx.setup.v5': { done: true }, 'qvx.activation.v5': { token: 'tok', storedAt: 1 } },
    fetch: async ({ path, method, body }) => {
      if (path === '/api/tessivane/languages' && method === 'POST') {
        const b = JSON.parse(body);
        posts.push(b);
        langs = { ...langs, chosen: b.languages };
      }
      if (path.startsWith('/api/tessivane/languages')) return { body: { ok: true, ...langs } };
      return { status: 404, body: { ok: false, error: 'no' } };
    },
  });
  await until(p.page, () => !!document.getElementById('qvx-langmap-open-btn'));
  assert.equal(await p.page.getAttribute('#qvx-lang-chip-search', 'aria-label'), 'Language Search — filter by name or code');
  await p.page.click('#qvx-langmap-open-btn');
  await until(p.page, () => document.querySelectorAll('#qvx-langmap-mapwrap path.qvx-lit').length > 0);
  assert.deepEqual(await p.page.$$eval('#qvx-langmap-current small', (s) => s.map((x) => x.textContent)), ['fr', 'de']);
  await country('es', p);
  // The host's names come first: "es" is the server's "Spanish".
  await p.page.check('#qvx-langmap-available input[data-code="es"]');
  await p.page.keyboard.press('Escape');
  assert.equal(await p.page.isHidden('#qvx-langmap'), true);
  const hides = async () => (await p.calls()).filter((c) => c.kind === 'shell' && c.op === 'window:hide').length;
  assert.equal(await hides(), 0, 'Escape closed only the overlay');
  await p.page.click('#qvx-langmap-open-btn');
  await until(p.page, () => document.getElementById('qvx-langmap').classList.contains('is-open'));
  assert.deepEqual((await picker(p)).ticked, ['es'], 'the selection survives closing');
  await p.page.click('#qvx-langmap-actions button');
  await until(p.page, () => document.querySelectorAll('#langpicks .langpick.is-on').length === 2);
  assert.deepEqual(posts, [{ languages: ['es'] }]);
  assert.equal(await p.page.isHidden('#qvx-langmap'), true);
  assert.deepEqual((await picker(p)).current, ['es']);
  await p.page.evaluate(() => document.activeElement && document.activeElement.blur());
  await p.page.keyboard.press('Escape');
  await until(p.page, () => window.__qvxFake.calls.some((c) => c.op === 'window:hide'));
  await p.close();
});
