/*
 * Gives each thread its own X connection, opened on the first display() call and closed when the
 * thread ends. The set of these connections, shared under a mutex, lets the process-wide error
 * handler tell ours from others. Errors on ours land in a per-thread variable that ErrorTrap
 * clears and reads, so a trap sees only its own thread's requests.
 */
#include "platform/x11/display.hpp"

#include <X11/extensions/Xrandr.h>

#include <cstring>

#include <mutex>
#include <set>

namespace tessivane::platform::x11 {
namespace {

thread_local Display* t_display = nullptr;
thread_local int t_error = 0;
thread_local int t_trap_depth = 0;

std::mutex g_mutex;
std::set<Display*> g_ours;
XErrorHandler g_previous = nullptr;

// Xlib's handler is process-wide. Errors on our own connections are recorded
// for the trap; everything else goes to whoever was installed before us
// (GDK traps its own errors that way).
int on_error(Display* d, XErrorEvent* e) {
  bool ours;
  XErrorHandler prev;
  {
    std::lock_guard<std::mutex> g(g_mutex);
    ours = g_ours.count(d) != 0;
    prev = g_previous;
  }
  if (ours) {
    // The first error wins, as later ones often follow from it; a code of 0 is stored as 1 because
    // 0 means no error.
    if (t_error == 0) t_error = e->error_code ? e->error_code : 1;
    return 0;
  }
  return prev ? prev(d, e) : 0;
}

struct Closer {
  ~Closer() {
    if (!t_display) return;
    {
      std::lock_guard<std::mutex> g(g_mutex);
      // Forgotten before the close frees it: a foreign connection could later get the same
      // address.
      g_ours.erase(t_display);
    }
    XCloseDisplay(t_display);
  }
};
thread_local Closer t_closer;

}  // namespace

void prepare_process() {
  static std::once_flag threads;
  std::call_once(threads, [] { XInitThreads(); });
}

void install_error_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Held across the swap, so an error arriving in between waits until g_previous is set.
    std::lock_guard<std::mutex> g(g_mutex);
    XErrorHandler prev = XSetErrorHandler(on_error);
    // Storing on_error itself would make it call itself endlessly.
    if (prev != on_error) g_previous = prev;
  });
}

Display* display() {
  if (t_display) return t_display;
  // Without the shell (benchmarks, helper programs) the first connection
  // prepares the process itself.
  prepare_process();
  install_error_handler();
  Display* d = XOpenDisplay(nullptr);
  // A failure is not remembered; the next call tries again.
  if (!d) return nullptr;
  {
    std::lock_guard<std::mutex> g(g_mutex);
    g_ours.insert(d);
  }
  t_display = d;
  (void)&t_closer;
  return d;
}

ErrorTrap::ErrorTrap() {
  // Only the outermost trap clears the error, so a nested one also reports what was recorded
  // before it.
  if (t_trap_depth++ == 0) t_error = 0;
}
ErrorTrap::~ErrorTrap() {
  // Brings in errors still under way, which the next trap would otherwise count as its own.
  if (Display* d = t_display) XSync(d, False);
  --t_trap_depth;
}
bool ErrorTrap::failed() {
  if (Display* d = t_display) XSync(d, False);
  return t_error != 0;
}
// Does not sync: call failed() first.
int ErrorTrap::code() const { return t_error; }

Atom atom(const char* name) {
  Display* d = display();
  return d ? XInternAtom(d, name, False) : None;
}

bool is_xwayland(Display* d) {
  int ev = 0, err = 0;
  if (!XRRQueryExtension(d, &ev, &err)) return false;
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, DefaultRootWindow(d));
  if (!res) return false;
  bool found = false;
  for (int i = 0; i < res->noutput && !found; ++i) {
    if (XRROutputInfo* o = XRRGetOutputInfo(d, res, res->outputs[i])) {
      // Compares the 8-character prefix, so "XWAYLAND0" and "XWAYLAND12" both match.
      found = o->name && std::strncmp(o->name, "XWAYLAND", 8) == 0;
      XRRFreeOutputInfo(o);
    }
  }
  XRRFreeScreenResources(res);
  return found;
}

}  // namespace tessivane::platform::x11
