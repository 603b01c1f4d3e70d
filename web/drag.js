// Drag surfaces: a left press on an element marked `data-qvx-drag` asks the
// core to move the window with the cursor. The core places the window itself,
// so the window manager's move loop, and its snapping to screen edges, never
// takes part. Controls inside a surface keep their presses.

export const SURFACE = '[data-qvx-drag]';
export const EXEMPT = 'button, a, input, select, textarea, label, [data-no-drag]';

// Whether a press starts a drag: primary button, on a surface, not on a control.
export function startsDrag(event) {
  if (!event || event.button !== 0) return false;
  const target = event.target;
  if (!target || typeof target.closest !== 'function') return false;
  if (!target.closest(SURFACE)) return false;
  return !target.closest(EXEMPT);
}

export function onPress(event) {
  if (!startsDrag(event)) return;
  const api = globalThis.__QVX__;
  if (!api || typeof api.invoke !== 'function') return;
  // Not awaited: the drag runs on its own while the button is held.
  api.invoke('begin_manual_drag', { label: api.label }).catch((e) => {
    console.warn('[drag] failed:', typeof e === 'string' ? e : e && e.message);
  });
}

if (typeof document !== 'undefined') document.addEventListener('pointerdown', onPress);

// Resize handles: a left press on an element with `data-dir` ("North",
// "SouthEast", …) inside the root hands the gesture to the window manager's
// resize drag in that direction.
export function wireResizeHandles(root = globalThis.document, selector = '.rz[data-dir]') {
  const api = globalThis.__QVX__;
  for (const el of root.querySelectorAll(selector)) {
    el.addEventListener('pointerdown', (e) => {
      if (e.button !== 0 || !api) return;
      e.preventDefault();
      api.window.startResizeDragging(el.dataset.dir).catch((err) => {
        console.warn('[resize] failed:', typeof err === 'string' ? err : err && err.message);
      });
    });
  }
}
