// The global shortcut service on X11: passive key grabs on the root window,
// held by a thread of its own with its own connection, so that a busy event
// loop never delays a press and the grabs' events never mix with the
// toolkit's.
//
// Registering and unregistering are requests to that thread (the grab has to
// live on the connection that reads its events); the caller waits for the
// answer, which the thread gives without ever waiting for anyone.
//
// While text delivery types, the grabs are let go (suspend_shortcuts), so
// typed characters that are also keys of ours reach the focused window and
// fire nothing. A key-map change (every spare key the typing borrows is one)
// moves keys: the grabs are taken again by key name, a held key keeps its
// hold, and a key that cannot be grabbed again stays registered as lost and
// is reported.
#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/platform.hpp"
#include "platform/x11/display.hpp"

namespace tessivane::platform {
namespace {

using x11::ErrorTrap;

// While a grabbed key is held, the key's up is looked for this often.
constexpr int kReleasePollMs = 15;

struct Grab {
  Shortcut shortcut;
  KeyCode keycode = 0;
  unsigned int mask = 0;  // X modifier mask of the combination
  bool grabbed = false;   // the server holds the grab now
  bool held = false;      // down now: further presses are auto-repeat
  KeyCode held_code = 0;  // the key that went down, watched for its up
  std::string lost;       // why the grab could not be taken again, if so
};

enum class Ask { Add, Remove, Lost, Suspend, Resume };

struct Request {
  Ask ask = Ask::Add;
  std::string accelerator;
  std::promise<std::optional<std::string>> answer;
};

struct Service {
  std::mutex mutex;  // guards `queue`, `handler` and `lost_handler`
  std::deque<Request*> queue;
  ShortcutHandler handler;
  LostShortcutHandler lost_handler;
  int wake[2] = {-1, -1};
  std::once_flag started;
  std::atomic<bool> running{false};  // the thread is up and serving
  std::string dead;  // why the service cannot run, when it cannot
};

Service& service() {
  static Service s;
  return s;
}

// The evdev key codes of the physical keys, for a layout whose keysyms do
// not name them (a dead grave key, letters of another alphabet): X key code =
// kernel key code + 8, the same on every PC keyboard.
KeyCode physical_keycode(const std::string& key) {
  static const char* kRows[] = {"1234567890", "QWERTYUIOP", "ASDFGHJKL", "ZXCVBNM"};
  static const int kRowStart[] = {10, 24, 38, 52};
  auto in_row = [](char c) -> int {
    for (int r = 0; r < 4; ++r)
      if (const char* p = std::strchr(kRows[r], c)) return kRowStart[r] + static_cast<int>(p - kRows[r]);
    return 0;
  };
  if (key.size() == 4 && key.rfind("Key", 0) == 0) return static_cast<KeyCode>(in_row(key[3]));
  if (key.size() == 6 && key.rfind("Digit", 0) == 0) return static_cast<KeyCode>(in_row(key[5]));
  static const std::pair<const char*, int> kPunct[] = {
      {"Backquote", 49}, {"Minus", 20},     {"Equal", 21}, {"BracketLeft", 34}, {"BracketRight", 35},
      {"Backslash", 51}, {"Semicolon", 47}, {"Quote", 48}, {"Comma", 59},       {"Period", 60},
      {"Slash", 61},
  };
  for (auto [name, code] : kPunct)
    if (key == name) return static_cast<KeyCode>(code);
  return 0;
}

KeySym keysym_of(const std::string& key) {
  if (key.size() == 4 && key.rfind("Key", 0) == 0) return XK_a + (key[3] - 'A');
  if (key.size() == 6 && key.rfind("Digit", 0) == 0) return XK_0 + (key[5] - '0');
  if (key.size() >= 2 && key[0] == 'F' && key[1] >= '1' && key[1] <= '9') return XK_F1 + (std::stoi(key.substr(1)) - 1);
  if (key.size() == 7 && key.rfind("Numpad", 0) == 0) return XK_KP_0 + (key[6] - '0');
  static const std::pair<const char*, KeySym> kNamed[] = {
      {"Backquote", XK_grave},
      {"Minus", XK_minus},
      {"Equal", XK_equal},
      {"BracketLeft", XK_bracketleft},
      {"BracketRight", XK_bracketright},
      {"Backslash", XK_backslash},
      {"Semicolon", XK_semicolon},
      {"Quote", XK_apostrophe},
      {"Comma", XK_comma},
      {"Period", XK_period},
      {"Slash", XK_slash},
      {"Enter", XK_Return},
      {"Escape", XK_Escape},
      {"Space", XK_space},
      {"Tab", XK_Tab},
      {"Backspace", XK_BackSpace},
      {"Delete", XK_Delete},
      {"Insert", XK_Insert},
      {"Home", XK_Home},
      {"End", XK_End},
      {"PageUp", XK_Prior},
      {"PageDown", XK_Next},
      {"ArrowUp", XK_Up},
      {"ArrowDown", XK_Down},
      {"ArrowLeft", XK_Left},
      {"ArrowRight", XK_Right},
      {"PrintScreen", XK_Print},
      {"ScrollLock", XK_Scroll_Lock},
      {"Pause", XK_Pause},
      {"NumLock", XK_Num_Lock},
      {"CapsLock", XK_Caps_Lock},
      {"ContextMenu", XK_Menu},
      {"NumpadAdd", XK_KP_Add},
      {"NumpadSubtract", XK_KP_Subtract},
      {"NumpadMultiply", XK_KP_Multiply},
      {"NumpadDivide", XK_KP_Divide},
      {"NumpadDecimal", XK_KP_Decimal},
      {"NumpadEnter", XK_KP_Enter},
      {"AudioVolumeUp", XF86XK_AudioRaiseVolume},
      {"AudioVolumeDown", XF86XK_AudioLowerVolume},
      {"AudioVolumeMute", XF86XK_AudioMute},
      {"MediaPlayPause", XF86XK_AudioPlay},
      {"MediaStop", XF86XK_AudioStop},
      {"MediaTrackNext", XF86XK_AudioNext},
      {"MediaTrackPrevious", XF86XK_AudioPrev},
  };
  for (auto [name, sym] : kNamed)
    if (key == name) return sym;
  // Any other key is a single character: the keysym that types it.
  const auto* u = reinterpret_cast<const unsigned char*>(key.data());
  std::uint32_t cp = 0;
  if (key.size() == 1) cp = u[0];
  else if (key.size() == 2) cp = ((u[0] & 0x1Fu) << 6) | (u[1] & 0x3Fu);
  else if (key.size() == 3) cp = ((u[0] & 0x0Fu) << 12) | ((u[1] & 0x3Fu) << 6) | (u[2] & 0x3Fu);
  else if (key.size() == 4)
    cp = ((u[0] & 0x07u) << 18) | ((u[1] & 0x3Fu) << 12) | ((u[2] & 0x3Fu) << 6) | (u[3] & 0x3Fu);
  if (cp == 0) return NoSymbol;
  // The layout's own keysym where there is one (Cyrillic_shorti for "Й").
  return static_cast<KeySym>(xkb_utf32_to_keysym(cp));
}

KeyCode keycode_of(Display* d, const std::string& key) {
  KeySym sym = keysym_of(key);
  if (sym != NoSymbol) {
    if (KeyCode kc = XKeysymToKeycode(d, sym)) return kc;
    KeySym lower = sym, upper = sym;
    XConvertCase(sym, &lower, &upper);
    if (KeyCode kc = XKeysymToKeycode(d, lower == sym ? upper : lower)) return kc;
  }
  return physical_keycode(key);
}

// The modifier bit that carries a keysym (Alt, Super and Num Lock move
// between Mod1..Mod5 with the keymap), 0 when none does.
unsigned int mask_of(Display* d, KeySym sym) {
  KeyCode kc = XKeysymToKeycode(d, sym);
  if (!kc) return 0;
  unsigned int mask = 0;
  if (XModifierKeymap* map = XGetModifierMapping(d)) {
    for (int m = 0; m < 8 && !mask; ++m)
      for (int k = 0; k < map->max_keypermod; ++k)
        if (map->modifiermap[m * map->max_keypermod + k] == kc) {
          mask = 1u << m;
          break;
        }
    XFreeModifiermap(map);
  }
  return mask;
}

class Keys {
 public:
  explicit Keys(Display* d) : d_(d), root_(DefaultRootWindow(d)) {
    Bool supported = False;
    // One release per hold: without this the server sends a release before
    // every auto-repeated press, and push-to-talk would stutter.
    XkbSetDetectableAutoRepeat(d_, True, &supported);
    read_masks();
  }

