// Monitors, window roots and window placement on X11.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xrandr.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "platform/platform.hpp"
#include "platform/x11/display.hpp"

namespace tessivane::platform {
using x11::atom;
using x11::display;
using x11::ErrorTrap;
using x11::manager_running;
using x11::send_root_message;

namespace {

// X11 has no per-monitor scale; GDK's integer GDK_SCALE is what the frames
// are drawn with, so it is the scale of every monitor.
double desktop_scale() {
  const char* s = std::getenv("GDK_SCALE");
  int v = s ? std::atoi(s) : 1;
  return v >= 1 ? static_cast<double>(v) : 1.0;
}

bool has_wm_state(Display* d, Window w) {
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  int rc = XGetWindowProperty(d, w, atom("WM_STATE"), 0, 0, False, AnyPropertyType, &type, &format, &n, &after, &data);
  if (data) XFree(data);
  return rc == Success && type != None;
}

// Depth-first search below a manager's frame for the client window.
Window find_client(Display* d, Window w, int depth) {
  if (depth > 4) return None;
  Window root_ret, parent;
  Window* kids = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, w, &root_ret, &parent, &kids, &n)) return None;
  Window found = None;
  for (unsigned int i = 0; i < n && !found; ++i)
    if (has_wm_state(d, kids[i])) found = kids[i];
  for (unsigned int i = 0; i < n && !found; ++i) found = find_client(d, kids[i], depth + 1);
  if (kids) XFree(kids);
  return found;
}

// One WINDOW-typed property of a window; None when it is missing.
Window window_property(Display* d, Window w, const char* name) {
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  Window out = None;
  if (XGetWindowProperty(d, w, atom(name), 0, 1, False, XA_WINDOW, &type, &format, &n, &after, &data) == Success &&
      data && type == XA_WINDOW && format == 32 && n == 1)
    out = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
  if (data) XFree(data);
  return out;
}

}  // namespace

namespace x11 {

// A window manager runs when the root names a check window that still
// exists and names itself; a manager that died leaves a stale root property
// (and with it a stale active window) behind.
bool manager_running(Display* d) {
  ErrorTrap trap;
  Window check = window_property(d, DefaultRootWindow(d), "_NET_SUPPORTING_WM_CHECK");
  if (check == None) return false;
  Window self = window_property(d, check, "_NET_SUPPORTING_WM_CHECK");
  return !trap.failed() && self == check;
}

std::vector<unsigned long> long_property(Display* d, Window w, Atom name, Atom type, long max_items) {
  std::vector<unsigned long> out;
  Atom got = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, name, 0, max_items, False, type, &got, &format, &n, &after, &data) == Success && data &&
      format == 32 && got == type) {
    // Format 32 items arrive as longs, whatever the width of long.
    auto* items = reinterpret_cast<unsigned long*>(data);
    out.assign(items, items + n);
  }
  if (data) XFree(data);
  return out;
}

bool has_net_wm_state(Display* d, Window w, Atom state) {
  const auto states = long_property(d, w, atom("_NET_WM_STATE"), XA_ATOM, 64);
  return std::find(states.begin(), states.end(), state) != states.end();
}

void send_root_message(Display* d, Window w, Atom type, long a0, long a1, long a2, long a3) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = type;
  e.xclient.format = 32;
  e.xclient.data.l[0] = a0;
  e.xclient.data.l[1] = a1;
  e.xclient.data.l[2] = a2;
  e.xclient.data.l[3] = a3;
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
}

}  // namespace x11

