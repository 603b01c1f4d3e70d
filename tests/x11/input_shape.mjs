// The input shape of a window on a test desktop, read with XShape.
import { execFileSync } from 'node:child_process';

// The input shape of a window as a list of [x, y, w, h], read with XShape.
const SHAPE = String.raw`
import ctypes, sys
x = ctypes.cdll.LoadLibrary('libX11.so.6')
e = ctypes.cdll.LoadLibrary('libXext.so.6')
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
class R(ctypes.Structure):
    _fields_ = [('x', ctypes.c_short), ('y', ctypes.c_short), ('w', ctypes.c_ushort), ('h', ctypes.c_ushort)]
e.XShapeGetRectangles.restype = ctypes.POINTER(R)
e.XShapeGetRectangles.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int,
                                  ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int)]
d = x.XOpenDisplay(None)
n, order = ctypes.c_int(0), ctypes.c_int(0)
r = e.XShapeGetRectangles(d, int(sys.argv[1], 0), 2, ctypes.byref(n), ctypes.byref(order))
print(';'.join('%d,%d,%d,%d' % (r[i].x, r[i].y, r[i].w, r[i].h) for i in range(n.value)))
`;
export const inputShape = (desk, id) => execFileSync('/usr/bin/python3', ['-c', SHAPE, id], { env: desk.env, encoding: 'utf8' })
  .trim().split(';').filter(Boolean).map((s) => s.split(',').map(Number));
// Whether the window takes the pointer at (px, py), counted from its corner.
export const takesAt = (desk, id, px, py) => inputShape(desk, id).some(([x, y, w, h]) => x <= px && px < x + w && y <= py && py < y + h);
