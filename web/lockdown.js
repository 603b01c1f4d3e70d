// Keeps a frame from behaving like a browser: no native context menu outside
// text fields (right-click Paste still works in the sign-in boxes; the pages'
// own context-menu handlers still run), and no image dragged out of a window,
// which would expose its asset path. Text selection is left alone.

const inTextField = (node) => {
  for (let el = node; el; el = el.parentElement || el.parentNode) {
    if (el.nodeType !== 1) continue;
    const tag = String(el.tagName || '').toUpperCase();
    if (tag === 'INPUT' || tag === 'TEXTAREA') return true;
    const ce = el.getAttribute && el.getAttribute('contenteditable');
    if (ce !== null && ce !== undefined && (ce === '' || ce.toLowerCase() === 'true')) return true;
  }
  return false;
};

window.addEventListener('contextmenu', (e) => {
  if (!inTextField(e.target)) e.preventDefault();
}, true);

window.addEventListener('dragstart', (e) => {
  const t = e.target;
  if (t && t.nodeType === 1 && String(t.tagName || '').toUpperCase() === 'IMG') e.preventDefault();
}, true);
