// One X connection per thread, and a trap for X errors on our connections.
#pragma once
#include <X11/Xlib.h>

namespace tessivane::platform::x11 {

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

}  // namespace tessivane::platform::x11
