// Synthetic keyboard input on X11 through the XTest extension.
//
// A character is typed as the press and release of a key that produces its
// keysym. When the current layout has no such key, a spare key code (one the
// layout leaves empty) is mapped to the keysym for the rest of the run and
// mapped back by finish_typing(). Every distinct character of a run keeps its
// own spare key: clients read the changed map lazily, when they next look a
// key up, so a code remapped again too soon could be read with the wrong
// keysym.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "platform/platform.hpp"
#include "platform/x11/display.hpp"

namespace tessivane::platform {
namespace {

using x11::display;

// Long enough for a busy client to have read the borrowed keys before they
// are taken back.
constexpr std::chrono::milliseconds kBeforeRestore{100};

struct Borrowed {
  KeyCode code = 0;
  std::vector<KeySym> original;  // the code's keysyms before we took it
  std::uint64_t last_use = 0;
};

// The typing run of this thread: a fresh copy of the server's key map (the
// connection's own cache would only be updated by reading events, which
// nothing does on it) and the keys borrowed from it.
struct TypingRun {
  Display* display = nullptr;
  bool loaded = false;
  int min = 0, max = 0, per = 0;
  std::vector<KeySym> map;  // (max - min + 1) * per keysyms
  std::map<KeySym, Borrowed> borrowed;
  std::uint64_t uses = 0;

  KeySym at(int code, int column) const {
    if (code < min || code > max || column >= per) return NoSymbol;
    return map[static_cast<size_t>((code - min) * per + column)];
  }
};
thread_local TypingRun t_run;

bool has_xtest(Display* d) {
  int ev = 0, err = 0, major = 0, minor = 0;
  return XTestQueryExtension(d, &ev, &err, &major, &minor) != 0;
}

// The keysym that types the code point: Latin-1 keysyms equal their code
// points, every other character has its Unicode keysym.
KeySym keysym_for(char32_t c) {
  switch (c) {
    case U'\t': return XK_Tab;
    case U'\b': return XK_BackSpace;
    case U'\r': case U'\n': return XK_Return;
    default: break;
  }
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return static_cast<KeySym>(c);
  return static_cast<KeySym>(0x01000000u | c);
}

bool load_map(Display* d) {
  TypingRun& run = t_run;
  if (run.loaded) return true;
  XDisplayKeycodes(d, &run.min, &run.max);
  int per = 0;
  KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(run.min), run.max - run.min + 1, &per);
  if (!map) return false;
  run.per = per;
  run.map.assign(map, map + static_cast<size_t>((run.max - run.min + 1) * per));
  XFree(map);
  run.loaded = true;
  return true;
}

// A key code of the layout that gives the keysym in the first group,
// unshifted (first column) or with Shift (second column); 0 when none does.
KeyCode layout_key(KeySym ks, bool allow_shift, bool& shift) {
  const TypingRun& run = t_run;
  for (int column = 0; column < (allow_shift ? 2 : 1); ++column)
    for (int code = run.min; code <= run.max; ++code)
      if (run.at(code, column) == ks) {
        shift = column == 1;
        return static_cast<KeyCode>(code);
      }
  return 0;
}

// A spare key code that gives the keysym at every level, borrowed for the
// run; 0 when the layout has none to lend.
KeyCode borrow_key(Display* d, KeySym ks) {
  TypingRun& run = t_run;
  auto it = run.borrowed.find(ks);
  if (it != run.borrowed.end()) {
    it->second.last_use = ++run.uses;
    return it->second.code;
  }
  Borrowed b;
  // From the top down: the highest codes are the least likely to sit on a
  // real key of the player's keyboard.
  for (int code = run.max; code >= run.min && b.code == 0; --code) {
    bool empty = true;
    for (int i = 0; i < run.per; ++i)
      if (run.at(code, i) != NoSymbol) empty = false;
    if (empty) b.code = static_cast<KeyCode>(code);
  }
  if (b.code != 0) {
    b.original.assign(static_cast<size_t>(run.per), NoSymbol);
  } else if (!run.borrowed.empty()) {
    // More distinct characters than spare codes: the one used longest ago
    // has had the most time to be read and is lent out again.
    auto oldest = run.borrowed.begin();
    for (auto i = run.borrowed.begin(); i != run.borrowed.end(); ++i)
      if (i->second.last_use < oldest->second.last_use) oldest = i;
    b = oldest->second;
    run.borrowed.erase(oldest);
  } else {
    return 0;
  }
  std::vector<KeySym> syms(static_cast<size_t>(run.per), ks);
  x11::ErrorTrap trap;
  XChangeKeyboardMapping(d, b.code, run.per, syms.data(), 1);
  if (trap.failed()) return 0;
  for (int i = 0; i < run.per; ++i) run.map[static_cast<size_t>((b.code - run.min) * run.per + i)] = ks;
  b.last_use = ++run.uses;
  run.borrowed[ks] = b;
  return b.code;
}

bool press_release(Display* d, KeyCode code, KeyCode modifier) {
  bool ok = true;
  if (modifier) ok = XTestFakeKeyEvent(d, modifier, True, CurrentTime) && ok;
  ok = XTestFakeKeyEvent(d, code, True, CurrentTime) && ok;
  ok = XTestFakeKeyEvent(d, code, False, CurrentTime) && ok;
  if (modifier) ok = XTestFakeKeyEvent(d, modifier, False, CurrentTime) && ok;
  XSync(d, False);
  return ok;
}

// This thread's connection with its key map loaded, when it can send input.
Display* input_display() {
  Display* d = display();
  if (!d || !has_xtest(d)) return nullptr;
  if (t_run.display != d) {
    t_run = TypingRun{};
    t_run.display = d;
  }
  return load_map(d) ? d : nullptr;
}

KeyCode modifier_key(KeySym ks) {
  bool shift = false;
  return layout_key(ks, false, shift);
}

}  // namespace