std::vector<Monitor> monitors() {
  std::vector<Monitor> out;
  Display* d = display();
  if (!d) return out;
  const double scale = desktop_scale();
  ErrorTrap trap;
  int event_base = 0, error_base = 0;
  if (XRRQueryExtension(d, &event_base, &error_base)) {
    int n = 0;
    XRRMonitorInfo* info = XRRGetMonitors(d, DefaultRootWindow(d), True, &n);
    for (int i = 0; info && i < n; ++i) {
      Monitor m;
      char* name = info[i].name != None ? XGetAtomName(d, info[i].name) : nullptr;
      m.name = name ? name : "";
      if (name) XFree(name);
      m.x = info[i].x;
      m.y = info[i].y;
      m.width = static_cast<std::uint32_t>(info[i].width);
      m.height = static_cast<std::uint32_t>(info[i].height);
      m.scale = scale;
      m.primary = info[i].primary != 0;
      if (m.primary) out.insert(out.begin(), m);
      else out.push_back(m);
    }
    if (info) XRRFreeMonitors(info);
  }
  if (out.empty()) {
    Screen* s = DefaultScreenOfDisplay(d);
    Monitor m;
    m.name = "screen";
    m.width = static_cast<std::uint32_t>(WidthOfScreen(s));
    m.height = static_cast<std::uint32_t>(HeightOfScreen(s));
    m.scale = scale;
    m.primary = true;
    out.push_back(m);
  }
  // A desktop without a marked primary monitor: the first one serves.
  bool any_primary = false;
  for (auto& m : out) any_primary = any_primary || m.primary;
  if (!any_primary) out.front().primary = true;
  return out;
}

NativeHandle foreground_window() {
  Display* d = display();
  if (!d) return 0;
  // Asked before the trap below: a stale check window is an error that must
  // not count against the answer.
  const bool managed = manager_running(d);
  ErrorTrap trap;
  if (managed) {
    Window active = window_property(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW");
    if (trap.failed()) return 0;
    return static_cast<NativeHandle>(active);
  }
  // No manager: the input focus, up to its top-level window. With the focus
  // following the pointer, the window under the pointer is in front.
  Window focus = None;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  if (focus == PointerRoot) {
    Window root_ret, child = None;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(d, DefaultRootWindow(d), &root_ret, &child, &rx, &ry, &wx, &wy, &mask)) child = None;
    focus = child;
  }
  if (trap.failed() || focus == None || focus == DefaultRootWindow(d)) return 0;
  return root_of(static_cast<NativeHandle>(focus));
}

