// The stand-in's update endpoints: the manifest "/tessivane/updates/stable.json"
// and one package "/tessivane/updates/package", and the minisign signing the
// tests do with a key pair made at test time (node's Ed25519 and BLAKE2b-512).
//
// UPDATE.offer({ version, bytes, signature?, withLength?, chunks?, delayMs?, status? })
// makes the manifest offer `bytes` (signed with the stand-in key unless a
// signature is given) for every linux target; UPDATE.offer(null) answers 204.
// The package is sent in `chunks` pieces `delayMs` apart.
// Test route: POST /__test/update-offer {version, mode: "good" | "bad" | "none"}
// offers UPDATE.bytes signed well or badly, or nothing (so a page can switch).
import { generateKeyPairSync, sign as edSign, createHash } from 'node:crypto';

const json = (res, status, body) => {
  res.writeHead(status, { 'content-type': 'application/json' });
  res.end(JSON.stringify(body));
};
const b64 = (buf) => Buffer.from(buf).toString('base64');

// A minisign key pair: the public-key file as the program's setting takes it
// (Base64 of the whole file) and a signer that writes signature files.
export function makeMinisignKey(idByte = 0x42) {
  const { publicKey, privateKey } = generateKeyPairSync('ed25519');
  const raw = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url');
  const id = Buffer.alloc(8, idByte);
  const idHex = Buffer.from(id).reverse().toString('hex').toUpperCase();
  const pubFile = `untrusted comment: minisign public key ${idHex}\n${b64(Buffer.concat([Buffer.from('Ed'), id, raw]))}\n`;
  return {
    publicKey: b64(pubFile),
    // Base64 of a signature file over `data` (prehashed, as minisign writes by default).
    sign(data, trusted = `timestamp:${Math.floor(Date.now() / 1000)}\tfile:tessivane`) {
      const digest = createHash('blake2b512').update(data).digest();
      const sig = edSign(null, digest, privateKey);
      const global = edSign(null, Buffer.concat([sig, Buffer.from(trusted)]), privateKey);
      const file = `untrusted comment: signature from minisign secret key\n${b64(Buffer.concat([Buffer.from('ED'), id, sig]))}\n` +
        `trusted comment: ${trusted}\n${b64(global)}\n`;
      return b64(file);
    },
  };
}

const state = { key: null, offer: null, origin: '', bytes: null, version: '9.0.0', served: 0 };

export const UPDATE = {
  key() { if (!state.key) state.key = makeMinisignKey(); return state.key; },
  setOrigin(origin) { state.origin = origin; },
  // The package a page may switch to with /__test/update-offer.
  setPackage(bytes, version = '9.0.0') { state.bytes = Buffer.from(bytes); state.version = version; },
  offer(o) {
    if (o == null) { state.offer = null; return; }
    const bytes = Buffer.from(o.bytes);
    state.offer = { withLength: true, chunks: 8, delayMs: 60, status: 200, ...o, bytes,
      signature: o.signature ?? UPDATE.key().sign(bytes) };
  },
  served() { return state.served; },
  reset() { state.offer = null; state.served = 0; },
};

function manifest() {
  const o = state.offer;
  const entry = { url: `${state.origin}/tessivane/updates/package`, signature: o.signature };
  return { version: o.version, notes: 'stand-in update', pub_date: new Date().toISOString(),
    platforms: { 'linux-x86_64': entry, 'linux-aarch64': entry } };
}

export const UPDATE_ROUTES = [
  ['GET /tessivane/updates/stable.json', (req, res) => {
    if (!state.offer) { res.writeHead(204); res.end(); return; }
    json(res, 200, manifest());
  }],
  ['GET /tessivane/updates/package', (req, res) => {
    const o = state.offer;
    if (!o) return json(res, 404, { ok: false, error: 'no package', code: 'not_found' });
    if (o.status !== 200) return json(res, o.status, { ok: false, error: 'stand-in failure' });
    state.served += 1;
    res.writeHead(200, { 'content-type': 'application/octet-stream', ...(o.withLength ? { 'content-length': o.bytes.length } : {}) });
    const size = Math.ceil(o.bytes.length / o.chunks);
    let at = 0;
    const next = () => {
      if (res.destroyed) return;
      if (at >= o.bytes.length) { res.end(); return; }
      res.write(o.bytes.subarray(at, at + size));
      at += size;
      setTimeout(next, o.delayMs);
    };
    next();
  }],
  ['POST /__test/update-offer', (req, res, body) => {
    const b = body && typeof body === 'object' ? body : {};
    if (b.mode === 'none' || !state.bytes) UPDATE.offer(null);
    else {
      const bytes = state.bytes;
      const signature = b.mode === 'bad'
        ? UPDATE.key().sign(Buffer.concat([bytes, Buffer.from('tampered')]))
        : UPDATE.key().sign(bytes);
      UPDATE.offer({ version: b.version || state.version, bytes, signature });
    }
    json(res, 200, { ok: true });
  }],
];