bool press_key(std::uint32_t key, bool ctrl) {
  KeySym ks = NoSymbol;
  if (key >= 'A' && key <= 'Z') ks = XK_a + (key - 'A');
  else if (key == kKeyEnter) ks = XK_Return;
  if (ks == NoSymbol) return false;
  Display* d = input_display();
  if (!d) return false;
  bool shift = false;
  KeyCode code = layout_key(ks, false, shift);
  KeyCode control = ctrl ? modifier_key(XK_Control_L) : 0;
  bool ok = !ctrl || control != 0;
  if (ok && !code) code = borrow_key(d, ks);
  ok = ok && code != 0 && press_release(d, code, control);
  // Shortcuts are single presses: give back what was borrowed at once, and
  // read the map afresh next time.
  finish_typing();
  return ok;
}

bool type_character(char32_t c) {
  Display* d = input_display();
  if (!d) return false;
  const KeySym ks = keysym_for(c);
  bool shift = false;
  KeyCode code = layout_key(ks, true, shift);
  KeyCode modifier = 0;
  if (code && shift) {
    modifier = modifier_key(XK_Shift_L);
    if (!modifier) code = 0;  // no Shift to reach the second column
  }
  if (!code) {
    code = borrow_key(d, ks);
    modifier = 0;
  }
  if (!code) return false;
  return press_release(d, code, modifier);
}

void finish_typing() {
  TypingRun& run = t_run;
  run.loaded = false;
  if (run.borrowed.empty() || !run.display || run.display != display()) return;
  Display* d = run.display;
  std::this_thread::sleep_for(kBeforeRestore);
  x11::ErrorTrap trap;
  for (auto& [ks, b] : run.borrowed)
    XChangeKeyboardMapping(d, b.code, static_cast<int>(b.original.size()), b.original.data(), 1);
  run.borrowed.clear();
  XSync(d, False);
}

}  // namespace tessivane::platform
