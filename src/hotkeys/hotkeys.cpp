#include "hotkeys/hotkeys.hpp"

#include <atomic>
#include <cstdio>
#include <string_view>

#include "core/state.hpp"
#include "core/windows.hpp"
#include "hotkeys/delivery.hpp"

namespace tessivane {

const ReservedShortcut RESERVED_SHORTCUTS[6] = {
    {"Ctrl+Escape", "Windows opens the Start menu with this."},
    {"Ctrl+Shift+Escape", "Windows opens Task Manager with this."},
    {"Ctrl+Alt+Delete", "Windows reserves this; no program can bind it."},
    {"Alt+Tab", "Windows switches windows with this."},
    {"Alt+F4", "Windows closes the active window with this."},
    {"Alt+Space", "Windows opens the window menu with this."},
};

namespace {

using shell::Json;
using KeyRecord = Record<std::optional<std::string>>;

constexpr const char* kConfirmKeys[] = {"Enter", "Escape"};
// Which confirm keys arming registered, so disarming lets go of those only:
// a key that was already a binding of ours (a talk key on Escape) keeps its
// grab. Read and written only while the `Armed` lock is held.
bool g_confirm_registered[2] = {false, false};

// Set once at start-up, read on the loop at every press of the meme key.
std::atomic<SnipStarter> g_snip_starter{nullptr};

struct SlotInfo {
  KeyRecord& (*record)();
  const char* fallback;    // what the key is when nothing is bound
  const char* unreadable;  // the record's broken-guard message
  bool reserved_check;
  const char* hint;  // end of the start-up could-not-bind line
};

const SlotInfo& info(HotkeySlot slot) {
  static const SlotInfo kTalk{[]() -> KeyRecord& { return state().hotkey; }, "F10", "hotkey state unreadable", false,
                              " - pick another in settings"};
  static const SlotInfo kHide{[]() -> KeyRecord& { return state().hide_key; }, "Alt+Backquote",
                              "hide key state unreadable", true, " - pick another in settings"};
  static const SlotInfo kTranslate{[]() -> KeyRecord& { return state().translate_key; }, "Backquote",
                                   "translate key state unreadable", true, " - pick another in settings"};
  static const SlotInfo kSnip{[]() -> KeyRecord& { return state().snip_key; }, "F11", "snip key state unreadable",
                              true, " - pick another in the Meme tab"};
  switch (slot) {
    case HotkeySlot::Talk: return kTalk;
    case HotkeySlot::Hide: return kHide;
    case HotkeySlot::Translate: return kTranslate;
    case HotkeySlot::Snip: break;
  }
  return kSnip;
}

std::string trimmed(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Whether the accelerator text names this shortcut; a text that does not
// parse names none.
bool names(const std::string& accelerator, const platform::Shortcut& s) {
  auto p = platform::parse_shortcut(accelerator);
  return std::holds_alternative<platform::Shortcut>(p) && std::get<platform::Shortcut>(p) == s;
}

// The key's bound text or its fallback; nothing when the record is broken.
std::optional<std::string> key_text(HotkeySlot slot) {
  auto h = hold(info(slot).record());
  if (!h) return std::nullopt;
  return h->value_or(info(slot).fallback);
}

bool armed_now() {
  auto h = hold(state().armed);
  return h && *h;
}

// The talk key only speaks while the attached game (if any) is in front.
struct TalkGate {
  bool blocked = false;
  std::string title;
};
TalkGate talk_gate() {
  std::optional<WindowEntry> attached;
  if (auto h = hold(state().attached)) attached = *h;
  if (!attached) return {};
  platform::NativeHandle fg = platform::foreground_window();
  platform::NativeHandle root = fg ? platform::root_of(fg) : 0;
  if (fg && !root) root = fg;
  if (fg && root == attached->hwnd) return {};
  return {true, attached->title};
}

shell::Answer bind(HotkeySlot slot, const Args& args) {
  const SlotInfo& k = info(slot);
  const std::string acc = trimmed(args.str(0));
  if (acc.empty()) return shell::answer_error("a hotkey is required");
  if (k.reserved_check)
    if (auto why = reserved_shortcut_reason(acc)) return shell::answer_error(acc + " cannot be used. " + *why + " Pick another.");
  auto h = hold(k.record());
  if (!h) return shell::answer_error(k.unreadable);
  // The talk key has no stand-in: when nothing is bound, nothing is let go.
  std::optional<std::string> previous = *h;
  if (!previous && slot != HotkeySlot::Talk) previous = k.fallback;
  if (previous) (void)platform::unregister_shortcut(*previous);
  if (auto e = platform::register_shortcut(acc)) {
    if (previous) (void)platform::register_shortcut(*previous);
    return shell::answer_error("could not bind " + acc + ": " + *e + ". Another program may already own it.");
  }
  *h = acc;
  return shell::answer_value(acc);
}

// Why the key is bound no more after a key-map change, as the player reads it.
std::string lost_text(const std::string& accelerator, const std::string& why) {
  return "could not bind " + accelerator + " again after the keyboard changed: " + why;
}

shell::Answer read(HotkeySlot slot) {
  auto h = hold(info(slot).record());
  if (!h) return shell::answer_error(info(slot).unreadable);
  const std::string text = h->value_or(info(slot).fallback);
  // A key whose grab was lost reads as refused, the way the panel shows a
  // key it could not bind, until it is bound again.
  if (*h)
    if (auto why = platform::shortcut_lost(text))
      return shell::answer_error(lost_text(text, *why) + ". Another program may already own it.");
  return shell::answer_value(text);
}

// The service could not grab a key of ours again: one line says which and
// why, with the same hint as a refused start-up bind.
void report_lost(const platform::Shortcut& shortcut, const std::string& why) {
  for (auto slot : {HotkeySlot::Talk, HotkeySlot::Hide, HotkeySlot::Translate, HotkeySlot::Snip}) {
    std::optional<std::string> bound;
    if (auto h = hold(info(slot).record())) bound = *h;
    if (bound && names(*bound, shortcut)) {
      std::fprintf(stderr, "[tessivane] %s%s\n", lost_text(*bound, why).c_str(), info(slot).hint);
      return;
    }
  }
  for (const char* key : kConfirmKeys)
    if (names(key, shortcut)) {
      std::fprintf(stderr, "[tessivane] could not hold %s: %s\n", key, why.c_str());
      return;
    }
}

}  // namespace

std::optional<std::string> reserved_shortcut_reason(const std::string& accelerator) {
  auto p = platform::parse_shortcut(accelerator);
  if (!std::holds_alternative<platform::Shortcut>(p)) return std::nullopt;
  for (const auto& r : RESERVED_SHORTCUTS)
    if (names(r.accelerator, std::get<platform::Shortcut>(p))) return std::string(r.reason);
  return std::nullopt;
}

void handle_global_shortcut(const platform::Shortcut& shortcut, platform::KeyState state_) {
  const bool press = state_ == platform::KeyState::Pressed;
#ifdef TESSIVANE_TEST_HOOKS
  // Test builds only: the desktop tests see every key the service reports.
  std::printf("[qvx-test-key] %s %s\n", platform::format_shortcut(shortcut).c_str(), press ? "pressed" : "released");
  std::fflush(stdout);
#endif

  // 1. Borrowed Enter / Escape, presses only.
  if (press && armed_now())
    for (const char* key : kConfirmKeys)
      if (names(key, shortcut)) {
        shell::emit("qvx:confirm", Json{{"key", key}});
        return;
      }

  // 2. Hide everything.
  if (auto hide = key_text(HotkeySlot::Hide); hide && names(*hide, shortcut)) {
    if (press) {
      HideToggle t = toggle_hidden();
      if (t.error.empty()) shell::emit("qvx:hidden", Json{{"hidden", t.hidden}});
    }
    return;
  }

  // 3. Translate now.
  if (auto translate = key_text(HotkeySlot::Translate); translate && names(*translate, shortcut)) {
    if (press) shell::emit("qvx:translate", Json::object());
    return;
  }

  // 4. Meme capture: one snip per hold.
  if (auto snip = key_text(HotkeySlot::Snip); snip && names(*snip, shortcut)) {
    if (!press) state().snip.key_held = false;
    else if (!state().snip.key_held.exchange(true)) {
      if (SnipStarter start = g_snip_starter.load()) (void)start();
    }
    return;
  }

  // 5. Everything else is the talk key.
  TalkGate gate = talk_gate();
  if (gate.blocked) {
    if (press) shell::emit("qvx:talk", Json{{"state", "blocked"}, {"window", gate.title}});
    return;
  }
  if (press) {
    (void)pick_target_under_cursor();
    shell::emit("qvx:talk", Json{{"state", "down"}});
  } else {
    shell::emit("qvx:talk", Json{{"state", "up"}});
  }
}

void set_snip_starter(SnipStarter start) { g_snip_starter = start; }

void install_shortcut_handler() {
  platform::set_shortcut_handler([](const platform::Shortcut& s, platform::KeyState st) {
    // Presses and releases both go through the loop, so a release can never
    // overtake the press it ends while the loop is busy.
    shell::post_to_main([s, st] { handle_global_shortcut(s, st); });
  });
  platform::set_lost_shortcut_handler([](const platform::Shortcut& s, const std::string& why) {
    shell::post_to_main([s, why] { report_lost(s, why); });
  });
}

void bind_default_hotkey(HotkeySlot slot) {
  const SlotInfo& k = info(slot);
  if (auto e = platform::register_shortcut(k.fallback)) {
    std::fprintf(stderr, "[tessivane] could not bind %s: %s%s\n", k.fallback, e->c_str(), k.hint);
    return;
  }
  if (auto h = hold(k.record())) *h = std::string(k.fallback);
}

shell::Answer cmd_arm_confirm(const CommandContext&, const Args& args) {
  const bool on = args.flag(0);
  auto h = hold(state().armed);
  if (!h) return shell::answer_error("confirm state unreadable");
  if (*h != on) {
    for (size_t i = 0; i < 2; ++i) {
      const char* key = kConfirmKeys[i];
      if (on) {
        auto e = platform::register_shortcut(key);
        if (e) std::fprintf(stderr, "[tessivane] could not hold %s: %s\n", key, e->c_str());
        g_confirm_registered[i] = !e;
      } else {
        if (g_confirm_registered[i]) (void)platform::unregister_shortcut(key);
        g_confirm_registered[i] = false;
      }
    }
    *h = on;
  }
  return shell::answer_value(on);
}

shell::Answer cmd_set_hotkey(const CommandContext&, const Args& a) { return bind(HotkeySlot::Talk, a); }
shell::Answer cmd_get_hotkey(const CommandContext&, const Args&) { return read(HotkeySlot::Talk); }
shell::Answer cmd_set_hide_hotkey(const CommandContext&, const Args& a) { return bind(HotkeySlot::Hide, a); }
shell::Answer cmd_get_hide_hotkey(const CommandContext&, const Args&) { return read(HotkeySlot::Hide); }
shell::Answer cmd_set_translate_hotkey(const CommandContext&, const Args& a) { return bind(HotkeySlot::Translate, a); }
shell::Answer cmd_get_translate_hotkey(const CommandContext&, const Args&) { return read(HotkeySlot::Translate); }
shell::Answer cmd_set_snip_hotkey(const CommandContext&, const Args& a) { return bind(HotkeySlot::Snip, a); }
shell::Answer cmd_get_snip_hotkey(const CommandContext&, const Args&) { return read(HotkeySlot::Snip); }

}  // namespace tessivane
