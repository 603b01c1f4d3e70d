// The tray icon as a desktop's StatusNotifierWatcher sees it, on a private
// session bus: the item registers, its Activate brings the overlays back, its
// menu lists Show above Quit, set_tray_tip changes its tooltip verbatim, and
// Quit ends the program with code 0. Without a watcher an XEmbed system tray
// gets the icon, and without any tray host the program runs normally.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { startDesktop, startApp, windows, waitFor, sleep } from '../lib/desktop.mjs';

// A stand-in for a desktop's watcher: owns the watcher name and prints each
// item that registers.
const WATCHER = String.raw`
from gi.repository import Gio, GLib
XML = '''<node><interface name="org.kde.StatusNotifierWatcher">
 <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
 <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
 <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
 <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
 <property name="ProtocolVersion" type="i" access="read"/>
 <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
</interface></node>'''
items = []
def on_call(conn, sender, path, iface, method, params, inv):
    if method == 'RegisterStatusNotifierItem':
        name = params.unpack()[0]
        items.append(name)
        print('registered', name, sender, flush=True)
        conn.emit_signal(None, path, iface, 'StatusNotifierItemRegistered', GLib.Variant('(s)', (name,)))
    inv.return_value(None)
def on_get(conn, sender, path, iface, prop):
    return {'RegisteredStatusNotifierItems': GLib.Variant('as', items),
            'IsStatusNotifierHostRegistered': GLib.Variant('b', True),
            'ProtocolVersion': GLib.Variant('i', 0)}[prop]
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
bus.register_object('/StatusNotifierWatcher', Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0], on_call, on_get, None)
Gio.bus_own_name_on_connection(bus, 'org.kde.StatusNotifierWatcher', Gio.BusNameOwnerFlags.NONE,
                               lambda *a: print('ready', flush=True), None)
GLib.MainLoop().run()
`;

// A stand-in XEmbed system tray: owns the tray selection, embeds each icon
// that asks to dock and prints its window id.
const SYSTEM_TRAY = String.raw`
import ctypes, sys
x = ctypes.cdll.LoadLibrary('libX11.so.6')
V, UL, I, L = ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long
x.XOpenDisplay.restype = V; x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XDefaultRootWindow.restype = UL; x.XDefaultRootWindow.argtypes = [V]
x.XCreateSimpleWindow.restype = UL
x.XCreateSimpleWindow.argtypes = [V, UL, I, I, ctypes.c_uint, ctypes.c_uint, ctypes.c_uint, UL, UL]
x.XInternAtom.restype = UL; x.XInternAtom.argtypes = [V, ctypes.c_char_p, I]
x.XSetSelectionOwner.argtypes = [V, UL, UL, UL]
x.XMapWindow.argtypes = [V, UL]
x.XReparentWindow.argtypes = [V, UL, UL, I, I]
x.XFlush.argtypes = [V]
x.XSelectInput.argtypes = [V, UL, L]
class Msg(ctypes.Structure):
    _fields_ = [('type', I), ('serial', UL), ('send_event', I), ('display', V), ('window', UL),
                ('message_type', UL), ('format', I), ('l', L * 5)]
class Event(ctypes.Union):
    _fields_ = [('type', I), ('xclient', Msg), ('pad', L * 24)]
x.XSendEvent.argtypes = [V, UL, I, L, ctypes.POINTER(Event)]
x.XNextEvent.argtypes = [V, ctypes.POINTER(Event)]
# An icon that goes away before it is embedded is no reason to stop.
ignore = ctypes.CFUNCTYPE(I, V, V)(lambda d, e: 0)
x.XSetErrorHandler(ignore)
d = x.XOpenDisplay(None)
root = x.XDefaultRootWindow(d)
tray = x.XCreateSimpleWindow(d, root, 0, 0, 64, 64, 0, 0, 0)
x.XMapWindow(d, tray)
sel = x.XInternAtom(d, b'_NET_SYSTEM_TRAY_S0', 0)
opcode = x.XInternAtom(d, b'_NET_SYSTEM_TRAY_OPCODE', 0)
xembed = x.XInternAtom(d, b'_XEMBED', 0)
x.XSetSelectionOwner(d, sel, tray, 0)
def send(win, mtype, *data, mask=0):
    e = Event(); e.xclient.type = 33; e.xclient.window = win; e.xclient.message_type = mtype; e.xclient.format = 32
    for i, v in enumerate(data): e.xclient.l[i] = v
    x.XSendEvent(d, win, 0, mask, ctypes.byref(e))
send(root, x.XInternAtom(d, b'MANAGER', 0), 0, sel, tray, mask=1 << 17)
x.XFlush(d)
print('ready', tray, flush=True)
e = Event()
while True:
    x.XNextEvent(d, ctypes.byref(e))
    if e.type == 33 and e.xclient.message_type == opcode and e.xclient.l[1] == 0:
        icon = e.xclient.l[2] & 0xffffffff
        x.XReparentWindow(d, icon, tray, 0, 0)
        send(icon, xembed, 0, 0, 0, tray, 0)  # XEMBED_EMBEDDED_NOTIFY
        x.XMapWindow(d, icon)
        x.XFlush(d)
        print('docked', icon, flush=True)
`;

