// Text delivery by the real program under Xvfb + openbox: a text field of
// another program is remembered as the last foreign window in front, and a
// page's deliver_text types a sentence with characters the keyboard layout
// lacks into it, then pastes one through the clipboard and sends it with
// Enter; both arrive exactly.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { startDesktop, startApp, waitFor } from '../lib/desktop.mjs';

const TYPED = 'h\u00e9llo w\u00f6rld \u00f1 \u65e5\u672c';
const PASTED = 'Gr\u00fc\u00dfe aus \u6771\u4eac \u2014 100%';
// Larger than one X request takes, so it goes in pieces.
const BIG = 'x'.repeat(300000) + ' \u00e9nd';

// Runs in the box page: each delivery waits until the test retitles the
// foreign window, so it starts only once the window has been remembered.
const PROBE = `
  const log = (msg) => __QVX__.invoke('log_js', { level: 'warn', window: 'box', msg: 'probe ' + msg });
  const waitTitle = async (title) => {
    for (;;) {
      const list = await __QVX__.invoke('list_windows', {});
      if (list.some((w) => w.title === title)) return;
      await new Promise((r) => setTimeout(r, 100));
    }
  };
  const run = (args) => __QVX__.invoke('deliver_text', args).catch((e) => 'error: ' + e);
  await waitTitle('qvx-entry type');
  const typed = await run({ text: ${JSON.stringify(TYPED)}, mode: 'type' });
  await log('typed ' + JSON.stringify(typed));
  await waitTitle('qvx-entry paste');
  const pasted = await run({ text: ${JSON.stringify(PASTED)}, mode: 'paste', sendKey: 'Enter', openKey: null });
  await log('pasted ' + JSON.stringify(pasted));
  await waitTitle('qvx-entry clip');
  const put = await __QVX__.invoke('put_clipboard', { text: ${JSON.stringify(BIG)} }).catch((e) => 'error: ' + e);
  await log('put ' + JSON.stringify(put));
  return { typed, pasted, put };
`;

// Another program's window with one text field; it reports every change of
// the text and Enter, and takes "title ..." and "clear" on its input.
const ENTRY = String.raw`
import sys, json, gi
gi.require_version('Gtk', '3.0')
from gi.repository import Gtk, Gdk, GLib
w = Gtk.Window(title='qvx-entry')
w.set_default_size(500, 60)
w.move(600, 400)
e = Gtk.Entry()
w.add(e)
e.connect('changed', lambda *_: print('TEXT ' + json.dumps(e.get_text()), flush=True))
e.connect('activate', lambda *_: print('ACTIVATE ' + json.dumps(e.get_text()), flush=True))
def on_input(src, cond):
    line = sys.stdin.readline()
    if not line:
        Gtk.main_quit()
        return False
    cmd = line.rstrip('\n')
    if cmd.startswith('title '):
        w.set_title(cmd[6:])
    elif cmd == 'clear':
        e.set_text('')
    elif cmd == 'clip':
        text = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).wait_for_text()
        print('CLIP ' + json.dumps(text), flush=True)
    print('DONE ' + cmd, flush=True)
    return True
GLib.io_add_watch(GLib.IOChannel.unix_new(0), GLib.IO_IN | GLib.IO_HUP, on_input)
w.connect('destroy', Gtk.main_quit)
w.show_all()
GLib.idle_add(lambda: print('READY %d' % w.get_window().get_xid(), flush=True) and False)
Gtk.main()
`;

// The server's whole key map, as text.
const KEYMAP = String.raw`
import ctypes
x = ctypes.cdll.LoadLibrary('libX11.so.6')
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XGetKeyboardMapping.restype = ctypes.POINTER(ctypes.c_ulong)
x.XGetKeyboardMapping.argtypes = [ctypes.c_void_p, ctypes.c_ubyte, ctypes.c_int, ctypes.POINTER(ctypes.c_int)]
d = x.XOpenDisplay(None)
lo, hi, per = ctypes.c_int(0), ctypes.c_int(0), ctypes.c_int(0)
x.XDisplayKeycodes(ctypes.c_void_p(d), ctypes.byref(lo), ctypes.byref(hi))
m = x.XGetKeyboardMapping(d, lo.value, hi.value - lo.value + 1, ctypes.byref(per))
print(' '.join('%x' % m[i] for i in range((hi.value - lo.value + 1) * per.value)))
`;

