// The real program records from a private PulseAudio server: the microphone
// list (monitors of outputs left out), a sine source recorded through
// start_recording/stop_recording and decoded here, a stereo 16-bit source
// chosen by its name with blanks around it, and the sound server going away
// in the middle of a recording.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startDesktop, startApp, waitFor, sleep } from '../lib/desktop.mjs';
import { startAudio } from '../lib/audio.mjs';
import { parseWav } from '../server/routes-talk.mjs';

let desk, audio, app, stopFeed;

const SCRIPT = `
  const fail = async (p) => { try { return await p; } catch (e) { return 'error: ' + e; } };
  const out = {};
  out.list = await fail(__QVX__.invoke('list_microphones'));
  out.start1 = await fail(__QVX__.invoke('start_recording', { deviceName: null }));
  await sleep(1500);
  out.sine = await fail(__QVX__.invoke('stop_recording'));
  out.start2 = await fail(__QVX__.invoke('start_recording', { deviceName: '  Line In ' }));
  await sleep(800);
  out.stereo = await fail(__QVX__.invoke('stop_recording'));
  out.cancelStart = await fail(__QVX__.invoke('start_recording', {}));
  out.cancel = await fail(__QVX__.invoke('cancel_recording'));
  out.afterCancel = await fail(__QVX__.invoke('stop_recording'));
  // The test ends the sound server about a second into this one.
  out.start3 = await fail(__QVX__.invoke('start_recording', { deviceName: 'Test Mic' }));
  await sleep(5000);
  out.cut = await fail(__QVX__.invoke('stop_recording'));
  out.listGone = await fail(__QVX__.invoke('list_microphones'));
  out.startGone = await fail(__QVX__.invoke('start_recording', {}));
  return out;
`;

let result;
before(async () => {
  audio = await startAudio({
    sources: [
      { kind: 'sine', name: 'testmic', description: 'Test Mic', rate: 48000, frequency: 440 },
      { kind: 'pipe', name: 'stereo16', description: 'Line In', rate: 44100, channels: 2, format: 's16le' },
    ],
    defaultSource: 'testmic',
  });
  // The line in sounds left +16384 and right -8192 in every frame, a tenth
  // of a second at a time.
  const chunk = Buffer.alloc(4410 * 4);
  for (let i = 0; i < 4410; i++) { chunk.writeInt16LE(16384, 4 * i); chunk.writeInt16LE(-8192, 4 * i + 2); }
  stopFeed = audio.feed('stereo16', chunk, 100);
  desk = await startDesktop({ wm: false });
  app = startApp(desk, { env: audio.env, evalIn: { label: 'puck', script: SCRIPT } });
  // The third start is the one recording when the server goes away.
  await waitFor(() => (app.stderr.match(/\[speak\] start_recording: /g) || []).length >= 4, 60000, 100);
  await sleep(1000);
  stopFeed();
  await audio.stop();
  audio = null;
  result = await app.result(60000, 'puck');
});

after(async () => {
  await app?.stop();
  await desk?.stop();
  await audio?.stop();
});

const wavOf = (b64) => {
  assert.equal(typeof b64, 'string', String(b64));
  assert.match(b64, /^[A-Za-z0-9+/]+={0,2}$/);
  assert.equal(b64.length % 4, 0);
  const wav = parseWav(Buffer.from(b64, 'base64'));
  assert.ok(wav, 'a PCM WAV file');
  return { wav, bytes: Buffer.from(b64, 'base64') };
};

test('the microphones of the sound server, the default marked, no monitors', () => {
  assert.ok(result.ok, JSON.stringify(result));
  assert.deepEqual(result.value.list, [{ name: 'Test Mic', is_default: true }, { name: 'Line In', is_default: false }]);
});

test('the default microphone records a 440 Hz sine into a mono 16-bit WAV at its own rate', () => {
  const v = result.value;
  assert.equal(v.start1, null);
  const { wav, bytes } = wavOf(v.sine);
  assert.equal(bytes.toString('latin1', 0, 4), 'RIFF');
  assert.deepEqual([wav.format, wav.channels, wav.rate, wav.byteRate, wav.blockAlign, wav.bits, wav.fmtSize],
    [1, 1, 48000, 96000, 2, 16, 16]);
  assert.equal(bytes.length, 44 + 2 * wav.frames);
  // About 1.5 s held (the machine may be slow; never less than a tap's 0.2 s).
  assert.ok(wav.frames >= 0.2 * 48000, `frames ${wav.frames}`);
  assert.ok(wav.peak > 0.05 && wav.rms > 0.02, `signal: peak ${wav.peak} rms ${wav.rms}`);
  // Nothing resampled: zero crossings give the source's 440 Hz at 48000 Hz.
  let crossings = 0;
  for (let i = 1; i < wav.frames; i++) {
    const a = bytes.readInt16LE(44 + 2 * (i - 1)), b = bytes.readInt16LE(44 + 2 * i);
    if ((a < 0 && b >= 0) || (a >= 0 && b < 0)) crossings++;
  }
  const hz = crossings / 2 / (wav.frames / 48000);
  assert.ok(Math.abs(hz - 440) < 10, `frequency ${hz}`);
  assert.match(app.stderr, /\[speak\] start_recording: Test Mic at 48000Hz, 1 channel\(s\)\n/);
  assert.match(app.stderr, /\[speak\] stop_recording: \d+ samples at 48000Hz, 1 channel\(s\), device "Test Mic"\n/);
});

test('a stereo 16-bit microphone chosen by name is mixed down to mono at its 44100 Hz', () => {
  const v = result.value;
  assert.equal(v.start2, null);
  assert.match(app.stderr, /\[speak\] start_recording: Line In at 44100Hz, 2 channel\(s\)\n/);
  const { wav } = wavOf(v.stereo);
  assert.deepEqual([wav.channels, wav.rate, wav.byteRate], [1, 44100, 88200]);
  assert.ok(wav.frames >= 0.2 * 44100, `frames ${wav.frames}`);
  // Each frame (16384/32767 + -8192/32767) / 2 = 0.125 becomes 4096.
  const { bytes } = wavOf(v.stereo);
  const values = new Set();
  for (let i = 0; i < wav.frames; i++) values.add(bytes.readInt16LE(44 + 2 * i));
  assert.deepEqual([...values], [4096]);
});

test('cancel drops the recording', () => {
  const v = result.value;
  assert.deepEqual([v.cancelStart, v.cancel, v.afterCancel], [null, null, null]);
  assert.match(app.stderr, /\[speak\] stop_recording: nothing was recording\n/);
});

test('the sound server going away mid-recording is logged and what arrived is kept', () => {
  const v = result.value;
  assert.equal(v.start3, null);
  assert.match(app.stderr, /\[tessivane\] microphone error: .+\n/);
  const { wav } = wavOf(v.cut);
  assert.ok(wav.frames >= 0.2 * 48000 && wav.peak > 0.05, `frames ${wav.frames} peak ${wav.peak}`);
  assert.match(String(v.listGone), /^error: could not read the microphone list: /);
  assert.equal(v.startGone, 'error: no microphone found — check Windows sound settings');
});