namespace {

// One thread's watch on the root: a root property change (the active window,
// the manager's check window) or the check window going away marks the last
// answer stale. The events queue on the thread's own connection and are
// read without a round trip. Windows watched for their showing state add
// their map, unmap and state changes. Windows watched for the pointer add
// the pointer's motion over them, its crossings and their placement, which
// mark the watch moved.
struct ForegroundWatch {
  Display* display = nullptr;
  Window check = None;
  bool managed = false;
  bool stale = true;
  NativeHandle last = 0;
  std::set<Window> shown_watched;
  bool shown_changed = false;
  // Each pointer-watched window with its place as last told: a raise is
  // told as a ConfigureNotify too, and must not count as a move. A window
  // manager's synthetic notices give root coordinates, real ones the
  // parent's, so each kind is compared with its own.
  struct Placement {
    int x = 0, y = 0, w = 0, h = 0;
    int root_x = 0, root_y = 0;
  };
  std::map<Window, Placement> pointer_watched;
  bool moved = false;
  int xwayland = -1;  // -1 not asked yet
  int input_opcode = -1;  // XInput2's; 0 when the server has none, -1 not asked yet
  // What the re-pin beat last read, kept until the server tells of a change:
  // the manager's stacking list (a root property), and for each frame the
  // beat pinned whether its _NET_WM_STATE lists keep-above (-1 not known).
  // The frames live as long as the program, so an entry is dropped only
  // when its window's end happens to be heard.
  std::optional<std::vector<unsigned long>> stacking;
  std::map<Window, int> keeps_above;
};
thread_local ForegroundWatch t_watch;

// Each window's selection on this connection serves both watches at once:
// a second XSelectInput from the same client replaces the first.
void select_watched(Display* d, const ForegroundWatch& w, Window window) {
  long mask = 0;
  if (w.shown_watched.count(window)) mask |= StructureNotifyMask | PropertyChangeMask;
  // Its state changes only: a frame's moves (a drag) would wake the thread
  // for every step.
  if (w.keeps_above.count(window)) mask |= PropertyChangeMask;
  const bool pointed = w.pointer_watched.count(window) != 0;
  if (pointed) mask |= StructureNotifyMask | EnterWindowMask | LeaveWindowMask;
  XSelectInput(d, window, mask);
  // Motion by XInput2: the server hands a motion to the core selections on a
  // window only when no XInput2 client there took it, and the toolkit selects
  // XInput2 motion on its own windows. (Crossings go to both kinds.)
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  if (pointed) XISetMask(bits, XI_Motion);
  XIEventMask motion{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
  if (w.input_opcode > 0) XISelectEvents(d, window, &motion, 1);
}

bool has_input2(Display* d, ForegroundWatch& w) {
  if (w.input_opcode < 0) {
    w.input_opcode = 0;
    int opcode = 0, event = 0, error = 0;
    int major = 2, minor = 0;
    if (XQueryExtension(d, "XInputExtension", &opcode, &event, &error) && XIQueryVersion(d, &major, &minor) == Success)
      w.input_opcode = opcode;
  }
  return w.input_opcode > 0;
}

void note_placement(ForegroundWatch& w, const XConfigureEvent& c) {
  auto it = w.pointer_watched.find(c.window);
  if (it == w.pointer_watched.end()) return;
  ForegroundWatch::Placement& p = it->second;
  if (c.width != p.w || c.height != p.h) w.moved = true;
  if (c.send_event) {
    if (c.x != p.root_x || c.y != p.root_y) w.moved = true;
    p.root_x = c.x, p.root_y = c.y;
  } else {
    if (c.x != p.x || c.y != p.y) w.moved = true;
    p.x = c.x, p.y = c.y;
  }
  p.w = c.width, p.h = c.height;
}

void drain_announcements(Display* d, ForegroundWatch& w) {
  const Atom active = atom("_NET_ACTIVE_WINDOW"), check_atom = atom("_NET_SUPPORTING_WM_CHECK");
  const Atom net_state = atom("_NET_WM_STATE"), wm_state = atom("WM_STATE");
  const Atom stacking = atom("_NET_CLIENT_LIST_STACKING");
  while (XEventsQueued(d, QueuedAfterReading) > 0) {
    XEvent e;
    XNextEvent(d, &e);
    // Only the pointer-watched windows select XInput2 motion, so its data
    // (which names the window) need not be fetched.
    if (e.type == GenericEvent) {
      if (e.xcookie.extension == w.input_opcode && e.xcookie.evtype == XI_Motion && !w.pointer_watched.empty())
        w.moved = true;
      continue;
    }
    const bool watched = w.shown_watched.count(e.xany.window) != 0;
    const bool pointed = w.pointer_watched.count(e.xany.window) != 0;
    switch (e.type) {
      case PropertyNotify:
        if (e.xproperty.atom == active || e.xproperty.atom == check_atom) w.stale = true;
        if (watched && (e.xproperty.atom == net_state || e.xproperty.atom == wm_state)) w.shown_changed = true;
        if (e.xproperty.atom == stacking) w.stacking.reset();
        if (e.xproperty.atom == net_state) {
          if (auto it = w.keeps_above.find(e.xproperty.window); it != w.keeps_above.end()) it->second = -1;
        }
        break;
      case DestroyNotify:
        if (e.xdestroywindow.window == w.check) w.stale = true;
        w.keeps_above.erase(e.xdestroywindow.window);
        if (w.shown_watched.erase(e.xdestroywindow.window)) w.shown_changed = true;
        if (w.pointer_watched.erase(e.xdestroywindow.window)) w.moved = true;
        break;
      case MapNotify:
      case UnmapNotify:
        if (watched) w.shown_changed = true;
        if (pointed) w.moved = true;
        break;
      case MotionNotify:
      case EnterNotify:
      case LeaveNotify:
        if (pointed) w.moved = true;
        break;
      case ConfigureNotify:
        note_placement(w, e.xconfigure);
        break;
      default:
        break;
    }
  }
}

// The calling thread's watch, set up on its first use.
ForegroundWatch* watch_of(Display* d) {
  if (!d) return nullptr;
  ForegroundWatch& w = t_watch;
  if (w.display != d) {
    w = ForegroundWatch{};
    w.display = d;
    // Selected before the first read, so no change after it goes unseen.
    XSelectInput(d, DefaultRootWindow(d), PropertyChangeMask);
  }
  return &w;
}

// Written by any thread, read by the waiting one; made once for the process.
int wake_fd() {
  static const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd;
}

}  // namespace

NativeHandle foreground_window_watched() {
  Display* d = display();
  ForegroundWatch* wp = watch_of(d);
  if (!wp) return 0;
  ForegroundWatch& w = *wp;
  drain_announcements(d, w);
  if (!w.stale && w.managed) return w.last;
  w.managed = manager_running(d);
  if (w.managed) {
    ErrorTrap trap;
    const Window check = window_property(d, DefaultRootWindow(d), "_NET_SUPPORTING_WM_CHECK");
    if (check != w.check) {
      // A manager that dies takes its check window with it; that is the only
      // word of its end, since the root keeps the stale properties.
      XSelectInput(d, check, StructureNotifyMask);
      w.check = check;
    }
    if (trap.failed()) w.managed = false;
  }
  w.last = foreground_window();
  w.stale = false;
  return w.last;
}

bool foreground_announced() {
  const ForegroundWatch& w = t_watch;
  return w.display != nullptr && w.display == display() && w.managed;
}

void watch_shown_state(NativeHandle window, bool on) {
  Display* d = display();
  ForegroundWatch* w = watch_of(d);
  const Window w_id = static_cast<Window>(window);
  if (!w || window == 0 || w->shown_watched.count(w_id) == static_cast<std::size_t>(on)) return;
  ErrorTrap trap;
  // Only this thread's connection selects these; the toolkit's own
  // selections on its window stay as they are.
  if (on) w->shown_watched.insert(w_id);
  else w->shown_watched.erase(w_id);
  select_watched(d, *w, w_id);
  if (on && trap.failed()) w->shown_watched.erase(w_id);
}

// XWayland moves its pointer for another client's warp without a word to
// the windows the pointer crosses, so there the pointer over a frame cannot
// be followed by its news alone.
bool under_xwayland(Display* d, ForegroundWatch& w) {
  if (w.xwayland < 0) {
    ErrorTrap trap;
    w.xwayland = x11::is_xwayland(d) ? 1 : 0;
  }
  return w.xwayland == 1;
}

bool watch_pointer_over(const std::vector<NativeHandle>& windows) {
  Display* d = display();
  ForegroundWatch* w = watch_of(d);
  if (!w) return false;
  std::set<Window> wanted;
  if (!windows.empty() && (under_xwayland(d, *w) || !has_input2(d, *w))) return false;
  for (NativeHandle h : windows)
    if (h != 0) wanted.insert(static_cast<Window>(h));
  std::vector<Window> dropped, added;
  for (const auto& [window, place] : w->pointer_watched)
    if (!wanted.count(window)) dropped.push_back(window);
  for (Window window : wanted)
    if (!w->pointer_watched.count(window)) added.push_back(window);
  // The same set as the last pass's: nothing to ask, no round trip.
  if (added.empty() && dropped.empty()) return true;
  ErrorTrap trap;
  for (Window window : dropped) {
    w->pointer_watched.erase(window);
    select_watched(d, *w, window);
  }
  for (Window window : added) {
    w->pointer_watched.emplace(window, ForegroundWatch::Placement{});
    select_watched(d, *w, window);
  }
  // A window gone before its selection is no longer watched.
  if (!trap.failed()) return true;
  for (Window window : added)
    if (!window_exists(static_cast<NativeHandle>(window))) w->pointer_watched.erase(window);
  return false;
}

DesktopWait wait_for_desktop(std::chrono::milliseconds timeout, std::chrono::milliseconds moves_after) {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  const auto deadline = start + timeout, moves_from = start + moves_after;
  Display* d = display();
  ForegroundWatch* w = watch_of(d);
  // Whatever ends the wait, the pass after it asks for the pointer itself.
  auto done = [w](DesktopWait why) {
    if (w) w->moved = false;
    return why;
  };
  for (;;) {
    if (w) {
      drain_announcements(d, *w);
      if (w->shown_changed) {
        w->shown_changed = false;
        return done(DesktopWait::Shown);
      }
      if (w->stale && w->managed) return done(DesktopWait::Announced);
      if (w->moved && clock::now() >= moves_from) return done(DesktopWait::Moved);
      // What this thread asked of the server goes out before it sleeps.
      XFlush(d);
    }
    const auto now = clock::now();
    if (now >= deadline) return done(DesktopWait::TimedOut);
    // Once a move is known, the connection is left unread until moves may
    // end the wait: a moving pointer would otherwise wake the thread for
    // every event only to hold it.
    const bool held = w && w->moved;
    const auto until = held ? std::min(deadline, moves_from) : deadline;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    pollfd fds[2] = {{w && !held ? ConnectionNumber(d) : -1, POLLIN, 0}, {wake_fd(), POLLIN, 0}};
    const int r = poll(fds, 2, static_cast<int>(std::min<long long>(ms, 60000)));
    if (r < 0 && errno != EINTR) {
      std::this_thread::sleep_until(deadline);
      return done(DesktopWait::TimedOut);
    }
    if (fds[1].revents & POLLIN) {
      std::uint64_t count = 0;
      while (read(fds[1].fd, &count, sizeof count) == static_cast<ssize_t>(sizeof count)) {
      }
      return done(DesktopWait::Woken);
    }
    // A broken connection would wake the poll at once, again and again.
    if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
      std::this_thread::sleep_until(deadline);
      return done(DesktopWait::TimedOut);
    }
  }
}

