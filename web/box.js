// The reading box page: its bar's controls. The read itself joins the Read
// button together with the read request.
import { makeLock } from './lock.js';

const $ = (id) => document.getElementById(id);

makeLock('box', '#read, #clear, #lock', $('lock'));

$('clear').addEventListener('click', () => {
  const out = $('out');
  out.textContent = '';
  out.hidden = true;
});

// ✕ only hides the box; the window lives for the whole run.
$('close').addEventListener('click', () => {
  const api = globalThis.__QVX__;
  if (api) api.window.hide().catch((e) => console.warn('[box] hide failed:', e));
});
