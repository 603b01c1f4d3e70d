// The desktop clipboard on X11: the program owns the CLIPBOARD selection and
// answers other programs' requests for it from a thread of its own, with its
// own X connection. A toolkit-owned clipboard would answer only when the
// event loop runs again, and text delivery holds the loop while the game
// pastes.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "platform/x11/display.hpp"
#include "shell/clipboard_queue.hpp"
#include "shell/shell.hpp"

namespace tessivane::shell {
namespace {

using namespace std::chrono_literals;

constexpr const char* kBusy = "the clipboard was busy \u2014 try again";
constexpr const char* kNoMemory = "could not allocate for the clipboard";
constexpr const char* kNoServer = "could not lock the clipboard buffer";
constexpr const char* kRefused = "the clipboard refused the text";

// A paste that the asking program never finishes reading is given up after
// this long.
constexpr auto kTransferLimit = 30s;
// Larger answers go in pieces (the ICCCM's INCR transfer).
constexpr size_t kPiece = 64 * 1024;

using Content = ClipboardContent;

struct Server {
  std::mutex mutex;
  std::condition_variable changed;
  bool ready = false, dead = false;
  ClipboardQueue queue;
  int wake[2] = {-1, -1};
};

Server& server() {
  static Server s;
  return s;
}

struct Atoms {
  Atom clipboard, targets, timestamp, utf8, text, string, plain_utf8, plain, png, incr, stamp;
};

// One answer being sent piece by piece.
struct Transfer {
  Window requestor;
  Atom property, type;
  std::shared_ptr<const std::string> bytes;
  size_t offset = 0;
  std::chrono::steady_clock::time_point started;
};

// Everything the serving thread knows; touched only by that thread.
struct Owner {
  Display* d = nullptr;
  Window window = 0;
  Atoms a{};
  Content content;  // empty bytes: we own nothing
  Time since = CurrentTime;
  size_t single_limit = kPiece;
  std::vector<Transfer> transfers;
};

// A time stamp from the server: a zero-length append to our own window's
// property, answered by its PropertyNotify.
Time server_time(Owner& o) {
  XChangeProperty(o.d, o.window, o.a.stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
  XEvent ev;
  struct Want {
    Window w;
    Atom p;
  } want{o.window, o.a.stamp};
  XIfEvent(
      o.d, &ev,
      [](Display*, XEvent* e, XPointer arg) -> Bool {
        auto* w = reinterpret_cast<Want*>(arg);
        return e->type == PropertyNotify && e->xproperty.window == w->w && e->xproperty.atom == w->p;
      },
      reinterpret_cast<XPointer>(&want));
  return ev.xproperty.time;
}

std::optional<std::string> take_ownership(Owner& o, const Content& c, Time t) {
  XSetSelectionOwner(o.d, o.a.clipboard, o.window, t);
  if (XGetSelectionOwner(o.d, o.a.clipboard) != o.window) return std::string(kRefused);
  o.content = c;
  o.since = t;
  return std::nullopt;
}

std::vector<Atom> offered_targets(const Owner& o) {
  if (o.content.png) return {o.a.targets, o.a.timestamp, o.a.png};
  return {o.a.targets, o.a.timestamp, o.a.utf8, o.a.plain_utf8, o.a.text, o.a.string, o.a.plain};
}

void send_piece(Owner& o, Transfer& t) {
  const size_t n = std::min(kPiece, t.bytes->size() - t.offset);
  XChangeProperty(o.d, t.requestor, t.property, t.type, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(t.bytes->data() + t.offset), static_cast<int>(n));
  t.offset += n;
}

// Writes the answer into the requestor's property; false when the target is
// not one we offer.
bool answer_request(Owner& o, const XSelectionRequestEvent& r, Atom property) {
  if (!o.content.bytes) return false;
  const Atoms& a = o.a;
  if (r.target == a.targets) {
    auto list = offered_targets(o);
    XChangeProperty(o.d, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
    return true;
  }
  if (r.target == a.timestamp) {
    long t = static_cast<long>(o.since);
    XChangeProperty(o.d, r.requestor, property, XA_INTEGER, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&t), 1);
    return true;
  }
  std::shared_ptr<const std::string> bytes;
  Atom type = None;
  if (o.content.png) {
    if (r.target != a.png) return false;
    bytes = o.content.bytes, type = a.png;
  } else if (r.target == a.utf8 || r.target == a.plain_utf8 || r.target == a.text) {
    bytes = o.content.bytes, type = a.utf8;
  } else if (r.target == a.string || r.target == a.plain) {
    // STRING is Latin-1; what it cannot hold becomes a question mark.
    gsize written = 0;
    gchar* latin = g_convert_with_fallback(o.content.bytes->data(), static_cast<gssize>(o.content.bytes->size()),
                                           "ISO-8859-1", "UTF-8", "?", nullptr, &written, nullptr);
    if (!latin) return false;
    bytes = std::make_shared<const std::string>(latin, written);
    g_free(latin);
    type = XA_STRING;
  } else {
    return false;
  }
  if (bytes->size() <= o.single_limit) {
    XChangeProperty(o.d, r.requestor, property, type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(bytes->data()), static_cast<int>(bytes->size()));
    return true;
  }
  // Too large for one request: announce the size and send pieces as the
  // requestor deletes each one.
  XSelectInput(o.d, r.requestor, PropertyChangeMask);
  long size = static_cast<long>(bytes->size());
  XChangeProperty(o.d, r.requestor, property, a.incr, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&size),
                  1);
  o.transfers.push_back(Transfer{r.requestor, property, type, bytes, 0, std::chrono::steady_clock::now()});
  return true;
}

void on_request(Owner& o, const XSelectionRequestEvent& r) {
  // Clients older than the ICCCM name no property: the target stands in.
  const Atom property = r.property != None ? r.property : r.target;
  bool served = false;
  {
    platform::x11::ErrorTrap trap;  // the requestor may be gone already
    served = r.selection == o.a.clipboard && answer_request(o, r, property);
    if (trap.failed()) served = false;
  }
  XEvent reply{};
  reply.xselection.type = SelectionNotify;
  reply.xselection.display = o.d;
  reply.xselection.requestor = r.requestor;
  reply.xselection.selection = r.selection;
  reply.xselection.target = r.target;
  reply.xselection.property = served ? property : None;
  reply.xselection.time = r.time;
  platform::x11::ErrorTrap trap;
  XSendEvent(o.d, r.requestor, False, NoEventMask, &reply);
  XFlush(o.d);
}

void on_property(Owner& o, const XPropertyEvent& p) {
  if (p.state != PropertyDelete) return;
  for (size_t i = 0; i < o.transfers.size(); ++i) {
    Transfer& t = o.transfers[i];
    if (t.requestor != p.window || t.property != p.atom) continue;
    platform::x11::ErrorTrap trap;
    const bool last = t.offset >= t.bytes->size();
    send_piece(o, t);  // the zero-length piece after the last one ends it
    if (last || trap.failed()) {
      XSelectInput(o.d, t.requestor, NoEventMask);
      o.transfers.erase(o.transfers.begin() + static_cast<long>(i));
    }
    XFlush(o.d);
    return;
  }
}

void drop_stale_transfers(Owner& o) {
  const auto now = std::chrono::steady_clock::now();
  platform::x11::ErrorTrap trap;
  for (size_t i = 0; i < o.transfers.size();) {
    if (now - o.transfers[i].started > kTransferLimit) {
      XSelectInput(o.d, o.transfers[i].requestor, NoEventMask);
      o.transfers.erase(o.transfers.begin() + static_cast<long>(i));
    } else {
      ++i;
    }
  }
}

void handle(Owner& o, XEvent& ev) {
  switch (ev.type) {
    case SelectionRequest:
      on_request(o, ev.xselectionrequest);
      break;
    case SelectionClear:
      // Another program put something on the clipboard: ours is gone.
      if (ev.xselectionclear.selection == o.a.clipboard) o.content = Content{};
      break;
    case PropertyNotify:
      on_property(o, ev.xproperty);
      break;
    default:
      break;
  }
}

void run_jobs(Owner& o) {
  Server& s = server();
  while (auto job = clipboard_take(s.queue)) {
    std::optional<std::string> error;
    {
      platform::x11::ErrorTrap trap;
      // The time stamp is the step that waits on the X server; a caller
      // that gave up meanwhile has reported "busy", so its job stops here.
      const Time t = server_time(o);
      if (!clipboard_start(s.queue, *job)) continue;
      error = take_ownership(o, job->content, t);
      if (!error && trap.failed()) error = kRefused;
    }
    clipboard_finish(s.queue, *job, std::move(error));
  }
}

void serve() {
  Server& s = server();
  Owner o;
  o.d = platform::x11::display();
  if (o.d) {
    o.window = XCreateSimpleWindow(o.d, DefaultRootWindow(o.d), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(o.d, o.window, PropertyChangeMask);
    const char* names[] = {"CLIPBOARD", "TARGETS", "TIMESTAMP", "UTF8_STRING", "TEXT", "STRING",
                           "text/plain;charset=utf-8", "text/plain", "image/png", "INCR", "QVX_CLIPBOARD_TIME"};
    Atom got[11];
    XInternAtoms(o.d, const_cast<char**>(names), 11, False, got);
    o.a = Atoms{got[0], got[1], got[2], got[3], got[4], got[5], got[6], got[7], got[8], got[9], got[10]};
    long max_units = XExtendedMaxRequestSize(o.d);
    if (max_units == 0) max_units = XMaxRequestSize(o.d);
    // Room for the request's own header, and no single answer above 256 KiB.
    o.single_limit = std::min<size_t>(static_cast<size_t>(max_units) * 4 - 256, 256 * 1024);
    XSync(o.d, False);
  }
  {
    std::lock_guard<std::mutex> g(s.mutex);
    if (o.d) s.ready = true;
    else s.dead = true;
    s.changed.notify_all();
  }
  if (!o.d) return;

  for (;;) {
    while (XPending(o.d)) {
      XEvent ev;
      XNextEvent(o.d, &ev);
      handle(o, ev);
    }
    char drain[64];
    while (read(s.wake[0], drain, sizeof drain) > 0) {
    }
    run_jobs(o);
    drop_stale_transfers(o);
    if (XPending(o.d)) continue;
    pollfd fds[2] = {{ConnectionNumber(o.d), POLLIN, 0}, {s.wake[0], POLLIN, 0}};
    poll(fds, 2, o.transfers.empty() ? -1 : 1000);
  }
}

// Starts the serving thread once; whether it is up.
std::optional<std::string> ensure_server() {
  Server& s = server();
  static std::once_flag once;
  std::call_once(once, [&s] {
    bool started = false;
    if (pipe2(s.wake, O_CLOEXEC | O_NONBLOCK) == 0) {
      try {
        std::thread(serve).detach();
        started = true;
      } catch (...) {
      }
    }
    if (!started) {
      std::lock_guard<std::mutex> g(s.mutex);
      s.dead = true;
    }
  });
  std::unique_lock<std::mutex> lock(s.mutex);
  s.changed.wait_for(lock, 5s, [&s] { return s.ready || s.dead; });
  if (s.dead) return std::string(kNoServer);
  if (!s.ready) return std::string(kBusy);
  return std::nullopt;
}

void wake_server() {
  const char one = 1;
  (void)!write(server().wake[1], &one, 1);
}

std::optional<std::string> put(Content content) {
  if (auto e = ensure_server()) return e;
  try {
    auto job = std::make_shared<ClipboardJob>();
    job->content = std::move(content);
    // A stuck X server: "busy" after 2 s, and the job is dropped.
    return clipboard_submit(server().queue, job, 2s, kBusy, wake_server);
  } catch (const std::bad_alloc&) {
    return std::string(kNoMemory);
  }
}

}  // namespace

std::optional<std::string> set_clipboard_text(const std::string& text) {
  Content c;
  try {
    c.bytes = std::make_shared<const std::string>(text);
  } catch (const std::bad_alloc&) {
    return std::string(kNoMemory);
  }
  return put(std::move(c));
}

std::optional<std::string> set_clipboard_png(const std::vector<std::uint8_t>& png) {
  Content c;
  c.png = true;
  try {
    c.bytes = std::make_shared<const std::string>(png.begin(), png.end());
  } catch (const std::bad_alloc&) {
    return std::string(kNoMemory);
  }
  return put(std::move(c));
}

}  // namespace tessivane::shell