void wake_desktop_wait() {
  const std::uint64_t one = 1;
  const int fd = wake_fd();
  if (fd >= 0) (void)!write(fd, &one, sizeof one);
}

bool window_exists(NativeHandle window) {
  Display* d = display();
  if (!d || window == 0) return false;
  ErrorTrap trap;
  XWindowAttributes a;
  bool ok = XGetWindowAttributes(d, static_cast<Window>(window), &a) != 0;
  return ok && !trap.failed();
}

NativeHandle root_of(NativeHandle window) {
  Display* d = display();
  if (!d || window == 0) return 0;
  ErrorTrap trap;
  Window w = static_cast<Window>(window);
  Window root = DefaultRootWindow(d);
  // The desktop window is its own top level; searching below it would name
  // some client window instead.
  if (w == root) return window;
  Window top = w;
  for (int guard = 0; guard < 64 && w != root && w != None; ++guard) {
    if (has_wm_state(d, w)) return static_cast<NativeHandle>(w);
    Window root_ret, parent;
    Window* kids = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, w, &root_ret, &parent, &kids, &n)) return 0;
    if (kids) XFree(kids);
    top = w;
    w = parent;
  }
  if (trap.failed()) return 0;
  // Reached the root without meeting a client: either `top` is a manager's
  // frame (its client is below it) or there is no manager at all.
  if (Window client = find_client(d, top, 0)) return static_cast<NativeHandle>(client);
  return static_cast<NativeHandle>(top);
}