  void run(int wake_fd) {
    const int xfd = ConnectionNumber(d_);
    for (;;) {
      take_requests();
      while (XPending(d_)) {
        XEvent ev;
        XNextEvent(d_, &ev);
        on_event(ev);
      }
      check_releases();
      // A round trip above may have read events into Xlib's queue, where
      // the socket no longer shows them: handle them before sleeping.
      if (XQLength(d_) > 0) continue;
      bool any_held = false;
      for (const auto& g : grabs_) any_held = any_held || g.held;
      pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      poll(fds, 2, any_held ? kReleasePollMs : -1);
      if (fds[1].revents & POLLIN) {
        char buf[64];
        while (read(wake_fd, buf, sizeof buf) > 0) {
        }
      }
    }
  }

 private:
  void read_masks() {
    alt_ = mask_of(d_, XK_Alt_L);
    if (!alt_) alt_ = mask_of(d_, XK_Meta_L);
    if (!alt_) alt_ = Mod1Mask;
    super_ = mask_of(d_, XK_Super_L);
    if (!super_) super_ = Mod4Mask;
    numlock_ = mask_of(d_, XK_Num_Lock);
  }

  unsigned int x_mask(std::uint8_t mods) const {
    unsigned int m = 0;
    if (mods & kModCtrl) m |= ControlMask;
    if (mods & kModAlt) m |= alt_;
    if (mods & kModShift) m |= ShiftMask;
    if (mods & kModSuper) m |= super_;
    return m;
  }

