// The single-instance guard against what can be found on a real machine: a
// socket left by a crashed instance, corrupt messages, and other users.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { connect } from 'node:net';
import { existsSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { startDesktop, startApp, windows, waitFor, sleep, BIN } from '../lib/desktop.mjs';

const IDENT = process.env.TESSIVANE_IDENTIFIER || 'example.morvelt.tessivane';
let desk, app, sock;

before(async () => {
  desk = await startDesktop({ wm: true });
  const dir = join(desk.env.XDG_RUNTIME_DIR, IDENT);
  mkdirSync(dir, { mode: 0o700, recursive: true });
  sock = join(dir, 'instance.sock');
  // A listener that dies without cleaning up leaves its socket file behind.
  const holder = spawn(process.execPath, ['-e', `require('net').createServer().listen(${JSON.stringify(sock)}); setInterval(() => {}, 1000)`]);
  await waitFor(() => existsSync(sock), 5000);
  holder.kill('SIGKILL');
  await new Promise((r) => holder.on('exit', r));
});

after(async () => {
  await app?.stop();
  await desk?.stop();
});

test('a stale socket from a crashed instance is replaced and the program starts', async () => {
  assert.ok(existsSync(sock), 'the stale socket is there');
  app = startApp(desk);
  await waitFor(() => windows(desk, { visibleOnly: true }).length === 1, 60000);
  assert.equal(app.proc.exitCode, null);
});

const send = (bytes) => new Promise((resolve) => {
  const c = connect(sock, () => { c.end(bytes); });
  c.on('close', resolve);
  c.on('error', resolve);
});

test('corrupt messages are dropped and a real second launch still works', async () => {
  await send(Buffer.from('garbage that is not a frame'));
  await send(Buffer.from('QVX1\xff\xff\xff\xff', 'latin1'));          // claims 4 GiB
  await send(Buffer.concat([Buffer.from('QVX1\0\0\0\x05', 'latin1'), Buffer.from('{"ar')]));  // truncated
  await send(Buffer.concat([Buffer.from('QVX1\0\0\0\x0e', 'latin1'), Buffer.from('{"args":[1,2]}')]));
  // A peer that connects and says nothing must not hold anything up.
  const silent = connect(sock);
  await sleep(200);
  assert.equal(windows(desk, { visibleOnly: true }).length, 1, 'nothing was shown by the corrupt messages');
  const r = spawnSync(BIN, ['a', 'b'], { env: desk.env, timeout: 10000 });
  assert.equal(r.status, 0);
  await waitFor(() => windows(desk, { visibleOnly: true }).length === 3, 5000);
  silent.destroy();
  assert.equal(app.proc.exitCode, null);
});

test('a second launch with thousands of arguments and non-ASCII text hands over and ends', () => {
  const args = Array.from({ length: 5000 }, (_, i) => `arg-${i}`);
  args.push(Buffer.from([0x66, 0xff, 0xfe, 0x6f]).toString('latin1'));
  const r = spawnSync(BIN, args, { env: desk.env, timeout: 10000 });
  assert.equal(r.status, 0);
  assert.equal(app.proc.exitCode, null);
});

test('another user cannot reach the socket', { skip: process.getuid() !== 0 && 'needs root to act as another user' }, async () => {
  const r = spawnSync(process.execPath, ['-e', `
    const c = require('net').connect(${JSON.stringify(sock)});
    c.on('connect', () => { console.log('connected'); process.exit(0); });
    c.on('error', (e) => { console.log(e.code); process.exit(0); });`], { uid: 65534, gid: 65534, encoding: 'utf8', timeout: 5000 });
  assert.notEqual(r.stdout.trim(), 'connected');
  assert.equal(app.proc.exitCode, null);
});