namespace {

// The requests alone, for callers inside an error trap of their own.
void send_raise(Display* d, Window w) {
  // Ask the manager to restack (source 2: a pager-like tool, so focus-
  // stealing rules do not apply), and raise directly for a desktop without one.
  send_root_message(d, w, atom("_NET_RESTACK_WINDOW"), 2, None, Above, 0);
  XRaiseWindow(d, w);
}

void send_keep_above(Display* d, Window w, bool on) {
  send_root_message(d, w, atom("_NET_WM_STATE"), on ? 1 : 0, static_cast<long>(atom("_NET_WM_STATE_ABOVE")), 0, 1);
}

}  // namespace

void raise_window(NativeHandle window) {
  Display* d = display();
  if (!d || window == 0) return;
  ErrorTrap trap;
  send_raise(d, static_cast<Window>(window));
  XFlush(d);
}

void set_keep_above(NativeHandle window, bool on) {
  Display* d = display();
  if (!d || window == 0) return;
  ErrorTrap trap;
  send_keep_above(d, static_cast<Window>(window), on);
  XFlush(d);
}

void pin_above(NativeHandle window) { pin_above_in_order({window}); }

namespace {

// The re-pin beat's questions on the watcher's own connection: it hears of
// every change of the root's properties and of the pinned frames' state, so
// what it read on an earlier beat holds until the server tells otherwise,
// and a beat with everything in place asks the server nothing. On any other
// thread's connection (pin_topmost) each question is a round trip.
struct PinQuestions {
  Display* d;
  ForegroundWatch* watch;  // null off the watcher's connection

