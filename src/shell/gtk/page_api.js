// The page API: one frozen global, installed before any page script runs.
// Every call goes to the core through the "qvx" message handler and comes back
// as a JSON text {ok, value} or {ok: false, error}; events arrive through
// __deliver with the event as a JSON text.
(() => {
  'use strict';
  const LABEL = '@LABEL@';
  // The server origin of this build (an https origin without a trailing
  // slash), written in by the shell from its configuration: the pages are
  // embedded files and must not carry a host of their own.
  const SERVER = '@SERVER@';
  // The product website's origin, the same way: the About tab links there.
  const SITE = '@SITE@';
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qvx;

  // A long answer is held by the core, which replies with its name; the
  // page reads it from its own origin. Answers settle in the order the
  // replies came, so one that is still being read keeps the later ones back.
  let settled = Promise.resolve();
  const readHeld = (id) => fetch('/.held/' + id, { cache: 'no-store' }).then((res) => {
    if (!res.ok) throw 'the answer was lost on its way to the page';
    return res.text();
  });
  // A long text can go beside its message, as [name, text]: it crosses as
  // itself, neither escaped into the JSON here nor parsed out of it by the
  // core, which puts it in the member of args that "attach" names.
  const post = (msg, attached) => {
    if (!handler) return Promise.reject('the page bridge is not available here');
    const sent = attached ? [JSON.stringify({ ...msg, attach: attached[0] }), attached[1]] : JSON.stringify(msg);
    return handler.postMessage(sent).then((text) => {
      const r = JSON.parse(text);
      const whole = r.held ? readHeld(r.held).then(JSON.parse) : r;
      const inTurn = settled.then(() => whole);
      settled = inTurn.catch(() => {});
      return inTurn;
    }).then((r) => {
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

  const shell = (op, args, attached) => post({ kind: 'shell', op, args: args || {} }, attached);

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

  // The shell's HTTP fetch: fetch-shaped, answered with the page's own
  // Response class. The core reaches only the server origin; anything else is
  // refused there. An AbortSignal in init cancels the transfer.
  const toBase64 = (bytes) => {
    let bin = '';
    for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(bin);
  };
  const fromBase64 = (text) => {
    const bin = atob(text);
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  };
  // Text without lone surrogates travels as itself (the core sends its
  // UTF-8); anything else as bytes in Base64. The engine's own check is a
  // hundred times quicker than a pattern over a 16 KB body.
  const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?:^|[^\uD800-\uDBFF])[\uDC00-\uDFFF]/;
  const wellFormed = (text) => (typeof text.isWellFormed === 'function' ? text.isWellFormed() : !LONE_SURROGATE.test(text));
  const bodyText = (body) => {
    if (typeof body === 'string') return wellFormed(body) ? body : null;
    if (body instanceof URLSearchParams) return body.toString();
    return null;
  };
  const bodyBytes = async (body) => {
    if (body == null) return null;
    if (typeof body === 'string') return new TextEncoder().encode(body);
    if (body instanceof URLSearchParams) return new TextEncoder().encode(body.toString());
    if (body instanceof ArrayBuffer) return new Uint8Array(body);
    if (ArrayBuffer.isView(body)) return new Uint8Array(body.buffer, body.byteOffset, body.byteLength);
    if (body instanceof Blob) return new Uint8Array(await body.arrayBuffer());
    throw new TypeError('this kind of request body is not supported');
  };
  // A body goes to the shell in pieces this long, each beside its message:
  // each message then stays small enough for WebKit to carry inline (up to
  // about 3.7 KB; a larger one goes through shared memory at about a
  // millisecond's cost), and all of them go out at once. A cut never falls
  // inside a surrogate pair; Base64 is cut at whole groups.
  const PIECE = 3400;
  const pieces = (text) => {
    const out = [];
    for (let i = 0; i < text.length;) {
      let j = Math.min(text.length, i + PIECE);
      if (j < text.length && text.charCodeAt(j) >= 0xDC00 && text.charCodeAt(j) <= 0xDFFF) j--;
      out.push(text.slice(i, j));
      i = j;
    }
    return out;
  };
  // The page names each of its requests; the shell keeps them apart by window too.
  const requestId = () => {
    const r = crypto.getRandomValues(new Uint32Array(2));
    return (r[0] & 0x1FFFFF) * 0x100000000 + r[1] + 1;
  };
  const abortError = (signal) => signal.reason !== undefined ? signal.reason : new DOMException('The operation was aborted.', 'AbortError');
  const netError = (e) => (e instanceof Error ? e : new TypeError(String(e)));
  const NULL_BODY = new Set([101, 103, 204, 205, 304]);

  const httpFetch = async (input, init) => {
    init = init || {};
    const isRequest = typeof Request !== 'undefined' && input instanceof Request;
    const url = isRequest ? input.url : String(input instanceof URL ? input.href : input);
    const method = String(init.method || (isRequest ? input.method : 'GET')).toUpperCase();
    const headers = new Headers(init.headers || (isRequest ? input.headers : undefined));
    const signal = init.signal || (isRequest ? input.signal : null);
    const text = init.body !== undefined ? bodyText(init.body) : null;
    const bytes = text !== null ? null : await bodyBytes(init.body !== undefined ? init.body : (isRequest && input.body ? await input.arrayBuffer() : null));
    if (init.body instanceof URLSearchParams && !headers.has('content-type'))
      headers.set('content-type', 'application/x-www-form-urlencoded;charset=UTF-8');
    else if (typeof init.body === 'string' && !headers.has('content-type'))
      headers.set('content-type', 'text/plain;charset=UTF-8');
    if (signal && signal.aborted) throw abortError(signal);
    const rid = requestId();
    const [key, parts] = text !== null ? ['text', pieces(text)] : bytes ? ['body', pieces(toBase64(bytes))] : [null, []];
    // Piece i's place in args, and the piece itself beside it.
    const place = (i) => (i < parts.length ? { part: i } : {});
    const piece = (i) => (i < parts.length ? [key, parts[i]] : undefined);
    // Set-up, body pieces and send go out together; the replies come in order.
    const setup = [shell('http:fetch', { rid, url, method, headers: [...headers.entries()], ...place(0) }, piece(0))];
    for (let i = 1; i < parts.length - 1; i++) setup.push(shell('http:fetch', { rid, ...place(i) }, piece(i)));
    const last = parts.length > 1 ? parts.length - 1 : parts.length;
    const sent = shell('http:fetch_send', { rid, ...place(last) }, piece(last));
    sent.catch(() => {});
    const cancel = (op) => shell(op, { rid }).catch(() => {});
    let onAbort = null;
    const aborted = new Promise((_, reject) => {
      if (!signal) return;
      onAbort = () => { cancel('http:fetch_cancel'); reject(abortError(signal)); };
      if (signal.aborted) onAbort(); else signal.addEventListener('abort', onAbort, { once: true });
    });
    aborted.catch(() => {});
    // A shell answer, or the abort if it comes first; a failure as fetch tells it.
    const untilAborted = async (p) => {
      try {
        return await Promise.race([p, aborted]);
      } catch (e) {
        if (signal && signal.aborted) throw abortError(signal);
        throw netError(e);
      }
    };
    await untilAborted(Promise.all(setup));
    const head = await untilAborted(sent);
    const nullBody = NULL_BODY.has(head.status) || method === 'HEAD';
    const answer = (body) => {
      const response = new Response(nullBody ? null : body,
        { status: head.status, statusText: head.statusText || '', headers: head.headers });
      Object.defineProperty(response, 'url', { value: head.url || url });
      return response;
    };
    // The whole answer came with its head, or its first piece did and the
    // rest are asked for at once, each by its place.
    if (head.done) {
      const isText = head.text !== undefined;
      let whole = isText ? head.text : head.data;
      if (head.pieces > 1) {
        const rest = [];
        for (let part = 1; part < head.pieces; part++) rest.push(shell('http:fetch_read_body', { rid, part }));
        const all = Promise.all(rest);
        all.catch(() => {});
        whole += (await untilAborted(all)).map((p) => (isText ? p.text : p.data)).join('');
      }
      return answer(isText ? whole : fromBase64(whole));
    }
    let controllerRef = null;
    if (signal) signal.addEventListener('abort', () => { if (controllerRef) try { controllerRef.error(abortError(signal)); } catch (_) {} }, { once: true });
    const stream = new ReadableStream({
      start: (c) => { controllerRef = c; },
      pull: async (c) => {
        try {
          const chunk = await shell('http:fetch_read_body', { rid });
          if (chunk.done) { c.close(); controllerRef = null; } else c.enqueue(fromBase64(chunk.data));
        } catch (e) {
          controllerRef = null;
          c.error(signal && signal.aborted ? abortError(signal) : netError(e));
        }
      },
      cancel: () => { controllerRef = null; return cancel('http:fetch_cancel_body'); },
    });
    if (nullBody) cancel('http:fetch_cancel_body');
    return answer(stream);
  };

  const api = {
    label: LABEL,
    server: SERVER,
    site: SITE,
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
    fetch: httpFetch,
    __deliver,
  };
  Object.defineProperty(window, '__QVX__', { value: Object.freeze(api), writable: false, configurable: false });
})();
