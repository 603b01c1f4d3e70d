// One X connection per thread, and a trap for X errors on our connections.
#pragma once
#include <X11/Xlib.h>

#include <vector>

namespace tessivane::platform::x11 {

// Before any X connection of the process (the toolkit's included): makes
// Xlib safe for the several threads that each keep a connection.
void prepare_process();

// Right after the toolkit opened its display, on the main thread: our error
// handler goes in front of the toolkit's once, before any worker connects.
// The toolkit's own error traps save and restore it like any other handler;
// installing it later from a worker could race with such a trap and lose it.
void install_error_handler();

// The calling thread's own connection; nullptr when no display can be opened.
Display* display();

// Scoped error trap: X errors on our connections are recorded, never fatal.
// `failed()` syncs and tells whether any request since the trap began failed.
struct ErrorTrap {
  ErrorTrap();
  ~ErrorTrap();
  bool failed();
  int code() const;
};

Atom atom(const char* name);

// Whether a window manager runs: the root names a check window that exists
// and names itself. Ask it outside any ErrorTrap of the caller's: a stale
// check window is an error that must not count against the caller.
bool manager_running(Display* d);

// A client message about `w` to the root window, as EWMH requests go to the
// window manager.
void send_root_message(Display* d, Window w, Atom type, long a0, long a1, long a2, long a3);

// One property's raw items; empty when missing or of another type/format.
std::vector<unsigned long> long_property(Display* d, Window w, Atom name, Atom type, long max_items = 4096);

// Whether the window's _NET_WM_STATE, as its manager keeps it, lists `state`.
bool has_net_wm_state(Display* d, Window w, Atom state);

// Whether the server is XWayland, which names its outputs "XWAYLAND0",
// "XWAYLAND1", ... after itself.
bool is_xwayland(Display* d);

}  // namespace tessivane::platform::x11