  // The grab for every state of the lock keys, so Caps Lock or Num Lock
  // being on does not hide the combination.
  std::vector<unsigned int> lock_variants() const {
    std::vector<unsigned int> v{0, LockMask};
    if (numlock_) {
      v.push_back(numlock_);
      v.push_back(numlock_ | LockMask);
    }
    return v;
  }

  void ungrab(Grab& g) {
    ErrorTrap trap;
    for (unsigned int v : lock_variants()) XUngrabKey(d_, g.keycode, g.mask | v, root_);
    (void)trap.failed();
    g.grabbed = false;
  }

  // Grabs every variant; the error text when the server refused one of them.
  std::optional<std::string> grab(Grab& g) {
    if (!g.keycode) return "this keyboard has no " + g.shortcut.key + " key";
    bool failed;
    int code;
    {
      ErrorTrap trap;
      // The keyboard freezes when the grab takes a press, so keys typed
      // before we let it go wait in the server instead of coming to us, and
      // go where they belong once we do.
      for (unsigned int v : lock_variants())
        XGrabKey(d_, g.keycode, g.mask | v, root_, False, GrabModeAsync, GrabModeSync);
      failed = trap.failed();
      code = trap.code();
    }
    if (!failed) {
      g.grabbed = true;
      return std::nullopt;
    }
    ungrab(g);  // the variants that did succeed
    if (code == BadAccess) return std::string("another program has grabbed this combination");
    return "the X server refused the grab (error " + std::to_string(code) + ")";
  }

  std::optional<std::string> add(const std::string& accelerator) {
    auto p = parse_shortcut(accelerator);
    if (auto* e = std::get_if<std::string>(&p)) return *e;
    Grab g;
    g.shortcut = std::get<Shortcut>(p);
    for (const auto& o : grabs_)
      if (o.shortcut == g.shortcut) return std::string("the combination is already registered");
    g.keycode = keycode_of(d_, g.shortcut.key);
    if (!g.keycode) return "this keyboard has no " + g.shortcut.key + " key";
    g.mask = x_mask(g.shortcut.mods);
    for (const auto& o : grabs_)  // two names of one physical combination
      if (o.keycode == g.keycode && o.mask == g.mask) return std::string("the combination is already registered");
    if (auto e = grab(g)) return e;
    // Registered while delivery types: the grab proved it can be had, and is
    // taken for good when the typing ends.
    if (suspended_) ungrab(g);
    grabs_.push_back(std::move(g));
    return std::nullopt;
  }