  bool manager() const {
    if (watch && !watch->stale) return watch->managed;
    return manager_running(d);
  }
  std::vector<unsigned long> stacking() const {
    const auto read = [this] {
      return x11::long_property(d, DefaultRootWindow(d), atom("_NET_CLIENT_LIST_STACKING"), XA_WINDOW);
    };
    if (!watch) return read();
    // The root's property changes are selected since the watch began.
    if (!watch->stacking) watch->stacking = read();
    return *watch->stacking;
  }
  // `asking` runs before anything is sent to the server.
  template <class F>
  bool keeps_above(Window w, F&& asking) const {
    const Atom above = atom("_NET_WM_STATE_ABOVE");
    if (!watch) {
      asking();
      return x11::has_net_wm_state(d, w, above);
    }
    auto [it, added] = watch->keeps_above.emplace(w, -1);
    if (it->second >= 0) return it->second == 1;
    asking();
    // Selected before the read, so no change after it goes unheard.
    if (added) select_watched(d, *watch, w);
    it->second = x11::has_net_wm_state(d, w, above) ? 1 : 0;
    return it->second == 1;
  }
};

PinQuestions pin_questions(Display* d) {
  ForegroundWatch* w = t_watch.display == d ? &t_watch : nullptr;
  // What the server has told so far counts before anything kept is used.
  if (w) drain_announcements(d, *w);
  return {d, w};
}

// Whether the manager already stacks `windows` over every other window it
// manages, in this order: the top of its _NET_CLIENT_LIST_STACKING (bottom
// to top) is exactly them. Without a manager nothing keeps that list, and
// under XWayland it leaves out the session's own Wayland windows; there the
// answer is always no.
bool stacked_on_top(const PinQuestions& ask, const std::vector<Window>& windows) {
  thread_local const bool xwayland = x11::is_xwayland(ask.d);
  if (xwayland || windows.empty() || !ask.manager()) return false;
  const auto stack = ask.stacking();
  return stack.size() >= windows.size() && std::equal(windows.begin(), windows.end(), stack.end() - windows.size());
}

}  // namespace

