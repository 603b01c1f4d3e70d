// Synthetic keyboard input on X11 through the XTest extension.
//
// A character is typed as the press and release of a key that produces it in
// the layout group that is active now, with the modifier keys its level
// needs (Shift, AltGr, ...) held around it: the receiving program decodes
// the key in that group, so a key of another group would give another
// character. Locked modifiers (Caps Lock, Num Lock) would change the level
// the key gives, so a run unlocks them first and locks them again at its end.
//
// When the active group has no key for a character, a spare key code (one
// the layout leaves empty) is mapped to it in every group for the rest of
// the run and mapped back by finish_typing(). Every distinct character of a
// run keeps its own spare key: clients read the changed map lazily, when they
// next look a key up, so a code remapped again too soon could be read with
// the wrong keysym.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>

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

// A key and the real modifiers that make it give the wanted keysym.
struct KeyChoice {
  KeyCode code = 0;
  unsigned int mods = 0;
};

// The typing run of this thread, from its first key to finish_typing(): the
// server's key map as it was then (a fresh copy: the connection's own cache
// would only be updated by reading events, which nothing does on it), the
// active group, the locks it lifted and the keys it borrowed.
struct TypingRun {
  Display* display = nullptr;
  bool started = false;
  XkbDescPtr xkb = nullptr;
  int group = 0;                // the effective layout group
  unsigned int lifted = 0;      // locked modifiers unlocked for the run
  KeyCode mod_keys[8] = {};     // a key that sets each real modifier
  int min = 0, max = 0, per = 0;
  std::vector<KeySym> core;     // (max - min + 1) * per keysyms
  std::map<KeySym, Borrowed> borrowed;
  std::uint64_t uses = 0;

  KeySym core_at(int code, int column) const {
    if (code < min || code > max || column >= per) return NoSymbol;
    return core[static_cast<size_t>((code - min) * per + column)];
  }
};
thread_local TypingRun t_run;

bool has_xtest(Display* d) {
  int ev = 0, err = 0, major = 0, minor = 0;
  return XTestQueryExtension(d, &ev, &err, &major, &minor) != 0;
}

// The keysym that names the character: the layout's own keysym where one
// exists (Cyrillic_pe for "п"), else its Unicode keysym.
KeySym keysym_for(char32_t c) {
  switch (c) {
    case U'\t': return XK_Tab;
    case U'\b': return XK_BackSpace;
    case U'\r': case U'\n': return XK_Return;
    default: break;
  }
  return static_cast<KeySym>(xkb_utf32_to_keysym(static_cast<std::uint32_t>(c)));
}

// Whether a keysym of the map types the wanted keysym's character. Keypad
// keysyms are left out: what they give depends on Num Lock.
bool gives(KeySym have, KeySym want) {
  if (have == NoSymbol) return false;
  if (have == want) return true;
  if (have >= XK_KP_Space && have <= XK_KP_9) return false;
  std::uint32_t a = xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(have));
  return a != 0 && a >= 0x20 && a == xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(want));
}

// The group a key shows for the effective group: keys with fewer groups
// wrap, clamp or redirect it as the key says. -1 when the key has none.
int key_group(XkbDescPtr xkb, int code, int group) {
  const int n = XkbKeyNumGroups(xkb, code);
  if (n <= 0) return -1;
  if (group < n) return group;
  const unsigned char info = XkbKeyGroupInfo(xkb, code);
  switch (XkbOutOfRangeGroupAction(info)) {
    case XkbClampIntoRange: return n - 1;
    case XkbRedirectIntoRange: {
      int g = XkbOutOfRangeGroupNumber(info);
      return g < n ? g : 0;
    }
    default: return group % n;
  }
}

// The level a key type gives for a modifier state.
int level_for(const XkbKeyTypeRec& type, unsigned int mods) {
  const unsigned int m = mods & type.mods.mask;
  for (int i = 0; i < type.map_count; ++i)
    if (type.map[i].active && type.map[i].mods.mask == m) return type.map[i].level;
  return 0;
}

int bit_count(unsigned int m) {
  int n = 0;
  for (; m; m &= m - 1) ++n;
  return n;
}

