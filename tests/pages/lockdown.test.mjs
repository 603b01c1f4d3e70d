// The context-menu rule and image dragging.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fakePage, withPage } from './fake-window.mjs';

const el = (tagName, attrs = {}, parent = null) => ({
  nodeType: 1, tagName, parentElement: parent, parentNode: parent,
  getAttribute: (k) => (k in attrs ? attrs[k] : null),
});
const text = (parent) => ({ nodeType: 3, parentElement: parent, parentNode: parent });

test('the native menu shows only in text fields and what lies inside them', async () => {
  const page = fakePage({ api: { label: 'puck' } });
  let own = 0;
  await withPage(page, ['lockdown.js'], async () => {
    // The page's own handler (the puck's) still runs.
    page.window.addEventListener('contextmenu', () => { own += 1; });
    const body = el('BODY');
    const editor = el('DIV', { contenteditable: '' }, body);
    const cases = [
      [el('INPUT', {}, body), false],
      [el('textarea', {}, body), false],
      [editor, false],
      [el('SPAN', {}, editor), false],
      [text(el('P', {}, el('DIV', { contenteditable: 'TRUE' }, body))), false],
      [el('DIV', { contenteditable: 'false' }, body), true],
      [el('CANVAS', {}, body), true],
      [text(el('BUTTON', {}, body)), true],
      [body, true],
      [null, true],
    ];
    for (const [target, prevented] of cases)
      assert.equal(page.fire('contextmenu', { target }), prevented, JSON.stringify(target?.tagName ?? target));
  });
  assert.equal(own, 10);
});

test('images cannot be dragged; other things can', async () => {
  const page = fakePage({ api: { label: 'box' } });
  await withPage(page, ['lockdown.js'], async () => {
    assert.equal(page.fire('dragstart', { target: el('IMG') }), true);
    assert.equal(page.fire('dragstart', { target: el('img') }), true);
    assert.equal(page.fire('dragstart', { target: el('A') }), false);
    assert.equal(page.fire('dragstart', { target: text(el('P')) }), false);
  });
});