const TIP = '<b>bold</b> & "quoted" ' + 'w'.repeat(4000);
// The puck's page waits until the overlays are back (the test's Activate),
// then sets the tooltip.
const SET_TIP_AFTER_ACTIVATE = `
  const box = __QVX__.windows.get('box');
  await until(() => box.isVisible(), 'the box shown', 120000);
  return await __QVX__.invoke('set_tray_tip', { text: ${JSON.stringify(TIP)} });
`;

let desk, bus, watcher, watcherOut = '', app, item;

function gdbus(args) {
  return execFileSync('gdbus', ['call', '--session', ...args], { env: desk.env, encoding: 'utf8', timeout: 10000 });
}
const onItem = (path, method, ...args) => gdbus(['--dest', item, '--object-path', path, '--method', method, '--', ...args]);
const visible = (title) => windows(desk, { visibleOnly: true }).some((w) => w.title === title);

before(async () => {
  desk = await startDesktop({ wm: true });
  bus = desk.track(spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], { env: desk.env,
    stdio: ['ignore', 'pipe', 'ignore'] }));
  let address = '';
  bus.stdout.on('data', (d) => { address += d; });
  await waitFor(() => address.includes('\n'), 5000);
  desk.env.DBUS_SESSION_BUS_ADDRESS = address.trim();
  watcher = desk.track(spawn('/usr/bin/python3', ['-c', WATCHER], { env: desk.env, stdio: ['ignore', 'pipe', 'inherit'] }));
  watcher.stdout.on('data', (d) => { watcherOut += d; });
  await waitFor(() => watcherOut.includes('ready'), 30000);
  app = startApp(desk, { evalIn: { label: 'puck', script: SET_TIP_AFTER_ACTIVATE } });
});

after(async () => {
  await app?.stop();
  await desk?.stop();
});