// The real modifiers, other than Lock, that we can press and that make the
// type give the level; -1 when there are none.
long mods_for_level(const TypingRun& run, const XkbKeyTypeRec& type, int level) {
  if (level_for(type, 0) == level) return 0;
  long best = -1;
  for (int i = 0; i < type.map_count; ++i) {
    const XkbKTMapEntryRec& e = type.map[i];
    if (!e.active || e.level != level || (e.mods.mask & LockMask)) continue;
    if (level_for(type, e.mods.mask) != level) continue;
    bool reachable = true;
    for (int bit = 0; bit < 8; ++bit)
      if ((e.mods.mask & (1u << bit)) && !run.mod_keys[bit]) reachable = false;
    if (reachable && (best < 0 || bit_count(e.mods.mask) < bit_count(static_cast<unsigned int>(best))))
      best = e.mods.mask;
  }
  return best;
}

// The key of the active group that gives the keysym with the fewest
// modifiers held; code 0 when no key of that group gives it.
KeyChoice layout_key(KeySym want) {
  const TypingRun& run = t_run;
  KeyChoice best;
  int best_bits = 99;
  XkbDescPtr xkb = run.xkb;
  for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code) {
    const int g = key_group(xkb, code, run.group);
    if (g < 0) continue;
    const XkbKeyTypeRec& type = *XkbKeyKeyType(xkb, code, g);
    for (int level = 0; level < type.num_levels; ++level) {
      if (!gives(XkbKeySymEntry(xkb, code, level, g), want)) continue;
      long mods = mods_for_level(run, type, level);
      if (mods < 0 || bit_count(static_cast<unsigned int>(mods)) >= best_bits) continue;
      best = {static_cast<KeyCode>(code), static_cast<unsigned int>(mods)};
      best_bits = bit_count(best.mods);
    }
  }
  return best;
}

// For each real modifier, a key whose action sets it alone (Shift_L for
// Shift, the AltGr key for the level-three modifier), else the first key the
// modifier map lists for it.
void find_modifier_keys(Display* d, TypingRun& run) {
  XkbDescPtr xkb = run.xkb;
  for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code) {
    const int g = key_group(xkb, code, run.group);
    if (g < 0 || !XkbKeyHasActions(xkb, code)) continue;
    const XkbAction* act = XkbKeyActionEntry(xkb, code, 0, g);
    if (!act || act->type != XkbSA_SetMods) continue;
    unsigned int mask = (act->mods.flags & XkbSA_UseModMapMods) ? xkb->map->modmap[code] : act->mods.mask;
    for (int bit = 0; bit < 8; ++bit)
      if (mask == (1u << bit) && !run.mod_keys[bit]) run.mod_keys[bit] = static_cast<KeyCode>(code);
  }
  if (XModifierKeymap* map = XGetModifierMapping(d)) {
    for (int bit = 0; bit < 8; ++bit)
      for (int k = 0; k < map->max_keypermod && !run.mod_keys[bit]; ++k)
        run.mod_keys[bit] = map->modifiermap[bit * map->max_keypermod + k];
    XFreeModifiermap(map);
  }
}

void end_run(TypingRun& run) {
  if (run.xkb) XkbFreeKeyboard(run.xkb, 0, True);
  Display* d = run.display;
  run = TypingRun{};
  run.display = d;
}

// Reads the key maps and the state, and lifts the locks, at a run's first key.
bool start_run(Display* d) {
  TypingRun& run = t_run;
  if (run.started) return true;
  run.xkb = XkbGetMap(d, XkbKeyTypesMask | XkbKeySymsMask | XkbKeyActionsMask | XkbModifierMapMask, XkbUseCoreKbd);
  XkbStateRec state{};
  if (!run.xkb || XkbGetState(d, XkbUseCoreKbd, &state) != Success) {
    end_run(run);
    return false;
  }
  run.group = state.group;
  XDisplayKeycodes(d, &run.min, &run.max);
  int per = 0;
  KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(run.min), run.max - run.min + 1, &per);
  if (!map) {
    end_run(run);
    return false;
  }
  run.per = per;
  run.core.assign(map, map + static_cast<size_t>((run.max - run.min + 1) * per));
  XFree(map);
  find_modifier_keys(d, run);
  run.lifted = state.locked_mods;
  if (run.lifted) XkbLockModifiers(d, XkbUseCoreKbd, run.lifted, 0);
  run.started = true;
  return true;
}

