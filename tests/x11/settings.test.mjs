// The settings panel's Home, Settings and About tabs in the real program
// under a private X server: signed in from storage, each tab is drawn with
// its controls, the native answers reach the pickers, What's New is read
// from the embedded page set, and nothing goes wrong on the error stream.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startDesktop, startApp } from '../lib/desktop.mjs';

let desk, app;

// A finished setup and a stored sign-in, so the panel opens on its tabs.

const IN_MAIN = `
  await api.window.show();
  await until(() => !$('#body').hidden, 'the tabs');
  const shown = (id) => $('.tab-pane[data-pane="' + id + '"]:not([hidden])');
  const open = async (id) => {
    $('#tabs .tab[data-tab="' + id + '"]').click();
    await until(() => shown(id) && shown(id).innerHTML !== '', id);
    return shown(id);
  };
  const heads = (pane) => [...pane.querySelectorAll('.sect > h4')].map((h) => h.textContent);
  const out = {};

  let pane = await open('home');
  // The window list has been asked of the core when the free option is
  // followed by what it answered (or by nothing at all on a bare desktop).
  await sleep(500);
  out.home = { heads: heads(pane), status: pane.querySelector('.attach-status').textContent,
    attach: [...pane.querySelectorAll('#attach-pick option')].map((o) => o.textContent) };

  pane = await open('set');
  await until(() => { const o = $('#mic-pick option'); return o && (document.querySelectorAll('#mic-pick option').length > 1 || o.textContent !== 'System default'); }, 'the microphone list');
  out.set = { heads: heads(pane), keys: [...pane.querySelectorAll('.keybtn')].map((b) => b.textContent),
    mic: [...pane.querySelectorAll('#mic-pick option')].map((o) => o.textContent),
    update: $('#qvx-update-install').textContent,
    // The pane scrolls in #body: what is wider than it scrolls there.
    width: $('#body').scrollWidth, inner: $('#body').clientWidth };

  pane = await open('about');
  await until(() => !$('#about-news').textContent.startsWith('Loading'), "What's New");
  out.about = { heads: heads(pane), ships: pane.querySelectorAll('.about-ship').length,
    news: $('#about-news').textContent.slice(0, 200),
    reload: !!pane.querySelector('[data-about-news-reload]') };
  return out;`;

before(async () => {
  desk = await startDesktop({ wm: true });
  app = startApp(desk, {
    evalIn: { label: 'main', script: IN_MAIN },
    storage: { 'qvx.activation.v5': { token: 'tok', storedAt: Date.now() } },
  });
});

after(async () => {
  await app?.stop();
  await desk?.stop();
});

// Lines of the panel's error bridge at error level.
const panelErrors = (text) => text.split('\n').filter((l) => /^\[webview:main\] error:/.test(l));

test('Home, Settings and About are drawn in the real panel without errors', async () => {
  const r = await app.result(60000, 'main');
  assert.equal(r.ok, true, JSON.stringify(r) + '\n' + app.stderr);
  const { home, set, about } = r.value;
  assert.deepEqual(home.heads.slice(0, 5), ['Connect to a window', 'After you hit the puck', 'Read it out loud', 'The frames', 'Send to']);
  assert.equal(home.heads.at(-1), 'Keep up');
  assert.equal(home.status, 'Free mode — reads wherever the puck sits');
  assert.equal(home.attach[0], 'Free mode — works everywhere');
  assert.equal(home.attach.includes('Tessivane™'), false, 'our own windows are not offered');

  assert.deepEqual(set.heads, ['Connect to a window', 'Hardware', 'Talk button', 'Presets', 'History', 'Window', 'Updates']);
  assert.equal(set.keys.length, 3);
  assert.equal(set.update, 'Check now');
  assert.ok(set.mic.length >= 1);
  assert.ok(set.width <= set.inner, `no sideways scrolling: ${set.width} > ${set.inner}`);

  assert.deepEqual(about.heads, ['Tessivane™', "What's New"]);
  assert.equal(about.reload, false, `What's New read from the page set: ${about.news}`);
  assert.ok(about.ships > 0 || about.news === 'No ships in the last 90 days.', about.news);
  assert.deepEqual(panelErrors(app.stderr), []);
});