test('the item registers with the watcher under its own bus name', async () => {
  // The program's start is in this wait.
  const line = await waitFor(() => watcherOut.split('\n').find((l) => l.startsWith('registered ')), 60000);
  item = line.split(' ')[1];
  assert.match(item, /^org\.kde\.StatusNotifierItem-\d+-\d+$/);
  const prop = (name) => gdbus(['--dest', item, '--object-path', '/StatusNotifierItem', '--method',
    'org.freedesktop.DBus.Properties.Get', 'org.kde.StatusNotifierItem', name]);
  assert.match(prop('Id'), /'qvx-tray'/);
  assert.match(prop('ItemIsMenu'), /false/);
  assert.match(prop('Menu'), /'\/MenuBar'/);
  assert.match(prop('ToolTip'), /'Tessivane\u2122'/);
  // The default window icon, 32 x 32 ARGB.
  assert.match(prop('IconPixmap'), /\(32, 32, /);
});

test('its menu holds Show above Quit', () => {
  const layout = onItem('/MenuBar', 'com.canonical.dbusmenu.GetLayout', '0', '-1', '[]');
  const labels = [...layout.matchAll(/'label': <'([^']*)'>/g)].map((m) => m[1]);
  assert.deepEqual(labels, ['Show Tessivane\u2122', 'Quit Tessivane\u2122']);
  assert.match(onItem('/MenuBar', 'com.canonical.dbusmenu.GetProperty', '1', 'label'), /Show Tessivane\u2122/);
});

test('Activate (the left click) brings the overlays back and the page sets the tooltip', async () => {
  await waitFor(() => visible('Tessivane\u2122'), 60000);
  assert.equal(visible('Tessivane\u2122 \u2014 box'), false);
  onItem('/StatusNotifierItem', 'org.kde.StatusNotifierItem.Activate', '0', '0');
  await waitFor(() => visible('Tessivane\u2122 \u2014 box') && visible('Tessivane\u2122 \u2014 translations'), 10000);
  const r = await app.result();
  assert.deepEqual(r, { ok: true, value: null });
  const tip = onItem('/StatusNotifierItem', 'org.freedesktop.DBus.Properties.Get', 'org.kde.StatusNotifierItem', 'ToolTip');
  assert.ok(tip.includes(`'${TIP}'`), tip.slice(0, 200));
});

test('Quit in the menu ends the program with code 0', async () => {
  onItem('/MenuBar', 'com.canonical.dbusmenu.Event', '2', 'clicked', '<0>', '0');
  const [code] = await app.exit;
  assert.equal(code, 0);
  assert.doesNotMatch(app.stderr, /CRITICAL|-WARNING/, 'no toolkit or bus warnings');
});

test('without a watcher the icon docks in an XEmbed system tray; its left click shows the overlays', async () => {
  watcher.kill('SIGTERM');
  await waitFor(() => watcher.exitCode !== null || watcher.signalCode !== null, 5000);
  const tray = desk.track(spawn('/usr/bin/python3', ['-c', SYSTEM_TRAY], { env: desk.env, stdio: ['ignore', 'pipe', 'inherit'] }));
  let out = '';
  tray.stdout.on('data', (d) => { out += d; });
  await waitFor(() => out.includes('ready'), 30000);
  const docked = startApp(desk);
  try {
    await waitFor(() => visible('Tessivane\u2122'), 60000);
    await waitFor(() => out.includes('docked'), 10000);
    await sleep(1000);  // the last dock request is the icon that stays
    const icon = out.trim().split('\n').filter((l) => l.startsWith('docked')).pop().split(' ')[1];
    await waitFor(() => /IsViewable/.test(desk.tryX('xwininfo', ['-id', icon])), 5000);
    assert.equal(visible('Tessivane\u2122 \u2014 box'), false);
    desk.x('xdotool', ['mousemove', '--window', icon, '8', '8', 'click', '1']);
    await waitFor(() => visible('Tessivane\u2122 \u2014 box') && visible('Tessivane\u2122 \u2014 translations'), 10000);
    assert.doesNotMatch(docked.stderr, /CRITICAL|-WARNING/, 'no toolkit warnings');
  } finally {
    await docked.stop();
    tray.kill('SIGTERM');
  }
});

test('without any tray host the program starts and runs normally', async () => {
  const plain = startApp(desk, { evalIn: { label: 'puck', script: `
    return await __QVX__.invoke('set_tray_tip', { text: 'nobody shows this' });` } });
  try {
    assert.deepEqual(await plain.result(), { ok: true, value: null });
    await waitFor(() => visible('Tessivane\u2122'), 10000);
    const names = gdbus(['--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus', '--method',
      'org.freedesktop.DBus.ListNames']);
    assert.doesNotMatch(names, /StatusNotifierItem/);
    assert.equal(plain.stderr.includes('tray'), false, plain.stderr);
    assert.equal(plain.proc.exitCode, null);
  } finally {
    await plain.stop();
  }
});
