// The stand-in's update endpoints: the manifest "/tessivane/updates/stable.json"
// and one package "/tessivane/updates/package", and the minisign signing the
// tests do with a key pair made at test time (node's Ed25519 and BLAKE2b-512).
//
// Every signature carries the release it vouches for in its trusted comment,
// as the maker's signer writes it: tab-separated fields with "version:" and
// "platform:" (see releaseComment). Each platform's entry has its own.
//
// UPDATE.offer({ version, bytes, signedVersion?, tampered?, signature?, withLength?, chunks?, delayMs?, status? })
// makes the manifest offer `bytes` for every linux target, signed with the
// stand-in key as `signedVersion` (the manifest's version unless given) unless
// a signature is given; UPDATE.offer(null) answers 204. UPDATE.offerText(text)
// serves `text` as the manifest. The package is sent in `chunks` pieces
// `delayMs` apart.
// Test route: POST /__test/update-offer {mode, version?, signedVersion?}:
// "good" offers the package set with setPackage, "bad" the same signature
// over other bytes, "none" nothing, "long-version" a manifest whose version
// is 1,000,000 characters, "nested" 64 KiB of nested arrays as the version.
import { generateKeyPairSync, sign as edSign, createHash } from 'node:crypto';

const json = (res, status, body) => {
  res.writeHead(status, { 'content-type': 'application/json' });
  res.end(JSON.stringify(body));
};
const b64 = (buf) => Buffer.from(buf).toString('base64');

export const PLATFORMS = ['linux-x86_64', 'linux-aarch64'];

// The trusted comment of a release's signature.
export const releaseComment = (version, platform) =>
  `timestamp:${Math.floor(Date.now() / 1000)}\tfile:tessivane\tversion:${version}\tplatform:${platform}`;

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

const state = { key: null, offer: null, text: null, origin: '', bytes: null, version: '9.0.0', served: 0 };

export const UPDATE = {
  key() { if (!state.key) state.key = makeMinisignKey(); return state.key; },
  setOrigin(origin) { state.origin = origin; },
  // The package a page may switch to with /__test/update-offer.
  setPackage(bytes, version = '9.0.0') { state.bytes = Buffer.from(bytes); state.version = version; },
  offer(o) {
    state.text = null;
    if (o == null) { state.offer = null; return; }
    const bytes = Buffer.from(o.bytes);
    const signedVersion = o.signedVersion ?? o.version;
    // `tampered`: each signature is over other bytes, as a changed package shows.
    const signed = o.tampered ? Buffer.concat([bytes, Buffer.from('tampered')]) : bytes;
    const signatures = Object.fromEntries(PLATFORMS.map((p) =>
      [p, o.signature ?? UPDATE.key().sign(signed, releaseComment(signedVersion, p))]));
    state.offer = { withLength: true, chunks: 8, delayMs: 60, status: 200, ...o, bytes, signatures };
  },
  offerText(text) { state.offer = null; state.text = String(text); },
  served() { return state.served; },
  reset() { state.offer = null; state.text = null; state.served = 0; },
};

function manifest() {
  const o = state.offer;
  const entry = (p) => ({ url: `${state.origin}/tessivane/updates/package`, signature: o.signatures[p] });
  return { version: o.version, notes: 'stand-in update', pub_date: new Date().toISOString(),
    platforms: Object.fromEntries(PLATFORMS.map((p) => [p, entry(p)])) };
}

export const UPDATE_ROUTES = [
  ['GET /tessivane/updates/stable.json', (req, res) => {
    if (state.text !== null) { res.writeHead(200, { 'content-type': 'application/json' }); res.end(state.text); return; }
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
    const version = b.version || state.version;
    if (b.mode === 'long-version') {
      UPDATE.offerText(JSON.stringify({ version: '1.2.3-' + 'a'.repeat(1000000 - 6), platforms: {} }));
    } else if (b.mode === 'nested') {
      UPDATE.offerText('{"version":' + '['.repeat(32768) + ']'.repeat(32768) + '}');
    } else if (b.mode === 'none' || !state.bytes) {
      UPDATE.offer(null);
    } else {
      UPDATE.offer({ version, signedVersion: b.signedVersion || version, bytes: state.bytes, tampered: b.mode === 'bad' });
    }
    json(res, 200, { ok: true });
  }],
];
