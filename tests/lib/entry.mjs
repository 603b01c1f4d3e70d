// Another program's window with one GTK text field, for the desktop tests and
// benches that type or paste into a foreign window. It reports every change
// of its text ("TEXT <json>") and Enter ("ACTIVATE <json>"), and takes
// commands on its input: "title <text>", "clear", "clip" (prints the
// clipboard as "CLIP <json>"); each answered with "DONE <command>".
import { spawn } from 'node:child_process';
import { waitFor } from './desktop.mjs';

const ENTRY = String.raw`
import sys, json, gi
gi.require_version('Gtk', '3.0')
from gi.repository import Gtk, Gdk, GLib
w = Gtk.Window(title=sys.argv[1])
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

// Starts the window on the desk and waits until it is shown. The answer's
// `id` is the client window (what the program remembers as the foreign
// window), `lines(tag)` the parsed reports of one kind, `tell(cmd)` sends a
// command and waits for its answer.
export async function startEntry(desk, title = 'qvx-entry') {
  const proc = desk.track(spawn('/usr/bin/python3', ['-c', ENTRY, title], {
    env: { ...desk.env, GTK_IM_MODULE: 'gtk-im-context-simple' }, stdio: ['pipe', 'pipe', 'inherit'],
  }));
  const entry = { proc, out: '', id: 0 };
  proc.stdout.on('data', (d) => { entry.out += d; });
  entry.lines = (tag) => entry.out.split('\n').filter((l) => l.startsWith(tag + ' '))
    .map((l) => JSON.parse(l.slice(tag.length + 1)));
  entry.tell = async (cmd) => {
    const before = entry.out.length;
    proc.stdin.write(cmd + '\n');
    await waitFor(() => entry.out.slice(before).includes('DONE ' + cmd + '\n'), 10000);
  };
  entry.stop = () => proc.stdin.end();
  const ready = await waitFor(() => entry.out.match(/READY (\d+)/), 20000);
  entry.id = Number(ready[1]);
  return entry;
}
