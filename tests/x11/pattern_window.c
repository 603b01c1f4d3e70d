/* A window painted with a pattern the capture test can recompute:
 *   pattern_window X Y W H [below] [argb]
 * maps an undecorated window at (X, Y) of W x H whose pixel (x, y), counted
 * from the window's corner, is R = 7x, G = 11y, B = 5(x ^ y), each modulo 256.
 * With "argb" the window has a 32-bit visual with an alpha channel (opaque
 * everywhere), as windows that want to be see-through have.
 * Prints "ready <window id>" once the pattern is on the screen, then keeps it
 * there until killed. */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static unsigned long pixel_of(const Visual* v, unsigned r, unsigned g, unsigned b) {
  unsigned long out = 0;
  unsigned long masks[3] = {v->red_mask, v->green_mask, v->blue_mask};
  unsigned values[3] = {r, g, b};
  for (int c = 0; c < 3; ++c) {
    unsigned long m = masks[c];
    int shift = 0, bits = 0;
    while (m && !(m & 1)) m >>= 1, ++shift;
    while (m & 1) m >>= 1, ++bits;
    out |= ((unsigned long)(values[c] >> (8 - bits))) << shift;
  }
  return out;
}

int main(int argc, char** argv) {
  int below = 0, argb = 0, bad = argc < 5;
  for (int i = 5; i < argc; ++i) {
    if (strcmp(argv[i], "below") == 0) below = 1;
    else if (strcmp(argv[i], "argb") == 0) argb = 1;
    else bad = 1;
  }
  if (bad) {
    fprintf(stderr, "usage: pattern_window X Y W H [below] [argb]\n");
    return 2;
  }
  int x = atoi(argv[1]), y = atoi(argv[2]), w = atoi(argv[3]), h = atoi(argv[4]);
  Display* d = XOpenDisplay(NULL);
  if (!d) return 1;
  int s = DefaultScreen(d);
  Visual* v = DefaultVisual(d, s);
  int depth = DefaultDepth(d, s);
  unsigned long alpha = 0;
  XSetWindowAttributes a;
  unsigned long mask = CWOverrideRedirect | CWBackPixel | CWEventMask;
  if (argb) {
    XVisualInfo vi;
    if (!XMatchVisualInfo(d, s, 32, TrueColor, &vi)) {
      fprintf(stderr, "pattern_window: no 32-bit visual\n");
      return 1;
    }
    v = vi.visual;
    depth = 32;
    alpha = 0xff000000ul;
    /* A visual other than the parent's needs its own colormap and border. */
    a.colormap = XCreateColormap(d, RootWindow(d, s), v, AllocNone);
    a.border_pixel = 0;
    mask |= CWColormap | CWBorderPixel;
  }
  a.override_redirect = True; /* no manager may move or decorate it */
  a.background_pixel = alpha;
  a.event_mask = ExposureMask;
  Window win = XCreateWindow(d, RootWindow(d, s), x, y, (unsigned)w, (unsigned)h, 0, depth, InputOutput, v, mask, &a);
  XImage* img = XCreateImage(d, v, (unsigned)depth, ZPixmap, 0, NULL, (unsigned)w, (unsigned)h, 32, 0);
  img->data = malloc((size_t)img->bytes_per_line * (size_t)h);
  for (int py = 0; py < h; ++py)
    for (int px = 0; px < w; ++px)
      XPutPixel(img, px, py, alpha | pixel_of(v, (unsigned)(px * 7) & 255, (unsigned)(py * 11) & 255,
                                              (unsigned)((px ^ py) * 5) & 255));
  GC gc = XCreateGC(d, win, 0, NULL);
  /* "below": under every other window, as a game is under the overlays. The
     window manager restacks only its own windows, so an unmanaged window
     mapped on top would otherwise stay above the frames it manages. */
  if (below) {
    XMapWindow(d, win);
    XLowerWindow(d, win);
  } else {
    XMapRaised(d, win);
  }
  int announced = 0;
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == Expose && e.xexpose.count == 0) {
      XPutImage(d, win, gc, img, 0, 0, 0, 0, (unsigned)w, (unsigned)h);
      XSync(d, False);
      if (!announced) {
        printf("ready %lu\n", (unsigned long)win);
        fflush(stdout);
        announced = 1;
      }
    }
  }
}
