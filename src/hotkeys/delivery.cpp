#include "hotkeys/delivery.hpp"

#include <cstdio>
#include <thread>

#include "core/text.hpp"
#include "core/windows.hpp"
#include "platform/keyboard.hpp"

namespace tessivane {
namespace {

using std::chrono::milliseconds;

// The fixed pauses that let a game follow the keys.
constexpr milliseconds kAfterFocus{280};
constexpr milliseconds kAfterOpenKey{300};
constexpr milliseconds kPerPrefixUnit{35};
constexpr milliseconds kAfterPrefix{70};
constexpr milliseconds kPerTextUnit{20};
constexpr milliseconds kBeforeSendKey{300};

constexpr const char* kKeystrokeBlocked = "the keystroke was blocked";
constexpr const char* kKeystrokesBlocked = "the keystrokes were blocked";
constexpr const char* kPasteBlocked = "the paste keystroke was blocked";

platform::NativeHandle root_or_self(platform::NativeHandle w) {
  platform::NativeHandle root = platform::root_of(w);
  return root != 0 ? root : w;
}

// Where the line goes: the attached game, else the last foreign window in
// front, else the foreign window in front now, else the one under the
// cursor. 0 when none of them is there. Each record is held only to read it.
platform::NativeHandle choose_target() {
  {
    auto attached = hold(state().attached);
    if (attached && *attached) return (*attached)->hwnd;
  }
  {
    auto last = hold(state().last_foreign);
    if (last && *last) return **last;
  }
  platform::NativeHandle fg = platform::foreground_window();
  if (fg != 0 && !is_own_window(fg)) return root_or_self(fg);
  if (auto picked = pick_target_under_cursor()) return picked->hwnd;
  return 0;
}

// ASCII lower-casing only: the key language is plain ASCII words.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// While delivery presses keys, no key of ours takes them: a typed "`" must
// reach the game, not start a read.
struct OurKeysOff {
  OurKeysOff() { platform::suspend_shortcuts(true); }
  ~OurKeysOff() { platform::suspend_shortcuts(false); }
  OurKeysOff(const OurKeysOff&) = delete;
  OurKeysOff& operator=(const OurKeysOff&) = delete;
};

}  // namespace

void sleep_pause(milliseconds ms) { std::this_thread::sleep_for(ms); }

std::optional<WindowEntry> pick_target_under_cursor() {
  auto cursor = platform::pointer();
  if (!cursor) return std::nullopt;
  platform::NativeHandle under = platform::window_at(cursor->x, cursor->y);
  if (under == 0) return std::nullopt;
  platform::NativeHandle root = root_or_self(under);

  if (is_own_window(root)) {
    // The player pressed talk over one of our frames: the game is whatever
    // was in front before, so fall back on what has been remembered.
    remember_foreground();
    platform::NativeHandle last = 0;
    {
      auto h = hold(state().last_foreign);
      if (!h || !*h) return std::nullopt;
      last = **h;
    }
    return WindowEntry{last, platform::window_title(last)};
  }

  std::string title = platform::window_title(root);
  {
    auto h = hold(state().last_foreign);
    if (h) *h = root;
  }
  std::fprintf(stderr, "[talk] freemode target hwnd=%lld title=%s\n", static_cast<long long>(root), title.c_str());
  return WindowEntry{root, title};
}

KeySpec parse_key_spec(std::string_view spec) {
  std::string s = ascii_lower(trim_blank(spec));
  KeySpec out;
  if (s.empty() || s == "none") return out;
  std::string_view rest = s;
  if (rest.starts_with("ctrl")) {
    out.ctrl = true;
    while (rest.starts_with("ctrl+")) rest.remove_prefix(5);
  }
  if (rest.size() == 1 && rest[0] >= 'a' && rest[0] <= 'z')
    out.key = static_cast<std::uint32_t>(rest[0] - 'a' + 'A');
  else if (rest == "enter" || rest == "return")
    out.key = platform::kKeyEnter;
  return out;
}

std::optional<std::string> press_key_spec(std::string_view spec) {
  KeySpec k = parse_key_spec(spec);
  if (k.key == 0) return std::nullopt;
  if (!platform::press_key(k.key, k.ctrl)) return kKeystrokeBlocked;
  return std::nullopt;
}

std::optional<std::string> type_unicode(std::string_view text, milliseconds each, const DeliveryPause& pause) {
  std::optional<std::string> error;
  for (char32_t c : decode_utf8(text)) {
    // A chat line is one line: a line break would send it half-typed.
    if (c == U'\r' || c == U'\n') c = U' ';
    if (!platform::type_character(c)) {
      error = kKeystrokesBlocked;
      break;
    }
    // The pace is counted in UTF-16 units, so a character beyond the Basic
    // Multilingual Plane costs two pauses like its two units would.
    pause(each);
    if (c > 0xFFFF) pause(each);
  }
  platform::finish_typing();
  return error;
}

std::optional<std::string> send_ctrl_v() {
  if (!platform::press_key('V', true)) return kPasteBlocked;
  return std::nullopt;
}

std::optional<std::string> set_clipboard_text(const std::string& text) { return shell::set_clipboard_text(text); }

shell::Answer deliver_text(const DeliveryRequest& r, const DeliveryPause& pause) {
  if (is_blank(r.text)) return shell::answer_error("nothing to send");

  const platform::NativeHandle target = choose_target();
  if (target == 0) {
    // Typing now would land in our own overlay.
    std::fprintf(stderr, "[deliver] no foreign hwnd \u2014 refuse rather than type into our overlay\n");
    return shell::answer_error("click the chat window, then hold talk");
  }

  // A window that would not take the focus is no reason to stop: the keys
  // then go wherever the focus is, and the line below says so.
  const bool ok = platform::focus_window(target);
  const std::string title = platform::window_title(target);
  std::fprintf(stderr, "[deliver] refocus hwnd=%lld title=%s ok=%s\n", static_cast<long long>(target), title.c_str(),
               ok ? "true" : "false");
  pause(kAfterFocus);

  OurKeysOff keys_off;
  if (r.open_key) {
    if (auto e = press_key_spec(*r.open_key)) return shell::answer_error(*e);
    pause(kAfterOpenKey);
  }

  std::string prefix;
  if (r.prefix) prefix = std::string(trim_blank(*r.prefix));
  if (!prefix.empty()) {
    if (auto e = type_unicode(prefix + " ", kPerPrefixUnit, pause)) return shell::answer_error(*e);
    pause(kAfterPrefix);
  }

  const std::string mode = r.mode.value_or("");
  std::string result;
  if (mode == "type") {
    if (auto e = type_unicode(r.text, kPerTextUnit, pause)) return shell::answer_error(*e);
    result = "typed";
  } else if (mode == "paste") {
    if (auto e = set_clipboard_text(r.text)) return shell::answer_error(*e);
    if (auto e = send_ctrl_v()) return shell::answer_error(*e);
    result = "pasted";
  } else {
    if (auto e = set_clipboard_text(r.text)) return shell::answer_error(*e);
    if (auto e = send_ctrl_v()) {
      // The prefix may already stand in the chat line; the player can paste
      // the whole line by hand instead.
      (void)set_clipboard_text(prefix.empty() ? r.text : prefix + " " + r.text);
      return shell::answer_error("paste failed after prefix \u2014 full line on clipboard (" + *e + ")");
    }
    result = "pasted";
  }

  if (r.send_key) {
    pause(kBeforeSendKey);
    if (auto e = press_key_spec(*r.send_key)) return shell::answer_error(*e);
  }
  return shell::answer_value(result);
}

shell::Answer cmd_deliver_text(const CommandContext&, const Args& a) {
  DeliveryRequest r;
  r.text = a.str(0);
  r.mode = a.opt_str(1);
  r.send_key = a.opt_str(2);
  r.open_key = a.opt_str(3);
  r.prefix = a.opt_str(4);
  return deliver_text(r);
}

shell::Answer cmd_put_clipboard(const CommandContext&, const Args& a) {
  if (auto e = set_clipboard_text(a.str(0))) return shell::answer_error(*e);
  return shell::answer_null();
}

}  // namespace tessivane
