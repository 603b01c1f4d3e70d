// The helpers every page script of the desktop tests may use. startApp puts
// them in front of each script it hands the program (an async function body
// run in a window's page); the script itself runs in a scope of its own, so
// a name it declares again only shadows the helper.
export const PAGE_HELPERS = `
  const api = globalThis.__QVX__;
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const $ = (selector) => document.querySelector(selector);
  const $$ = (selector) => [...document.querySelectorAll(selector)];
  // The first truthy answer of pred (which may be async), or false once ms
  // have passed.
  const within = async (pred, ms = 30000) => {
    const end = Date.now() + ms;
    for (;;) {
      const v = await pred();
      if (v) return v;
      if (Date.now() > end) return false;
      await sleep(50);
    }
  };
  // The same, but a timeout is an error that says what was waited for.
  const until = async (pred, what = String(pred), ms = 30000) => {
    const v = await within(pred, ms);
    if (!v) throw new Error('timed out waiting for ' + what);
    return v;
  };
  // A command's outcome as data: { ok: true, v } or { ok: false, e }.
  const inv = (name, args) => api.invoke(name, args).then((v) => ({ ok: true, v }), (e) => ({ ok: false, e: String(e) }));
  // A line in the program's log under this window's name.
  const log = (msg, level = 'info') => api.invoke('log_js', { level, window: api.label, msg });
  // The settings panel has booted once its footer carries the version.
  const panelBooted = () => until(() => $('#foot-size') && $('#foot-size').textContent.includes(' · v'), 'the panel booted');
  // The panel's typed sign-in, sent with the stand-in server's account.
  const typeSignIn = async (login = 'ana', password = 'sesame-Pw-7') => {
    await panelBooted();
    $('#btn-type-account').click();
    $('#gf-login').value = login;
    $('#gf-pass').value = password;
    $('#gf-go').click();
  };
`;

// The program may hand a script over while its page is still parsing, before
// the page's own modules have run and set up their listeners: the script
// waits for the page's load, so what it drives is there.
export const pageScript = (body) => `${PAGE_HELPERS}
  if (document.readyState !== 'complete') await new Promise((r) => addEventListener('load', r, { once: true }));
  return await (async () => {
${body}
  })();`;
