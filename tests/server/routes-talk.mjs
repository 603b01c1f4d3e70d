// The stand-in's speech endpoint: "/api/tessivane/speak" (POST, bearer).
//
// It reads the WAV file the program sent (Base64 in `audio`): a body that is
// not a mono or multi-channel 16-bit PCM RIFF/WAVE file is refused with 400.
// What it heard is kept in TALK.last {rate, channels, frames, peak, rms, target,
// spoken}, and the answer is the scripted sentence. Switches (in-process):
//   TALK.shape = "current" (default)  {ok:true, text, heard, degraded:false, notice:null}
//              | "degraded"           the same with degraded:true and a notice
//              | "empty"              {ok:true, text:"", heard:""}
//              | "okfalse"            200 {ok:false, error, code}
//              | "html500"            500 with an HTML page (no JSON body)
//              | a function (body) -> answer object
//   TALK.text / TALK.heard: the sentence and what was heard.
// Failure modes shared with every path (html, 500, slow, drop, stall) come
// from server.fail(path, mode).
const json = (res, status, body) => {
  res.writeHead(status, { 'content-type': 'application/json' });
  res.end(typeof body === 'string' ? body : JSON.stringify(body));
};

const fresh = () => ({ shape: 'current', text: 'hello team', heard: 'hallo Team', last: null, calls: 0 });
export const TALK = {
  ...fresh(),
  reset() { Object.assign(this, fresh()); },
};

// The fields of a PCM WAV file and its samples' peak and RMS (0..1), or null
// when the bytes are not one.
export function parseWav(buf) {
  if (!Buffer.isBuffer(buf) || buf.length < 44) return null;
  if (buf.toString('latin1', 0, 4) !== 'RIFF' || buf.toString('latin1', 8, 12) !== 'WAVE') return null;
  if (buf.toString('latin1', 12, 16) !== 'fmt ' || buf.toString('latin1', 36, 40) !== 'data') return null;
  const f = {
    riffSize: buf.readUInt32LE(4), fmtSize: buf.readUInt32LE(16), format: buf.readUInt16LE(20),
    channels: buf.readUInt16LE(22), rate: buf.readUInt32LE(24), byteRate: buf.readUInt32LE(28),
    blockAlign: buf.readUInt16LE(32), bits: buf.readUInt16LE(34), dataSize: buf.readUInt32LE(40),
  };
  if (f.format !== 1 || f.bits !== 16 || f.dataSize !== buf.length - 44 || f.riffSize !== buf.length - 8) return null;
  let peak = 0, sum = 0;
  const n = Math.floor(f.dataSize / 2);
  for (let i = 0; i < n; i++) {
    const v = buf.readInt16LE(44 + 2 * i) / 32767;
    peak = Math.max(peak, Math.abs(v));
    sum += v * v;
  }
  return { ...f, frames: Math.floor(n / Math.max(1, f.channels)), peak, rms: n ? Math.sqrt(sum / n) : 0 };
}

function speak(req, res, body) {
  TALK.calls += 1;
  const b = body && typeof body === 'object' ? body : {};
  if (!/^Bearer \S+$/.test(String(req.headers.authorization || '')))
    return json(res, 401, { ok: false, error: 'Sign in first.', code: 'no_token' });
  const wav = typeof b.audio === 'string' && /^[A-Za-z0-9+/]*={0,2}$/.test(b.audio) ? parseWav(Buffer.from(b.audio, 'base64')) : null;
  if (!wav) return json(res, 400, { ok: false, error: 'The recording is not a WAV file.', code: 'bad_audio' });
  TALK.last = { ...wav, target: b.target, spoken: b.spoken };
  const shape = TALK.shape;
  if (typeof shape === 'function') return json(res, 200, shape(b));
  if (shape === 'empty') return json(res, 200, { ok: true, text: '', heard: '' });
  if (shape === 'okfalse') return json(res, 200, { ok: false, error: 'Speech is not part of your plan.', code: 'plan' });
  if (shape === 'html500') {
    res.writeHead(500, { 'content-type': 'text/html' });
    return res.end('<html><body>Internal error</body></html>');
  }
  const degraded = shape === 'degraded';
  return json(res, 200, {
    ok: true, text: TALK.text, heard: TALK.heard, degraded, notice: degraded ? 'Translated by the backup engine.' : null,
  });
}

export const TALK_ROUTES = [['POST /api/tessivane/speak', speak]];
