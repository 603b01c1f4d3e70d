// Folders another user planted: with HOME and XDG_RUNTIME_DIR unset, the old
// fixed single-instance folder in /tmp and the data folder made first by
// another user (nobody, uid 65534) are avoided or refused: the guard stays
// on (a second launch hands over), nothing is written in the planted
// folders, and the program runs.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { chownSync, chmodSync, mkdirSync, readdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { startDesktop, startApp, waitFor, BIN } from '../lib/desktop.mjs';

const ID = process.env.TESSIVANE_IDENTIFIER || 'example.morvelt.tessivane';
const root = process.getuid() === 0;
const skip = root ? false : 'planting another user\'s folders needs root';
const OLD_RUNTIME = `/tmp/${ID}-${process.getuid()}`;

let desk, app, planted, madeOld = false;

const plant = (dir) => { mkdirSync(dir, { recursive: true }); chmodSync(dir, 0o777); chownSync(dir, 65534, 65534); };

before(async () => {
  if (skip) return;
  desk = await startDesktop({ wm: true });
  planted = join(desk.home, 'theirs-data');
  plant(planted);
  plant(join(planted, ID));
  // Made here or not at all: one already there (another test run's, or
  // someone's) is left as it is, and not removed afterwards.
  try { mkdirSync(OLD_RUNTIME); madeOld = true; plant(OLD_RUNTIME); } catch { /* someone's already */ }
  app = startApp(desk, { env: { HOME: undefined, XDG_RUNTIME_DIR: undefined, XDG_DATA_HOME: planted } });
});

after(async () => {
  await app?.stop();
  await desk?.stop();
  if (madeOld) rmSync(OLD_RUNTIME, { recursive: true, force: true });
});

test('planted folders are refused or avoided, the guard stays on', { skip }, async () => {
  await waitFor(() => app.stderr.includes('[net]') || app.stderr.includes('not a private folder'), 60000, 100).catch(() => {});
  const env = { ...desk.env };
  delete env.HOME;
  delete env.XDG_RUNTIME_DIR;
  env.XDG_DATA_HOME = planted;
  // The guard's socket is in the user's own data folder now.
  await waitFor(() => { try { return readdirSync(join(desk.home, 'state', ID, 'run')).includes('instance.sock'); } catch { return false; } }, 30000);
  const r = spawnSync(BIN, ['tessivane://signin?handoff=planted'], { env, timeout: 20000 });
  assert.equal(r.status, 0);
  await waitFor(() => app.stdout.includes('[qvx-test-link] tessivane://signin?handoff=planted\n'), 10000);
  assert.equal(app.proc.exitCode, null, 'the first instance still runs: the second handed over');
  assert.deepEqual(readdirSync(join(planted, ID)), [], 'nothing written in the planted data folder');
  if (madeOld) assert.deepEqual(readdirSync(OLD_RUNTIME), [], 'the old fixed runtime folder is not used');
});
