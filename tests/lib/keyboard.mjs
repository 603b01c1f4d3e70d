// The keyboard a player has: layouts set with setxkbmap on the test's
// display, a locked layout group and Caps Lock, read back from the server.
const XKB = String.raw`
import ctypes, sys
x = ctypes.cdll.LoadLibrary('libX11.so.6')
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XkbLockGroup.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_uint]
x.XkbLockModifiers.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_uint, ctypes.c_uint]
x.XkbGetState.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_void_p]
x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
d = x.XOpenDisplay(None)
USE_CORE = 0x100
op = sys.argv[1]
if op == 'group':
    x.XkbLockGroup(d, USE_CORE, int(sys.argv[2]))
elif op == 'lock':
    mask = int(sys.argv[2])
    x.XkbLockModifiers(d, USE_CORE, mask, mask if sys.argv[3] == 'on' else 0)
# XkbStateRec: group, locked_group, base_group(short), latched_group(short),
# mods, base_mods, latched_mods, locked_mods (byte 9), ...
st = (ctypes.c_ubyte * 64)()
x.XkbGetState(d, USE_CORE, st)
x.XSync(d, 0)
print('%d %d' % (st[0], st[9]))
`;

// Sets the layouts ("us,ru"), then locks the group (0-based) and Caps Lock
// as asked; answers the state the server then holds.
export function setKeyboard(desk, { layout = 'us', group = 0, caps = false } = {}) {
  desk.x('setxkbmap', ['-display', desk.display, '-layout', layout]);
  desk.x('/usr/bin/python3', ['-c', XKB, 'group', String(group)]);
  desk.x('/usr/bin/python3', ['-c', XKB, 'lock', '2', caps ? 'on' : 'off']);
  return keyboardState(desk);
}

// {group, locked}: the locked group (0-based) and the locked modifier mask.
export function keyboardState(desk) {
  const [group, locked] = desk.x('/usr/bin/python3', ['-c', XKB, 'state']).trim().split(' ').map(Number);
  return { group, locked };
}

// The server's whole core key map, as text, to see that borrowed keys were
// given back.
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
export const keymap = (desk) => desk.x('/usr/bin/python3', ['-c', KEYMAP]).trim();
