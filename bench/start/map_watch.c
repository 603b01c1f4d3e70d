// Tells when a top-level window becomes viewable, from the X server's own
// MapNotify events, for the start-up bench. Polling with a search of the
// window tree loaded the X server and both processors while the programs
// started, and a program with more windows paid more for the search, so
// the poll measured the poller as much as the program.
//
// Prints "ready" once it listens, then one line per top-level window mapped:
//   map <CLOCK_MONOTONIC ms> <_NET_WM_NAME of the window or its client>
// A window manager's frame is mapped after its client, so the frame's map is
// the moment the client is viewable.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

static double monotonic_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static int name_of(Display* d, Window w, Atom net_wm_name, Atom utf8, char* out, size_t size) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = NULL;
  int found = 0;
  if (XGetWindowProperty(d, w, net_wm_name, 0, 256, False, utf8, &type, &format, &count, &after, &data) == Success &&
      data && type == utf8 && format == 8) {
    snprintf(out, size, "%.*s", (int)count, (const char*)data);
    found = 1;
  }
  if (data) XFree(data);
  return found;
}

// The window's own name, or that of a child a window manager reparented.
static void describe(Display* d, Window w, Atom net_wm_name, Atom utf8, char* out, size_t size) {
  out[0] = '\0';
  if (name_of(d, w, net_wm_name, utf8, out, size)) return;
  Window root, parent, *children = NULL;
  unsigned int n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return;
  for (unsigned int i = 0; i < n && !out[0]; i++) name_of(d, children[i], net_wm_name, utf8, out, size);
  if (children) XFree(children);
}

// A window destroyed before it was asked about is no fault of the watcher's.
static int ignore_errors(Display* d, XErrorEvent* e) {
  (void)d;
  (void)e;
  return 0;
}

int main(void) {
  Display* d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "map_watch: cannot open the display\n");
    return 1;
  }
  XSetErrorHandler(ignore_errors);
  Atom net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
  XSync(d, False);
  printf("ready\n");
  fflush(stdout);
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type != MapNotify || e.xmap.event != DefaultRootWindow(d) || e.xmap.override_redirect) continue;
    double at = monotonic_ms();
    char name[1024];
    describe(d, e.xmap.window, net_wm_name, utf8, name, sizeof name);
    printf("map %.3f %s\n", at, name);
    fflush(stdout);
  }
}
