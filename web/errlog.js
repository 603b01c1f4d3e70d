// The error bridge: every page error, unhandled rejection, console error and
// console warning goes to the core's page log, because nobody sees a frame's
// own console. Loaded first by every page, so a module that fails to load is
// itself reported. It never throws, and never reports a failure of its own
// log call: a broken log path must not feed the bridge its own reports.

let label = 'unknown';
try {
  const l = window.__QVX__.label;
  if (typeof l === 'string' && l) label = l;
} catch (_) { /* outside the shell: "unknown" */ }

const isError = (v) => v instanceof Error || Object.prototype.toString.call(v) === '[object Error]';

const textOf = (part) => {
  try {
    if (isError(part)) return `${part.name}: ${part.message}\n${part.stack || ''}`;
    if (typeof part === 'string') return part;
    const json = JSON.stringify(part);
    if (typeof json === 'string') return json;
  } catch (_) { /* fall through to the plain string form */ }
  try { return String(part); } catch (_) { return '[unprintable]'; }
};

let reporting = false;
const report = (level, parts) => {
  // A report made while one is being sent (a console call inside the page
  // API, say) would only echo itself.
  if (reporting) return;
  reporting = true;
  try {
    const msg = parts.map(textOf).join(' ');
    const sent = window.__QVX__.invoke('log_js', { level, window: label, msg });
    if (sent && typeof sent.catch === 'function') sent.catch(() => {});
  } catch (_) {
    /* swallowed: see the head of this file */
  } finally {
    reporting = false;
  }
};

// Capture phase: a script or stylesheet that fails to load fires its error
// on the element, which only a capturing listener on the window sees.
window.addEventListener('error', (e) => {
  const target = e && e.target;
  if (target && target !== window && target.tagName) {
    report('error', [`failed to load ${target.src || target.href || target.tagName.toLowerCase()}`]);
    return;
  }
  const parts = [e.message, `${e.filename}:${e.lineno}:${e.colno}`];
  if (e.error !== undefined && e.error !== null) parts.push(e.error);
  report('error', parts);
}, true);

window.addEventListener('unhandledrejection', (e) => report('rejection', [e.reason]));

for (const [name, level] of [['error', 'console'], ['warn', 'warn']]) {
  const own = console[name];
  console[name] = function (...args) {
    report(level, args);
    return own.apply(this, args);
  };
}
