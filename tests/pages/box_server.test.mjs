// The box page against the stand-in server's read routes (the page harness
// forwards the shell's fetch to it): the current shape past the overlap, the
// older shape, a refusal, an HTML page and a slow answer, and what the
// server received.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPages, until } from './lib/browser.mjs';
import { startServer } from '../server/server.mjs';

let h, server;
before(async () => { [h, server] = await Promise.all([startPages(), startServer({ port: 0 })]); });
after(async () => { await h?.stop(); await server?.stop(); });

const PREFS = { uiLang: 'en', langs: ['de', 'fr'], ladder: { de: { name: 'German', colour: '#e0524f', seat: 1 } } };

async function openBox() {
  server.reset();
  const p = await h.open('box.html', {
    label: 'box', viewport: { width: 420, height: 260 }, fetch: { origin: server.origin, caFile: server.caFile },
    storage: { 'qvx.activation.v5': { token: 'tok-9', storedAt: 1 }, 'qvx.prefs.v5': PREFS },
    answers: { 'invoke:capture_box': { changed: true, image: 'data:image/png;base64,iVBORw0KGgo=' } },
  });
  await until(p.page, () => document.readyState === 'complete');
  await p.page.evaluate(async () => { window.__box = await import('/box.js'); });
  p.read = async () => {
    await p.clearCalls();
    await p.push('qvx:read', {});
    await until(p.page, () => window.__qvxFake.calls.some((c) => c.name === 'capture_box'));
    await until(p.page, () => !window.__box.state.busy);
    return p.calls();
  };
  p.title = () => p.page.evaluate(() => document.getElementById('title').textContent);
  return p;
}
const translations = (calls) => calls.filter((c) => c.event === 'qvx:translations').map((c) => c.payload);

test('the current shape: only the lines past the overlap come back, grouped by language', async () => {
  const p = await openBox();
  const [first] = translations(await p.read());
  assert.deepEqual(first.by_lang, {
    de: { lines: [{ src: 'Hallo zusammen', out: 'Hello everyone' }] },
    fr: { lines: [{ src: 'on y va ?', out: 'shall we go?' }] },
  });
  assert.deepEqual(first.langs.map((l) => [l.code, l.name]), [['de', 'German'], ['fr', 'fr']]);
  // The chat moves on by one line: only that line is new.
  server.read.chat.push({ lang: 'fr', src: 'merci', out: 'thanks' });
  const [second] = translations(await p.read());
  assert.deepEqual(second.by_lang, { fr: { lines: [{ src: 'merci', out: 'thanks' }] } });
  const sent = server.received().filter((r) => r.path === '/api/tessivane/read');
  assert.deepEqual(sent.map((r) => r.body.since), [[], ['Hallo zusammen', 'on y va ?', 'gg']]);
  assert.ok(sent.every((r) => r.headers.authorization === 'Bearer tok-9'));
  await until(p.page, () => true);
  assert.ok(server.received().some((r) => r.path === '/api/tessivane/usage-ping'));
  await p.close();
});

test('older shape, refusal, HTML and a slow answer', async () => {
  const cases = [
    ['older', () => { server.read.shape = 'older'; }, /^3 lines · en · stand-in · /],
    ['refusal', () => { server.read.shape = 'okfalse'; }, /^No reads left on this plan today\.$/],
    ['html', () => { server.fail('/api/tessivane/read', 'html'); }, /^The server refused the read \(200\)\.$/],
    ['not json', () => { server.read.shape = 'notjson'; }, /^The server refused the read \(200\)\.$/],
    ['bare', () => { server.read.shape = 'bare'; }, /^The server answered without any lines\.$/],
    ['slow', () => { server.fail('/api/tessivane/read', 'slow'); }, /^2 languages → en · [12]\.\ds$/],
  ];
  for (const [name, arrange, note] of cases) {
    const p = await openBox();
    arrange();
    await p.read();
    assert.match(await p.title(), note, name);
    await p.close();
  }
});
