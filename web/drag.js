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
