// A private PulseAudio server for the desktop tests: its own socket, home and
// runtime folder, no default script, and only the sources a test asks for.
// The program reaches it through PULSE_SERVER in `env`. Everything it starts,
// it ends.
//
//   const audio = await startAudio({ sources: [
//     { kind: 'sine', name: 'testmic', description: 'TestMic', rate: 48000, frequency: 440 },
//     { kind: 'pipe', name: 'stereo16', description: 'Line In', rate: 44100, channels: 2, format: 's16le' },
//   ], defaultSource: 'testmic' });
//   startApp(desk, { env: audio.env }); ... audio.pactl(['list', 'short', 'sources']); await audio.stop();
//
// "sine" is module-sine-source (32-bit float mono); "pipe" is a pipe source
// in the format, rate and channels given, which sounds only what the test
// writes into it with feed().
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, rmSync, existsSync, openSync, writeSync, closeSync, constants } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { once } from 'node:events';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// PulseAudio's module arguments: a value with blanks is quoted.
const arg = (k, v) => `${k}=${/[\s"]/.test(String(v)) ? `"${String(v).replace(/"/g, '\\"')}"` : v}`;

export async function startAudio({ sources = [], defaultSource = null } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'qvx-pulse-'));
  const run = join(dir, 'run');
  const home = join(dir, 'home');
  mkdirSync(run, { mode: 0o700 });
  mkdirSync(home, { mode: 0o700 });
  const socket = join(run, 'native');
  const lines = [`load-module module-native-protocol-unix ${arg('socket', socket)} auth-anonymous=1`];
  for (const s of sources) {
    // The proplist goes in single quotes, its value in double ones.
    const props = `source_properties='device.description="${String(s.description || s.name).replace(/["'\\]/g, '')}"'`;
    if (s.kind === 'sine') {
      lines.push(`load-module module-sine-source ${arg('source_name', s.name)} rate=${s.rate || 48000} frequency=${s.frequency || 440} ${props}`);
    } else if (s.kind === 'pipe') {
      const spec = `format=${s.format || 's16le'} rate=${s.rate || 44100} channels=${s.channels || 2}`;
      lines.push(`load-module module-pipe-source ${arg('source_name', s.name)} ${arg('file', join(dir, s.name + '.fifo'))} ${spec} ${props}`);
    } else {
      throw new Error('unknown source kind: ' + s.kind);
    }
  }
  if (defaultSource) lines.push(`set-default-source ${defaultSource}`);
  const script = join(dir, 'test.pa');
  writeFileSync(script, lines.join('\n') + '\n');
  const env = { ...process.env, HOME: home, XDG_RUNTIME_DIR: run, XDG_CONFIG_HOME: join(home, 'config') };
  delete env.PULSE_SERVER;
  delete env.DBUS_SESSION_BUS_ADDRESS;
  // -n: no default script; as root it warns and runs as an ordinary user
  // daemon (--system=no), which is what a test wants.
  const proc = spawn('pulseaudio', ['-n', '--daemonize=no', '--exit-idle-time=-1', '--system=no', '--use-pid-file=no',
    '--log-target=stderr', '--log-level=warning', '-F', script], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  proc.stderr.on('data', (d) => { log += d; });
  const server = `unix:${socket}`;
  const clientEnv = { PULSE_SERVER: server };
  const audio = {
    server, env: clientEnv, proc, dir,
    log: () => log,
    // Writes `chunk` into a pipe source every `everyMs` (as a device would
    // deliver sound) until the returned function is called.
    feed(name, chunk, everyMs = 100) {
      // Read-write and non-blocking: opening never waits for the server to
      // open its end, and a full pipe drops a chunk instead of stopping node.
      const out = openSync(join(dir, name + '.fifo'), constants.O_RDWR | constants.O_NONBLOCK);
      const timer = setInterval(() => { try { writeSync(out, chunk); } catch (_) { /* server gone */ } }, everyMs);
      return () => { clearInterval(timer); try { closeSync(out); } catch (_) { /* closed */ } };
    },
    pactl: (args) => execFileSync('pactl', args, { env: { ...env, ...clientEnv }, encoding: 'utf8' }),
    async stop() {
      if (proc.exitCode === null) {
        proc.kill('SIGTERM');
        await Promise.race([once(proc, 'exit'), sleep(3000)]);
        if (proc.exitCode === null) proc.kill('SIGKILL');
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
  const end = Date.now() + 15000;
  for (;;) {
    if (proc.exitCode !== null) throw new Error('pulseaudio ended at start: ' + log);
    if (existsSync(socket)) {
      try {
        const listed = audio.pactl(['list', 'short', 'sources']);
        if (sources.every((s) => listed.includes(s.name))) break;
      } catch (_) { /* not answering yet */ }
    }
    if (Date.now() > end) { await audio.stop(); throw new Error('pulseaudio did not come up: ' + log); }
    await sleep(100);
  }
  return audio;
}