  Grab* find(const std::string& accelerator, std::string& error) {
    auto p = parse_shortcut(accelerator);
    if (auto* e = std::get_if<std::string>(&p)) {
      error = *e;
      return nullptr;
    }
    for (auto& g : grabs_)
      if (g.shortcut == std::get<Shortcut>(p)) return &g;
    error = "the combination is not registered";
    return nullptr;
  }

  std::optional<std::string> remove(const std::string& accelerator) {
    std::string error;
    Grab* g = find(accelerator, error);
    if (!g) return error;
    ungrab(*g);
    grabs_.erase(grabs_.begin() + (g - grabs_.data()));  // a hold in progress ends without a release
    return std::nullopt;
  }

  std::optional<std::string> lost(const std::string& accelerator) {
    std::string error;
    Grab* g = find(accelerator, error);
    if (!g || g->lost.empty()) return std::nullopt;
    return g->lost;
  }

  // Delivery types: no grab of ours may take its keys. The answer comes once
  // the server has let every grab go.
  void suspend() {
    if (suspended_++) return;
    for (auto& g : grabs_)
      if (g.grabbed) ungrab(g);
    XSync(d_, False);
  }

  void resume() {
    if (suspended_ == 0) return;
    if (suspended_ > 1) {
      --suspended_;
      return;
    }
    // The typing's own map changes, up to the last one that gave the keys
    // back, are read first (still suspended, so they grab nothing), and the
    // grabs then go on today's key codes.
    XSync(d_, False);
    while (XPending(d_)) {
      XEvent ev;
      XNextEvent(d_, &ev);
      on_event(ev);
    }
    suspended_ = 0;
    regrab_all();
  }

  void take_requests() {
    std::deque<Request*> batch;
    {
      std::lock_guard<std::mutex> g(service().mutex);
      batch.swap(service().queue);
    }
    for (Request* r : batch) {
      std::optional<std::string> answer;
      switch (r->ask) {
        case Ask::Add: answer = add(r->accelerator); break;
        case Ask::Remove: answer = remove(r->accelerator); break;
        case Ask::Lost: answer = lost(r->accelerator); break;
        case Ask::Suspend: suspend(); break;
        case Ask::Resume: resume(); break;
      }
      r->answer.set_value(answer);
    }
  }

  void report(const Shortcut& s, KeyState state) {
    ShortcutHandler h;
    {
      std::lock_guard<std::mutex> g(service().mutex);
      h = service().handler;
    }
    if (h) h(s, state);
  }

  void report_lost(const Shortcut& s, const std::string& why) {
    LostShortcutHandler h;
    {
      std::lock_guard<std::mutex> g(service().mutex);
      h = service().lost_handler;
    }
    if (h) h(s, why);
  }

  void on_event(XEvent& ev) {
    if (ev.type == MappingNotify) {
      remap(ev.xmapping);
      return;
    }
    if (ev.type != KeyPress && ev.type != KeyRelease) return;
    const unsigned int relevant = ControlMask | ShiftMask | alt_ | super_;
    if (ev.type == KeyPress) {
      // Let the keyboard go at once: while a grabbed key is held the server
      // would send every key to us, the game's keys and our own typing
      // included. Every auto-repeated press grabs it again, and is let go
      // again here. The key's up is then found by polling the key map.
      XUngrabKeyboard(d_, CurrentTime);
      XFlush(d_);
      // A press that was on its way when delivery began is the typing's or
      // too late to tell apart from it: nothing of ours fires while it types.
      if (suspended_) return;
      for (auto& g : grabs_)
        if (g.grabbed && g.keycode == ev.xkey.keycode && (ev.xkey.state & relevant) == g.mask) {
          if (g.held) return;  // auto-repeat
          g.held = true;
          g.held_code = g.keycode;
          report(g.shortcut, KeyState::Pressed);
          return;
        }
      return;
    }
    for (auto& g : grabs_)
      if (g.held && g.held_code == ev.xkey.keycode) {
        g.held = false;
        report(g.shortcut, KeyState::Released);
      }
  }