let desk, app, entry, entryOut = '', entryId = 0, keymapBefore = '';
const keymap = () => desk.x('/usr/bin/python3', ['-c', KEYMAP]).trim();

const remembered = () => app.stdout.split('\n').filter((l) => l.startsWith('[qvx-test-foreground] '))
  .map((l) => Number(l.slice('[qvx-test-foreground] '.length)));
const lines = (tag) => entryOut.split('\n').filter((l) => l.startsWith(tag + ' ')).map((l) => JSON.parse(l.slice(tag.length + 1)));
const probeLine = (what) => {
  const l = app.stderr.split('\n').find((s) => s.includes(`warn: probe ${what} `));
  return l && JSON.parse(l.slice(l.indexOf(`probe ${what} `) + `probe ${what} `.length));
};
async function tell(cmd) {
  entry.stdin.write(cmd + '\n');
  await waitFor(() => entryOut.includes('DONE ' + cmd + '\n'), 10000);
}

before(async () => {
  desk = await startDesktop({ wm: true });
  keymapBefore = keymap();
  app = startApp(desk, { evalIn: { label: 'box', script: PROBE } });
  // The program's frames are up before the foreign window comes.
  await waitFor(() => app.stderr.includes('[webview:') || app.stdout.includes('[qvx-test-foreground]') ||
    desk.tryX('xdotool', ['search', '--name', '^Tessivane']).trim(), 20000);
  entry = desk.track(spawn('/usr/bin/python3', ['-c', ENTRY], {
    env: { ...desk.env, GTK_IM_MODULE: 'gtk-im-context-simple' }, stdio: ['pipe', 'pipe', 'inherit'],
  }));
  entry.stdout.on('data', (d) => { entryOut += d; });
  const ready = await waitFor(() => entryOut.match(/READY (\d+)/), 20000);
  // The id GDK gives is the client window itself, which is what the
  // program remembers.
  entryId = Number(ready[1]);
  desk.x('xdotool', ['windowactivate', '--sync', String(entryId)]);
  await waitFor(() => remembered().at(-1) === entryId, 20000);
});

after(async () => {
  entry?.stdin.end();
  await app?.stop();
  await desk?.stop();
});

test('typing a sentence the layout cannot type arrives exactly in the remembered window', async () => {
  await tell('title qvx-entry type');
  const result = await waitFor(() => probeLine('typed'), 30000);
  assert.equal(result, 'typed');
  await waitFor(() => lines('TEXT').at(-1) === TYPED, 10000).catch(() => {});
  assert.equal(lines('TEXT').at(-1), TYPED);
  assert.match(app.stderr, new RegExp(`\\[deliver\\] refocus hwnd=${entryId} title=qvx-entry type ok=true`));
  // The keys borrowed for the characters the layout lacks are given back.
  assert.equal(keymap(), keymapBefore);
});

test('pasting goes through the clipboard, and Enter sends the whole line', async () => {
  await tell('clear');
  await tell('title qvx-entry paste');
  assert.equal(await waitFor(() => probeLine('pasted'), 30000), 'pasted');
  // Enter came after the pasted text had arrived, not before it.
  const sent = await waitFor(() => lines('ACTIVATE').at(-1), 10000);
  assert.equal(sent, PASTED);
});

test('a long text put on the clipboard is read back whole by another program', async () => {
  await tell('title qvx-entry clip');
  const r = await app.result(30000, 'box');
  assert.equal(r.ok, true, JSON.stringify(r));
  assert.deepEqual(r.value, { typed: 'typed', pasted: 'pasted', put: null });
  await tell('clip');
  const got = lines('CLIP').at(-1);
  assert.equal(got?.length, BIG.length);
  assert.equal(got, BIG);
});
