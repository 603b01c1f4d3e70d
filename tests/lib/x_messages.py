# Messages about one window, as other programs send them to it or to its
# window manager:
#   x_messages.py count <window> <seconds>   the requests to the manager about
#       it that any client listening to the root sees: {"keepAbove": n, "restack": n}
#   x_messages.py drop-above <window>         another program takes keep-above off
#   x_messages.py close-request <window>      WM_DELETE_WINDOW, as a window manager
#       sends it for Alt+F4 or a title-bar close button
#   x_messages.py cover <x> <y> <seconds>     another program's keep-above window
#       mapped at x, y for that long, raised over every other
import ctypes, json, select, sys, time

x = ctypes.cdll.LoadLibrary('libX11.so.6')
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
x.XConnectionNumber.argtypes = x.XPending.argtypes = x.XFlush.argtypes = x.XCloseDisplay.argtypes = [ctypes.c_void_p]


class Msg(ctypes.Structure):
    _fields_ = [('type', ctypes.c_int), ('serial', ctypes.c_ulong), ('send_event', ctypes.c_int),
                ('display', ctypes.c_void_p), ('window', ctypes.c_ulong), ('message_type', ctypes.c_ulong),
                ('format', ctypes.c_int), ('l', ctypes.c_long * 5)]


class Event(ctypes.Union):
    _fields_ = [('xclient', Msg), ('pad', ctypes.c_long * 24)]


x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(Event)]
x.XCreateSimpleWindow.restype = ctypes.c_ulong
x.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                                  ctypes.c_uint, ctypes.c_ulong, ctypes.c_ulong]
x.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                              ctypes.c_void_p, ctypes.c_int]
x.XMapRaised.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(Event)]
SUBSTRUCTURE_NOTIFY, SUBSTRUCTURE_REDIRECT, CLIENT_MESSAGE = 1 << 19, 1 << 20, 33

d = x.XOpenDisplay(None)
root = x.XDefaultRootWindow(d)
atom = lambda name: x.XInternAtom(d, name, 0)
state, above, restack = atom(b'_NET_WM_STATE'), atom(b'_NET_WM_STATE_ABOVE'), atom(b'_NET_RESTACK_WINDOW')
mode = sys.argv[1]

if mode == 'cover':
    left, top, secs = int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
    cover = x.XCreateSimpleWindow(d, root, left, top, 200, 200, 0, 0, 0xff0000)
    states = (ctypes.c_ulong * 1)(above)
    x.XChangeProperty(d, cover, state, 4, 32, 0, states, 1)  # XA_ATOM, PropModeReplace
    x.XMapRaised(d, cover)
    x.XFlush(d)
    time.sleep(secs)
    sys.exit(0)

w = int(sys.argv[2], 0)
if mode == 'close-request':
    e = Event()
    e.xclient.type, e.xclient.window, e.xclient.format = CLIENT_MESSAGE, w, 32
    e.xclient.message_type = atom(b'WM_PROTOCOLS')
    e.xclient.l[0] = atom(b'WM_DELETE_WINDOW')
    x.XSendEvent(d, w, 0, 0, ctypes.byref(e))
    x.XFlush(d)
elif mode == 'drop-above':
    e = Event()
    e.xclient.type, e.xclient.window, e.xclient.message_type, e.xclient.format = CLIENT_MESSAGE, w, state, 32
    e.xclient.l[0], e.xclient.l[1], e.xclient.l[3] = 0, above, 1
    x.XSendEvent(d, root, 0, SUBSTRUCTURE_NOTIFY | SUBSTRUCTURE_REDIRECT, ctypes.byref(e))
    x.XFlush(d)
else:
    x.XSelectInput(d, root, SUBSTRUCTURE_NOTIFY)
    x.XFlush(d)
    seen = {'keepAbove': 0, 'restack': 0}
    end = time.monotonic() + float(sys.argv[3])
    while (left := end - time.monotonic()) > 0:
        if not x.XPending(d):
            select.select([x.XConnectionNumber(d)], [], [], left)
            continue
        e = Event()
        x.XNextEvent(d, ctypes.byref(e))
        c = e.xclient
        if c.type != CLIENT_MESSAGE or c.window != w:
            continue
        if c.message_type == state and c.l[0] == 1 and above in (c.l[1], c.l[2]):
            seen['keepAbove'] += 1
        elif c.message_type == restack:
            seen['restack'] += 1
    print(json.dumps(seen))
x.XCloseDisplay(d)