// A spare key code that gives the keysym at every level of every group,
// borrowed for the run; 0 when the layout has none to lend.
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
      if (run.core_at(code, i) != NoSymbol) empty = false;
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
  for (int i = 0; i < run.per; ++i) run.core[static_cast<size_t>((b.code - run.min) * run.per + i)] = ks;
  b.last_use = ++run.uses;
  run.borrowed[ks] = b;
  return b.code;
}

// The modifier keys down, the key down and up, the modifier keys up: every
// event is sent even when one is refused, so nothing stays held.
bool press_release(Display* d, KeyChoice key) {
  const TypingRun& run = t_run;
  bool ok = true;
  for (int bit = 0; bit < 8; ++bit)
    if (key.mods & (1u << bit)) ok = XTestFakeKeyEvent(d, run.mod_keys[bit], True, CurrentTime) && ok;
  ok = XTestFakeKeyEvent(d, key.code, True, CurrentTime) && ok;
  ok = XTestFakeKeyEvent(d, key.code, False, CurrentTime) && ok;
  for (int bit = 7; bit >= 0; --bit)
    if (key.mods & (1u << bit)) ok = XTestFakeKeyEvent(d, run.mod_keys[bit], False, CurrentTime) && ok;
  XSync(d, False);
  return ok;
}

// This thread's connection with its run started, when it can send input.
Display* input_display() {
  Display* d = display();
  if (!d || !has_xtest(d)) return nullptr;
  if (t_run.display != d) {
    t_run = TypingRun{};
    t_run.display = d;
  }
  return start_run(d) ? d : nullptr;
}

// The key for the keysym in the active group, else a borrowed one; code 0
// when neither can be had.
KeyChoice key_for(Display* d, KeySym ks) {
  KeyChoice k = layout_key(ks);
  if (!k.code) k = {borrow_key(d, ks), 0};
  return k;
}

}  // namespace

bool press_key(std::uint32_t key, bool ctrl) {
  KeySym ks = NoSymbol;
  if (key >= 'A' && key <= 'Z') ks = XK_a + (key - 'A');
  else if (key == kKeyEnter) ks = XK_Return;
  if (ks == NoSymbol) return false;
  Display* d = input_display();
  if (!d) return false;
  KeyChoice k = key_for(d, ks);
  // A letter is the small letter: a key that needs Shift for it would type
  // the capital, so such a key counts as missing.
  if (k.code && (k.mods & ShiftMask)) k = {borrow_key(d, ks), 0};
  if (ctrl) {
    if (!t_run.mod_keys[2]) k.code = 0;  // ControlMask is bit 2
    k.mods |= ControlMask;
  }
  bool ok = k.code != 0 && press_release(d, k);
  // Shortcuts are single presses: give back what was borrowed at once, and
  // read the map afresh next time.
  finish_typing();
  return ok;
}

bool type_character(char32_t c) {
  Display* d = input_display();
  if (!d) return false;
  const KeySym ks = keysym_for(c);
  if (ks == NoSymbol) return false;
  KeyChoice k = key_for(d, ks);
  return k.code != 0 && press_release(d, k);
}

void finish_typing() {
  TypingRun& run = t_run;
  if (!run.display || run.display != display()) {
    run = TypingRun{};
    return;
  }
  Display* d = run.display;
  if (!run.borrowed.empty()) {
    std::this_thread::sleep_for(kBeforeRestore);
    x11::ErrorTrap trap;
    for (auto& [ks, b] : run.borrowed)
      XChangeKeyboardMapping(d, b.code, static_cast<int>(b.original.size()), b.original.data(), 1);
  }
  if (run.lifted) XkbLockModifiers(d, XkbUseCoreKbd, run.lifted, run.lifted);
  if (run.started) XSync(d, False);
  end_run(run);
}

}  // namespace tessivane::platform