void pin_above_in_order(const std::vector<NativeHandle>& handles) {
  Display* d = display();
  if (!d) return;
  std::vector<Window> windows;
  for (NativeHandle h : handles)
    if (h != 0) windows.push_back(static_cast<Window>(h));
  if (windows.empty()) return;
  // The watcher pins every shown frame about once a second. Only what is
  // not already in place is asked for, as Windows' topmost call changes
  // nothing for a topmost window: asked again, openbox drew every piece of
  // the frame's decoration anew, and every raise had the compositing manager
  // compose the whole frame again.
  const PinQuestions ask = pin_questions(d);
  const bool on_top = stacked_on_top(ask, windows);
  // One trap for them all: a frame gone meanwhile stops none of the others;
  // the server carries the requests out in this order. It is opened only
  // once the server is asked something, as closing it is a round trip.
  std::optional<ErrorTrap> trap;
  const auto asking = [&trap] {
    if (!trap) trap.emplace();
  };
  for (Window w : windows) {
    const bool lacks_above = !ask.keeps_above(w, asking);
    if (lacks_above || !on_top) asking();
    if (lacks_above) send_keep_above(d, w, true);
    if (!on_top) send_raise(d, w);
  }
}

void drop_maximize(NativeHandle window) {
  Display* d = display();
  if (!d || window == 0) return;
  ErrorTrap trap;
  Window w = static_cast<Window>(window);
  Atom hints = atom("_MOTIF_WM_HINTS");
  // flags, functions, decorations, input_mode, status
  long value[5] = {0, 0, 0, 0, 0};
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, hints, 0, 5, False, hints, &type, &format, &n, &after, &data) == Success && data &&
      format == 32) {
    auto* l = reinterpret_cast<long*>(data);
    for (unsigned long i = 0; i < n && i < 5; ++i) value[i] = l[i];
  }
  if (data) XFree(data);
  constexpr long kFunctions = 1L << 0, kFuncAll = 1L << 0, kFuncResize = 1L << 1, kFuncMove = 1L << 2,
                 kFuncMinimize = 1L << 3, kFuncMaximize = 1L << 4, kFuncClose = 1L << 5;
  long funcs = (value[0] & kFunctions) ? value[1] : kFuncAll;
  if (funcs & kFuncAll) funcs = kFuncResize | kFuncMove | kFuncMinimize | kFuncMaximize | kFuncClose;
  value[0] |= kFunctions;
  value[1] = funcs & ~kFuncMaximize & ~kFuncAll;
  XChangeProperty(d, w, hints, hints, 32, PropModeReplace, reinterpret_cast<unsigned char*>(value), 5);
  XFlush(d);
}

void move_window(NativeHandle window, std::int32_t x, std::int32_t y) {
  Display* d = display();
  if (!d || window == 0) return;
  ErrorTrap trap;
  XMoveWindow(d, static_cast<Window>(window), x, y);
  XFlush(d);
}

void resize_window(NativeHandle window, std::uint32_t w, std::uint32_t h) {
  Display* d = display();
  if (!d || window == 0 || w == 0 || h == 0) return;
  ErrorTrap trap;
  XResizeWindow(d, static_cast<Window>(window), w, h);
  XFlush(d);
}

std::optional<Rect> window_rect(NativeHandle window) {
  Display* d = display();
  if (!d || window == 0) return std::nullopt;
  ErrorTrap trap;
  Window w = static_cast<Window>(window);
  Window root_ret, child;
  int x = 0, y = 0;
  unsigned int width = 0, height = 0, border = 0, depth = 0;
  if (!XGetGeometry(d, w, &root_ret, &x, &y, &width, &height, &border, &depth)) return std::nullopt;
  int rx = 0, ry = 0;
  if (!XTranslateCoordinates(d, w, root_ret, 0, 0, &rx, &ry, &child)) return std::nullopt;
  if (trap.failed()) return std::nullopt;
  return Rect{rx, ry, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)};
}

std::optional<Pointer> pointer() {
  Display* d = display();
  if (!d) return std::nullopt;
  ErrorTrap trap;
  Window root_ret, child;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  if (!XQueryPointer(d, DefaultRootWindow(d), &root_ret, &child, &rx, &ry, &wx, &wy, &mask)) return std::nullopt;
  return Pointer{rx, ry, (mask & Button1Mask) != 0};
}

}  // namespace tessivane::platform
