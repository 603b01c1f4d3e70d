// Top-level windows of the whole desktop on X11: the list, titles, the window
// under a point and handing the focus to another program.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/platform.hpp"
#include "platform/x11/display.hpp"

namespace tessivane::platform {
using x11::atom;
using x11::display;
using x11::ErrorTrap;
using x11::has_net_wm_state;
using x11::long_property;
using x11::manager_running;

namespace {

// WM_STATE's state field: 0 withdrawn, 1 normal, 3 iconic; -1 without one.
long wm_state(Display* d, Window w) {
  Atom type = atom("WM_STATE");
  auto v = long_property(d, w, type, type, 2);
  return v.empty() ? -1 : static_cast<long>(v[0]);
}

bool net_wm_hidden(Display* d, Window w) { return has_net_wm_state(d, w, atom("_NET_WM_STATE_HIDDEN")); }

// A window an unmanaged desktop would call a top-level: a mapped, drawable
// child of the root that did not bypass the manager.
bool plain_top_level(Display* d, Window w) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a)) return false;
  return a.c_class == InputOutput && !a.override_redirect && a.map_state == IsViewable;
}

std::string text_property(Display* d, Window w, Atom name) {
  XTextProperty prop{};
  if (!XGetTextProperty(d, w, &prop, name) || !prop.value) return {};
  std::string out;
  if (prop.encoding == atom("UTF8_STRING")) {
    out.assign(reinterpret_cast<char*>(prop.value), prop.nitems);
  } else {
    // STRING (Latin-1) and COMPOUND_TEXT: let Xlib convert them to UTF-8.
    char** list = nullptr;
    int count = 0;
    if (Xutf8TextPropertyToTextList(d, &prop, &list, &count) >= Success && list) {
      for (int i = 0; i < count; ++i) out += list[i];
      XFreeStringList(list);
    }
  }
  XFree(prop.value);
  // A title is one line of text; a stray terminator would cut comparisons short.
  if (auto nul = out.find('\0'); nul != std::string::npos) out.resize(nul);
  return out;
}

}  // namespace

std::vector<NativeHandle> top_level_windows() {
  std::vector<NativeHandle> out;
  Display* d = display();
  if (!d) return out;
  const bool managed = manager_running(d);
  ErrorTrap trap;
  Window root = DefaultRootWindow(d);
  if (managed) {
    // Stacking order is bottom to top; the front window comes first here.
    auto list = long_property(d, root, atom("_NET_CLIENT_LIST_STACKING"), XA_WINDOW);
    if (!list.empty()) {
      for (auto it = list.rbegin(); it != list.rend(); ++it) out.push_back(static_cast<NativeHandle>(*it));
      return out;
    }
    list = long_property(d, root, atom("_NET_CLIENT_LIST"), XA_WINDOW);
    if (!list.empty()) {
      for (auto w : list) out.push_back(static_cast<NativeHandle>(w));
      return out;
    }
  }
  // No manager (or one without the client list): the root's children, the
  // top of the stack first, each as its client when a manager framed it.
  Window root_ret, parent;
  Window* kids = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, root, &root_ret, &parent, &kids, &n)) return out;
  for (unsigned int i = n; i-- > 0;) {
    Window w = kids[i];
    if (wm_state(d, w) >= 0 || plain_top_level(d, w)) {
      out.push_back(static_cast<NativeHandle>(w));
      continue;
    }
    NativeHandle client = root_of(static_cast<NativeHandle>(w));
    if (client != 0 && client != static_cast<NativeHandle>(w) && wm_state(d, static_cast<Window>(client)) >= 0)
      out.push_back(client);
  }
  if (kids) XFree(kids);
  return out;
}

std::string window_title(NativeHandle window) {
  Display* d = display();
  if (!d || window <= 0) return {};
  ErrorTrap trap;
  Window w = static_cast<Window>(window);
  std::string title = text_property(d, w, atom("_NET_WM_NAME"));
  if (title.empty()) title = text_property(d, w, XA_WM_NAME);
  if (trap.failed()) return {};
  return title;
}

bool window_visible(NativeHandle window) {
  Display* d = display();
  if (!d || window <= 0) return false;
  ErrorTrap trap;
  Window w = static_cast<Window>(window);
  long state = wm_state(d, w);
  bool visible = false;
  if (state == NormalState || state == IconicState) {
    visible = true;
  } else if (state < 0) {
    XWindowAttributes a;
    visible = XGetWindowAttributes(d, w, &a) && a.map_state != IsUnmapped;
  }
  return visible && !trap.failed();
}

bool window_minimized(NativeHandle window) {
  Display* d = display();
  if (!d || window <= 0) return false;
  ErrorTrap trap;
  Window w = static_cast<Window>(window);
  bool iconic = wm_state(d, w) == IconicState || net_wm_hidden(d, w);
  return iconic && !trap.failed();
}

NativeHandle window_at(std::int32_t x, std::int32_t y) {
  Display* d = display();
  if (!d) return 0;
  ErrorTrap trap;
  Window root = DefaultRootWindow(d);
  // The pointer's own descent: each step names the mapped child in front at
  // the point, until no child holds it.
  Window at = root, child = None;
  int cx = 0, cy = 0;
  if (!XTranslateCoordinates(d, root, root, x, y, &cx, &cy, &child)) return 0;
  for (int guard = 0; guard < 64 && child != None; ++guard) {
    at = child;
    if (!XTranslateCoordinates(d, root, at, x, y, &cx, &cy, &child)) break;
  }
  if (trap.failed() || at == root) return 0;
  return static_cast<NativeHandle>(at);
}

bool focus_window(NativeHandle window) {
  if (!window_exists(window)) return false;
  Display* d = display();
  if (!d) return false;
  Window w = static_cast<Window>(window);
  const bool managed = manager_running(d);
  const long current = static_cast<long>(foreground_window());
  {
    ErrorTrap trap;
    if (managed) {
      // Source 2 speaks as a pager acting for the user, so the manager's
      // focus-stealing rules let another program's window come forward; the
      // same request restores a minimised window.
      x11::send_root_message(d, w, atom("_NET_ACTIVE_WINDOW"), 2, CurrentTime, current, 0);
    } else {
      XMapRaised(d, w);
      XSync(d, False);
      XSetInputFocus(d, w, RevertToParent, CurrentTime);
    }
    XFlush(d);
    if (trap.failed()) return false;
  }
  // The manager acts on its own time; watch for the focus to arrive, briefly,
  // so the answer says what happened rather than what was asked.
  for (int i = 0; i < 40; ++i) {
    if (foreground_window() == window) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return foreground_window() == window;
}

}  // namespace tessivane::platform
