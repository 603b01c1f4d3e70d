// The stand-in's link-probe endpoints: "/api/tessivane/status" and its
// fallback "/health". Neither carries a token. Switches (in-process):
//   STATUS.mode   = "up" (default) | "maintenance" (state "maintenance")
//                 | "okfalse" (ok false) | "missing" (404, so "/health" decides)
//                 | "garbage" (200 with a body that is not JSON) | "500"
//   STATUS.health = "up" (default) | "down" (503)
// Failure modes shared with every path (html, 500, slow, drop, stall) come
// from server.fail(path, mode).
const json = (res, status, body) => {
  res.writeHead(status, { 'content-type': 'application/json' });
  res.end(typeof body === 'string' ? body : JSON.stringify(body));
};

const fresh = () => ({ mode: 'up', health: 'up' });

export const STATUS = {
  ...fresh(),
  reset() { Object.assign(this, fresh()); },
};

export const STATUS_ROUTES = [
  ['GET /api/tessivane/status', (req, res) => {
    switch (STATUS.mode) {
      case 'maintenance': return json(res, 200, { ok: true, state: 'maintenance' });
      case 'okfalse': return json(res, 200, { ok: false, error: 'down for a moment' });
      case 'missing': return json(res, 404, { ok: false, error: 'no such endpoint', code: 'not_found' });
      case 'garbage': res.writeHead(200, { 'content-type': 'text/plain' }); return res.end('fine');
      case '500': return json(res, 500, { ok: false, error: 'the stand-in server failed on purpose' });
      default: return json(res, 200, { ok: true, status: 'up', version: 'stand-in' });
    }
  }],
  ['GET /health', (req, res) => (STATUS.health === 'down' ? json(res, 503, { ok: false }) : json(res, 200, { ok: true }))],
];
