// Accelerator texts: the small language in which the pages and the core name
// a global key combination. Shared by every backend, so that two texts name
// the same shortcut on the real desktop exactly when they do in the tests.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/platform.hpp"

namespace tessivane::platform {
namespace {

// Changes only A to Z, independent of the locale. Bytes of multi-byte UTF-8 characters lie above
// that range and pass through intact.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The result points into the caller's text, so it is valid only as long as that text. Text made of
// blanks alone comes back empty.
std::string_view trim_blanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Several words may map to one bit, which is how different spellings become the same shortcut. A
// word with a capital letter would never match, because the part is lowered before the comparison.
struct ModWord {
  const char* word;  // lower case
  std::uint8_t mod;
};
// "Ctrl", "Alt", "Shift" and "Super" are what the settings panel writes; the
// others are the usual spellings of the same keys on other systems.
constexpr ModWord kModWords[] = {
    {"ctrl", kModCtrl},     {"control", kModCtrl},          {"cmdorctrl", kModCtrl},
    {"commandorcontrol", kModCtrl}, {"alt", kModAlt},       {"option", kModAlt},
    {"shift", kModShift},   {"super", kModSuper},           {"meta", kModSuper},
    {"cmd", kModSuper},     {"command", kModSuper},         {"win", kModSuper},
};

// Named keys that are neither a letter, a digit nor F1..F24: the canonical
// name, then other spellings (all compared in lower case).
struct KeyName {
  // This exact spelling ends up in Shortcut::key and so decides equality and ordering. It is
  // lowered only for the comparison.
  const char* canonical;
  // Unused slots are null and the lookup skips them. Unlike the canonical name, an alias is
  // compared as written, so it has to be lower case.
  std::array<const char*, 3> aliases;
};
// An alias containing "+" could not match, since the parser splits the text at every "+" before a
// part gets here.
constexpr KeyName kKeyNames[] = {
    {"Backquote", {"`", "grave", nullptr}},
    {"Minus", {"-", nullptr, nullptr}},
    {"Equal", {"=", nullptr, nullptr}},
    {"BracketLeft", {"[", nullptr, nullptr}},
    {"BracketRight", {"]", nullptr, nullptr}},
    {"Backslash", {"\\", nullptr, nullptr}},
    {"Semicolon", {";", nullptr, nullptr}},
    {"Quote", {"'", nullptr, nullptr}},
    {"Comma", {",", nullptr, nullptr}},
    {"Period", {".", nullptr, nullptr}},
    {"Slash", {"/", nullptr, nullptr}},
    {"Enter", {"return", nullptr, nullptr}},
    {"Escape", {"esc", nullptr, nullptr}},
    {"Space", {nullptr, nullptr, nullptr}},
    {"Tab", {nullptr, nullptr, nullptr}},
    {"Backspace", {nullptr, nullptr, nullptr}},
    {"Delete", {"del", nullptr, nullptr}},
    {"Insert", {"ins", nullptr, nullptr}},
    {"Home", {nullptr, nullptr, nullptr}},
    {"End", {nullptr, nullptr, nullptr}},
    {"PageUp", {"pgup", nullptr, nullptr}},
    {"PageDown", {"pgdown", "pgdn", nullptr}},
    {"ArrowUp", {"up", nullptr, nullptr}},
    {"ArrowDown", {"down", nullptr, nullptr}},
    {"ArrowLeft", {"left", nullptr, nullptr}},
    {"ArrowRight", {"right", nullptr, nullptr}},
    {"PrintScreen", {"print", nullptr, nullptr}},
    {"ScrollLock", {nullptr, nullptr, nullptr}},
    {"Pause", {nullptr, nullptr, nullptr}},
    {"NumLock", {nullptr, nullptr, nullptr}},
    {"CapsLock", {nullptr, nullptr, nullptr}},
    {"ContextMenu", {nullptr, nullptr, nullptr}},
    {"Numpad0", {nullptr, nullptr, nullptr}},
    {"Numpad1", {nullptr, nullptr, nullptr}},
    {"Numpad2", {nullptr, nullptr, nullptr}},
    {"Numpad3", {nullptr, nullptr, nullptr}},
    {"Numpad4", {nullptr, nullptr, nullptr}},
    {"Numpad5", {nullptr, nullptr, nullptr}},
    {"Numpad6", {nullptr, nullptr, nullptr}},
    {"Numpad7", {nullptr, nullptr, nullptr}},
    {"Numpad8", {nullptr, nullptr, nullptr}},
    {"Numpad9", {nullptr, nullptr, nullptr}},
    {"NumpadAdd", {nullptr, nullptr, nullptr}},
    {"NumpadSubtract", {nullptr, nullptr, nullptr}},
    {"NumpadMultiply", {nullptr, nullptr, nullptr}},
    {"NumpadDivide", {nullptr, nullptr, nullptr}},
    {"NumpadDecimal", {nullptr, nullptr, nullptr}},
    {"NumpadEnter", {nullptr, nullptr, nullptr}},
    {"AudioVolumeUp", {nullptr, nullptr, nullptr}},
    {"AudioVolumeDown", {nullptr, nullptr, nullptr}},
    {"AudioVolumeMute", {nullptr, nullptr, nullptr}},
    {"MediaPlayPause", {nullptr, nullptr, nullptr}},
    {"MediaStop", {nullptr, nullptr, nullptr}},
    {"MediaTrackNext", {nullptr, nullptr, nullptr}},
    {"MediaTrackPrevious", {nullptr, nullptr, nullptr}},
};

// One UTF-8 character, and nothing more, when the text is exactly that.
bool single_character(std::string_view s) {
  if (s.empty()) return false;
  auto lead = static_cast<unsigned char>(s[0]);
  // The lead byte gives the length; a continuation byte in first place gives 0 and is refused. For
  // "ü" (C3 BC), C3 >> 5 is 6, so two bytes are expected, and BC passes the continuation check
  // below.
  size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || s.size() != len) return false;
  for (size_t i = 1; i < len; ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return false;
  // The lower bound also leaves out the blank, 0x20, which is named "Space" instead.
  return lead >= 0x21 && lead != 0x7F;  // no control characters
}

// Upper case for the Latin-1 letters, so "ü" and "Ü" name one key.
std::string fold_character(std::string_view s) {
  if (s.size() == 2 && static_cast<unsigned char>(s[0]) == 0xC3) {
    auto c = static_cast<unsigned char>(s[1]);
    // In UTF-8 these small letters sit 0x20 above their capitals: "ü" C3 BC becomes "Ü" C3 9C. B7
    // is the division sign, whose counterpart would be the multiplication sign, so it is left out.
    // BF, "ÿ", has its capital outside this block and stays as it is.
    if (c >= 0xA0 && c <= 0xBE && c != 0xB7) return std::string{s[0], static_cast<char>(c - 0x20)};
  }
  return std::string(s);
}

// The canonical key name of one part, or empty when it names no key.
std::string key_of(std::string_view part) {
  // Tries the forms from specific to general: letters and digits, function keys, the name table,
  // then any single character. The order matters, as "`" must reach the table and become
  // "Backquote" before the last step would accept it as itself.
  const std::string low = ascii_lower(part);
  if (low.size() == 1 && low[0] >= 'a' && low[0] <= 'z') return std::string("Key") + char(low[0] - 'a' + 'A');
  if (low.size() == 1 && low[0] >= '0' && low[0] <= '9') return std::string("Digit") + low[0];
  // The long form gives the same name as the bare character, so "keya", "KeyA" and "a" all yield
  // "KeyA".
  if (low.size() == 4 && low.rfind("key", 0) == 0 && low[3] >= 'a' && low[3] <= 'z')
    return std::string("Key") + char(low[3] - 'a' + 'A');
  if (low.size() == 6 && low.rfind("digit", 0) == 0 && low[5] >= '0' && low[5] <= '9')
    return std::string("Digit") + low[5];
  // A first digit of 1 to 9 keeps out "f0" and "f01". "f12" builds n as 1, then 12, and gives
  // "F12"; "f25" and "f1x" name no key. A lone "f" was already taken as a letter above.
  if (low.size() >= 2 && low.size() <= 3 && low[0] == 'f' && low[1] >= '1' && low[1] <= '9') {
    int n = 0;
    for (size_t i = 1; i < low.size(); ++i) {
      if (low[i] < '0' || low[i] > '9') return {};
      n = n * 10 + (low[i] - '0');
    }
    if (n >= 1 && n <= 24) return std::string("F").append(std::to_string(n));
    return {};
  }
  for (const auto& k : kKeyNames) {
    if (low == ascii_lower(k.canonical)) return k.canonical;
    for (const char* a : k.aliases)
      if (a && low == a) return k.canonical;
  }
  // A character with no name of its own serves as the key name, folded so that both cases of a
  // letter compare equal. Longer unknown words fall through to the empty result.
  if (single_character(part)) return fold_character(part);
  return {};
}

}  // namespace

// Cuts the text at each "+" and sorts every part into modifier bits or the one key, stopping at
// the first error. " shift + CTRL+a" gives mods 4 | 1 = 5 and key "KeyA", the same value as
// "Ctrl+Shift+KeyA", because order, case and blanks leave no trace in the result.
std::variant<Shortcut, std::string> parse_shortcut(std::string_view accelerator) {
  Shortcut out;
  std::string_view rest = accelerator;
  bool more = true;
  while (more) {
    size_t plus = rest.find('+');
    std::string_view raw = plus == std::string_view::npos ? rest : rest.substr(0, plus);
    // Remembers that a "+" was seen, so the text after the last one is still examined even when
    // nothing is left. That is how "Ctrl+" and "Ctrl++" fail with an empty part, as does an empty
    // accelerator.
    more = plus != std::string_view::npos;
    if (more) rest.remove_prefix(plus + 1);
    std::string_view part = trim_blanks(raw);
    if (part.empty()) return std::string("the accelerator has an empty part");
    const std::string low = ascii_lower(part);
    bool modifier = false;
    for (const auto& m : kModWords)
      if (low == m.word) {
        // Setting a bit twice changes nothing, so "ctrl+control+a" is accepted and equals
        // "ctrl+a".
        out.mods |= m.mod;
        modifier = true;
      }
    if (modifier) continue;
    std::string key = key_of(part);
    if (key.empty()) return std::string("\"").append(part) + "\" is not a key name";
    // Naming the same key twice is refused as well: "a+a" reports KeyA and KeyA.
    if (!out.key.empty()) return "the accelerator names two keys, " + out.key + " and " + key;
    out.key = std::move(key);
  }
  if (out.key.empty()) return std::string("the accelerator names modifiers but no key");
  return out;
}

// Text that came through parse_shortcut and back out here has one fixed form, and parsing that
// form gives an equal shortcut. Mods 5 with "KeyA" prints as "Ctrl+Shift+KeyA"; without modifiers
// the key stands alone.
std::string format_shortcut(const Shortcut& s) {
  std::string out;
  // The order of this list is the order of the words in the text, whatever the bit values are.
  for (auto [mod, word] : {std::pair{kModCtrl, "Ctrl"}, std::pair{kModAlt, "Alt"}, std::pair{kModShift, "Shift"},
                           std::pair{kModSuper, "Super"}})
    if (s.mods & mod) {
      out += word;
      out += '+';
    }
  return out + s.key;
}

}  // namespace tessivane::platform