  void check_releases() {
    bool any = false;
    for (const auto& g : grabs_) any = any || g.held;
    if (!any) return;
    char keys[32];
    XQueryKeymap(d_, keys);
    for (auto& g : grabs_)
      if (g.held && !(keys[g.held_code / 8] & (1 << (g.held_code % 8)))) {
        g.held = false;
        report(g.shortcut, KeyState::Released);
      }
  }

  // Every registered key grabbed on its current key code; a key that cannot
  // be had is kept as lost (still registered, so its record can say so and
  // unregistering it works) and reported once.
  void regrab_all() {
    for (auto& g : grabs_) {
      if (g.grabbed) continue;
      auto e = grab(g);
      if (!e) {
        g.lost.clear();
        continue;
      }
      if (g.lost.empty()) {
        g.lost = *e;
        report_lost(g.shortcut, *e);
      }
    }
  }

  // A new keyboard layout moves keys and modifiers: grab again by name. A
  // held key stays held, and its up is still watched on the key that went
  // down, so it gets its one release.
  void remap(XMappingEvent& ev) {
    XRefreshKeyboardMapping(&ev);
    if (ev.request != MappingKeyboard && ev.request != MappingModifier) return;
    for (auto& g : grabs_)
      if (g.grabbed) ungrab(g);
    read_masks();
    for (auto& g : grabs_) {
      g.keycode = keycode_of(d_, g.shortcut.key);
      g.mask = x_mask(g.shortcut.mods);
    }
    if (!suspended_) regrab_all();
  }

  Display* d_;
  Window root_;
  unsigned int alt_ = Mod1Mask, super_ = Mod4Mask, numlock_ = 0;
  int suspended_ = 0;  // nested suspend_shortcuts(true) calls
  std::vector<Grab> grabs_;
};

void start_service() {
  Service& s = service();
  if (pipe2(s.wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    s.dead = "the shortcut service could not start";
    return;
  }
  std::promise<std::string> ready;
  auto started = ready.get_future();
  std::thread([&ready] {
    Display* d = x11::display();
    if (!d) {
      ready.set_value("no X display for global shortcuts");
      return;
    }
    Keys keys(d);
    ready.set_value("");
    keys.run(service().wake[0]);
  }).detach();
  s.dead = started.get();
  s.running = s.dead.empty();
}

bool service_started() { return service().running; }

std::optional<std::string> ask(Ask what, const std::string& accelerator) {
  Service& s = service();
  std::call_once(s.started, start_service);
  if (!s.dead.empty()) return what == Ask::Lost ? std::nullopt : std::optional<std::string>(s.dead);
  Request r;
  r.ask = what;
  r.accelerator = accelerator;
  auto answer = r.answer.get_future();
  {
    std::lock_guard<std::mutex> g(s.mutex);
    s.queue.push_back(&r);
  }
  char one = 1;
  (void)!write(s.wake[1], &one, 1);
  return answer.get();
}

}  // namespace

void set_shortcut_handler(ShortcutHandler handler) {
  std::lock_guard<std::mutex> g(service().mutex);
  service().handler = std::move(handler);
}

void set_lost_shortcut_handler(LostShortcutHandler handler) {
  std::lock_guard<std::mutex> g(service().mutex);
  service().lost_handler = std::move(handler);
}

std::optional<std::string> register_shortcut(const std::string& accelerator) { return ask(Ask::Add, accelerator); }

std::optional<std::string> unregister_shortcut(const std::string& accelerator) {
  return ask(Ask::Remove, accelerator);
}

std::optional<std::string> shortcut_lost(const std::string& accelerator) { return ask(Ask::Lost, accelerator); }

void suspend_shortcuts(bool on) {
  // Without a service there are no grabs to let go, and none is started
  // for this.
  if (!service_started()) return;
  (void)ask(on ? Ask::Suspend : Ask::Resume, {});
}

}  // namespace tessivane::platform
