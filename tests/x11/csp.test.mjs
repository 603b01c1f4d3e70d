// The pages run from the embedded store under the content security policy:
// modules and style sheets load from the local origin, inline script and
// script from anywhere else do not run.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startDesktop, startApp } from '../lib/desktop.mjs';

let desk, app;

const PROBE = `
  const violations = [];
  document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
  // An inline script, added the way an injected string would be.
  const s = document.createElement('script');
  s.textContent = 'window.__inlineRan = true;';
  document.head.appendChild(s);
  // A module from the store.
  const mod = await import('/lock.js').then((m) => Object.keys(m).length > 0, () => false);
  // A style sheet from the store.
  const link = document.createElement('link');
  link.rel = 'stylesheet';
  link.href = '/styles.css';
  const css = await new Promise((r) => { link.onload = () => r(true); link.onerror = () => r(false); document.head.appendChild(link); });
  // A script from outside the origin.
  const remote = await import('https://api.tessivane.example/x.js').then(() => true, () => false);
  // A missing script answers 404, not the settings page.
  const missing = await fetch('/no-such-module.js').then((r) => r.status);
  const headers = await fetch('/index.html').then((r) => r.headers.get('content-security-policy'));
  // A frame cannot be taken elsewhere: neither by navigation nor by a popup.
  location.href = 'https://api.tessivane.example/phish.html';
  const popup = window.open('https://api.tessivane.example/', '_blank');
  await sleep(500);
  const stillHere = location.origin;
  const stillAnswers = await __QVX__.invoke('is_dragging');
  await sleep(100);
  return { stillHere, stillAnswers, popup: popup === null, inlineRan: !!window.__inlineRan, mod, css, remote, missing, headers, violations };
`;

before(async () => {
  desk = await startDesktop({ wm: false });
  app = startApp(desk, { evalIn: { label: 'puck', script: PROBE } });
});

after(async () => {
  await app?.stop();
  await desk?.stop();
});

test('modules and style sheets load from the store; inline and remote script, navigation and popups are refused', async () => {
  const r = await app.result();
  assert.equal(r.ok, true, JSON.stringify(r));
  const v = r.value;
  assert.equal(v.mod, true, 'module loads');
  assert.equal(v.css, true, 'style sheet loads');
  assert.equal(v.inlineRan, false, 'inline script refused');
  assert.equal(v.remote, false, 'remote script refused');
  assert.equal(v.missing, 404);
  assert.equal(v.stillHere, 'qvx://localhost', 'navigation away is refused');
  assert.equal(v.stillAnswers, false);
  assert.equal(v.popup, true, 'no popup window');
  assert.match(v.headers, /script-src 'self'( 'sha256-[A-Za-z0-9+/=]+')+/);
  assert.ok(v.violations.includes('script-src-elem') || v.violations.includes('script-src'), JSON.stringify(v.violations));
});
