// The page API: one frozen global, installed before any page script runs.
// Every call goes to the core through the "qvx" message handler and comes back
// as a JSON text {ok, value} or {ok: false, error}; events arrive through
// __deliver with the event as a JSON text.
(() => {
  'use strict';
  const LABEL = '@LABEL@';
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qvx;

  const post = (msg) => {
    if (!handler) return Promise.reject('the page bridge is not available here');
    return handler.postMessage(JSON.stringify(msg)).then((text) => {
      const r = JSON.parse(text);
      if (r.ok) return r.value;
      throw r.error;
    });
  };

  const listeners = new Map();  // event -> Map(id -> handler)
  let nextId = 1;

  const listen = (event, fn) => {
    const id = nextId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, fn);
    return Promise.resolve(() => unlisten(event, id));
  };
  const unlisten = (event, id) => {
    const m = listeners.get(event);
    if (m) m.delete(id);
  };
  const __deliver = (text) => {
    let e;
    try { e = JSON.parse(text); } catch (_) { return; }
    const m = listeners.get(e.event);
    if (!m) return;
    for (const fn of [...m.values()]) {
      try { fn({ event: e.event, payload: e.payload, windowLabel: e.source || null }); }
      catch (err) { setTimeout(() => { throw err; }); }
    }
  };

  const shell = (op, args) => post({ kind: 'shell', op, args: args || {} });

  // Window operations, for this window or another by label. Positions and
  // sizes come back in physical pixels, as {x, y} and {width, height}.
  const windowOps = (label) => Object.freeze({
    label,
    scaleFactor: () => shell('window:scale_factor', { label }),
    innerPosition: () => shell('window:inner_position', { label }),
    outerPosition: () => shell('window:outer_position', { label }),
    innerSize: () => shell('window:inner_size', { label }),
    outerSize: () => shell('window:outer_size', { label }),
    isVisible: () => shell('window:is_visible', { label }),
    isMinimized: () => shell('window:is_minimized', { label }),
    isFocused: () => shell('window:is_focused', { label }),
    isAlwaysOnTop: () => shell('window:is_always_on_top', { label }),
    title: () => shell('window:title', { label }),
    show: () => shell('window:show', { label }),
    hide: () => shell('window:hide', { label }),
    minimize: () => shell('window:minimize', { label }),
    unminimize: () => shell('window:unminimize', { label }),
    setFocus: () => shell('window:set_focus', { label }),
    center: () => shell('window:center', { label }),
    // {x, y} in logical pixels unless `physical` is true.
    setPosition: (x, y, physical) => shell('window:set_position', { label, x, y, physical: !!physical }),
    setSize: (width, height, physical) => shell('window:set_size', { label, width, height, physical: !!physical }),
    setAlwaysOnTop: (on) => shell('window:set_always_on_top', { label, on: !!on }),
    startDragging: () => shell('window:start_dragging', { label }),
    // direction: "North", "NorthEast", ..., "West", "NorthWest"
    startResizeDragging: (direction) => shell('window:start_resize_dragging', { label, direction }),
    currentMonitor: () => shell('window:current_monitor', { label }),
    primaryMonitor: () => shell('window:primary_monitor', { label }),
    availableMonitors: () => shell('window:available_monitors', { label }),
    cursorPosition: () => shell('window:cursor_position', { label }),
  });

  const api = {
    label: LABEL,
    invoke: (name, args) => post({ kind: 'invoke', name: String(name), args: args == null ? {} : args }),
    listen,
    unlisten,
    emit: (event, payload) => post({ kind: 'emit', event: String(event), payload: payload === undefined ? null : payload }),
    emitTo: (label, event, payload) =>
      post({ kind: 'emit', target: String(label), event: String(event), payload: payload === undefined ? null : payload }),
    window: windowOps(LABEL),
    windows: Object.freeze({ get: (label) => windowOps(String(label)) }),
    app: Object.freeze({
      version: () => shell('app:version'),
      name: () => shell('app:name'),
      identifier: () => shell('app:identifier'),
    }),
    shell,
    __deliver,
  };
  Object.defineProperty(window, '__QVX__', { value: Object.freeze(api), writable: false, configurable: false });
})();
