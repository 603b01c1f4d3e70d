// A small stand-in for a page's `window`, `console` and `__QVX__`, enough for
// the shared page modules to install themselves under node. Each load
// imports the module afresh, as a new page would.
import { pathToFileURL } from 'node:url';
import { join } from 'node:path';

const WEB = join(process.env.TESSIVANE_SOURCE || join(import.meta.dirname, '..', '..'), 'web');
let generation = 0;

export function fakePage({ api } = {}) {
  const listeners = new Map();
  const shown = [];  // what the page's own console showed
  const page = {
    window: {
      addEventListener(type, fn, capture) { (listeners.get(type) || listeners.set(type, []).get(type)).push({ fn, capture: !!capture }); },
      fetch: undefined,
    },
    console: {
      error: (...a) => shown.push(['error', a]),
      warn: (...a) => shown.push(['warn', a]),
      log: (...a) => shown.push(['log', a]),
    },
    shown,
    listeners,
    // Fires an event object at the window's listeners; true when a listener
    // prevented the default.
    fire(type, event) {
      let prevented = false;
      const e = { type, ...event, preventDefault() { prevented = true; } };
      for (const l of listeners.get(type) || []) l.fn(e);
      return prevented;
    },
  };
  if (api !== undefined) page.window.__QVX__ = api;
  return page;
}

// Runs `body` with the page's window and console as the globals, after the
// named modules of web/ have loaded into it.
export async function withPage(page, modules, body) {
  const saved = { window: globalThis.window, console: globalThis.console };
  globalThis.window = page.window;
  globalThis.console = page.console;
  try {
    const loaded = {};
    for (const m of modules) loaded[m] = await import(`${pathToFileURL(join(WEB, m)).href}?page=${generation++}`);
    return await body(loaded);
  } finally {
    globalThis.window = saved.window;
    globalThis.console = saved.console;
  }
}

// A page API whose invoke records calls and answers with `answer(name, args)`.
export function recordingApi({ label = 'box', answer = () => Promise.resolve(null), extra = {} } = {}) {
  const calls = [];
  return {
    calls,
    api: { label, invoke: (name, args) => { calls.push({ name, args }); return answer(name, args); }, ...extra },
  };
}
