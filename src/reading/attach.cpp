#include "reading/attach.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>

#include "core/windows.hpp"

namespace tessivane {
namespace {

using shell::Json;

constexpr const char* kUnreadable = "attach state unreadable";

// One code point from UTF-8 at `i`, advancing it; an ill-formed sequence
// gives U+FFFD and moves one byte on.
char32_t next_code_point(std::string_view s, size_t& i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len == 1) return s[i++] & 0x7F;
  if (len == 0 || i + len > s.size()) return ++i, U'\uFFFD';
  char32_t cp = c & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return ++i, U'\uFFFD';
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values beyond Unicode are not text.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return ++i, U'\uFFFD';
  i += len;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::u32string decode(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) out += next_code_point(s, i);
  return out;
}

// Unicode's White_Space property.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The case tables of the C.UTF-8 locale, whatever locale the process runs
// in; null when the system has none, and then only ASCII is lowered.
locale_t unicode_locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

bool is_letter(char32_t c) {
  locale_t loc = unicode_locale();
  if (!loc) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return iswalpha_l(static_cast<wint_t>(c), loc) != 0;
}

char32_t lower_one(char32_t c) {
  locale_t loc = unicode_locale();
  if (!loc) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
}

std::optional<WindowEntry> own_title_filter(WindowEntry e, const std::vector<std::string>& own) {
  if (is_blank(e.title)) return std::nullopt;
  if (std::find(own.begin(), own.end(), e.title) != own.end()) return std::nullopt;
  return e;
}

platform::NativeHandle root_or_self(platform::NativeHandle w) {
  platform::NativeHandle root = platform::root_of(w);
  return root != 0 ? root : w;
}

// A visible window with a title that is not blank, as a list entry.
std::optional<WindowEntry> collect_visible_window(platform::NativeHandle w) {
  if (!platform::window_visible(w)) return std::nullopt;
  std::string title = platform::window_title(w);
  if (is_blank(title)) return std::nullopt;
  return WindowEntry{w, std::move(title)};
}

}  // namespace

Json window_entry_json(const WindowEntry& e) {
  Json j = Json::object();
  j["hwnd"] = e.hwnd;
  j["title"] = e.title;
  return j;
}

Json attach_status_json(const AttachStatus& s) {
  Json j = Json::object();
  j["attached"] = s.attached;
  j["hwnd"] = s.hwnd ? Json(*s.hwnd) : Json(nullptr);
  j["title"] = s.title ? Json(*s.title) : Json(nullptr);
  j["focused"] = s.focused;
  j["rect"] = s.rect ? Json::array({s.rect->x, s.rect->y, s.rect->w, s.rect->h}) : Json(nullptr);
  j["gone"] = s.gone;
  return j;
}

bool is_blank(std::string_view text) {
  for (char32_t c : decode(text))
    if (!is_space(c)) return false;
  return true;
}

std::u32string decode_utf8(std::string_view text) { return decode(text); }

std::string_view trim_blank(std::string_view text) {
  // Walk whole code points from each end, so a blank is never cut out of
  // the middle of a multi-byte character.
  size_t begin = 0;
  while (begin < text.size()) {
    size_t next = begin;
    if (!is_space(next_code_point(text, next))) break;
    begin = next;
  }
  size_t end = begin;
  for (size_t i = begin; i < text.size();)
    if (!is_space(next_code_point(text, i))) end = i;
  return text.substr(begin, end - begin);
}

std::string lower_case(std::string_view text) {
  const std::u32string cps = decode(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < cps.size(); ++i) {
    const char32_t c = cps[i];
    if (c == 0x130) {
      // Capital I with dot lowers to i and a combining dot: two code points.
      append_utf8(out, U'i');
      append_utf8(out, 0x307);
    } else if (c == 0x3A3) {
      // Capital sigma ends a word as the final form.
      const bool after_letter = i > 0 && is_letter(cps[i - 1]);
      const bool before_letter = i + 1 < cps.size() && is_letter(cps[i + 1]);
      append_utf8(out, after_letter && !before_letter ? 0x3C2 : 0x3C3);
    } else {
      append_utf8(out, lower_one(c));
    }
  }
  return out;
}

std::vector<std::string> own_titles() {
  std::vector<std::string> out;
  for (const char* label : kFrameLabels) {
    auto h = shell::native_handle(label);
    if (!h || *h == 0) continue;
    // A title that cannot be read is empty, and an empty title never marks
    // another program's window as ours.
    std::string title = platform::window_title(*h);
    if (!title.empty()) out.push_back(std::move(title));
  }
  return out;
}

std::vector<WindowEntry> attachable_windows() {
  std::vector<WindowEntry> found;
  for (platform::NativeHandle w : platform::top_level_windows())
    if (auto e = collect_visible_window(w)) found.push_back(std::move(*e));
  const auto own = own_titles();
  std::vector<std::pair<std::string, WindowEntry>> keyed;
  for (auto& e : found)
    if (auto kept = own_title_filter(std::move(e), own)) keyed.emplace_back(lower_case(kept->title), std::move(*kept));
  // Byte order of UTF-8 (std::string compares as unsigned bytes), a prefix first.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<WindowEntry> out;
  for (auto& [key, e] : keyed) out.push_back(std::move(e));
  return out;
}

shell::Answer cmd_list_windows(const CommandContext&, const Args&) {
  Json list = Json::array();
  for (const auto& e : attachable_windows()) list.push_back(window_entry_json(e));
  return shell::answer_value(std::move(list));
}

shell::Answer cmd_attach_window(const CommandContext&, const Args& args) {
  const platform::NativeHandle hwnd = args.handle(0);
  const auto given = args.opt_str(1);
  if (hwnd <= 0 || !platform::window_exists(hwnd)) return shell::answer_error("that window is no longer open");
  const platform::NativeHandle root = root_or_self(hwnd);
  std::string title = given && !is_blank(*given) ? *given : platform::window_title(root);
  WindowEntry entry{root, std::move(title)};
  {
    auto held = hold(state().attached);
    if (!held) return shell::answer_error(kUnreadable);
    *held = entry;
  }
  return shell::answer_value(window_entry_json(entry));
}

shell::Answer cmd_detach_window(const CommandContext&, const Args&) {
  auto held = hold(state().attached);
  if (!held) return shell::answer_error(kUnreadable);
  *held = std::nullopt;
  return shell::answer_null();
}

shell::Answer cmd_attach_status(const CommandContext&, const Args&) {
  auto held = hold(state().attached);
  if (!held) return shell::answer_error(kUnreadable);
  AttachStatus s;
  if (*held) {
    const WindowEntry& e = **held;
    s.attached = true;
    s.hwnd = e.hwnd;
    s.title = e.title;
    if (platform::window_exists(e.hwnd)) {
      const platform::NativeHandle fg = platform::foreground_window();
      s.focused = fg != 0 && root_or_self(fg) == e.hwnd;
      s.rect = platform::window_rect(e.hwnd);
    } else {
      s.focused = false;
      s.gone = true;
    }
  }
  return shell::answer_value(attach_status_json(s));
}

shell::Answer cmd_focus_attached(const CommandContext&, const Args&) {
  platform::NativeHandle handle = 0;
  {
    auto held = hold(state().attached);
    if (!held) return shell::answer_error(kUnreadable);
    if (!*held) return shell::answer_value(false);
    handle = (*held)->hwnd;
  }
  // The lock is released: focusing waits on the window manager, and the
  // hotkey handler may want the record meanwhile.
  if (!platform::focus_window(handle) && !platform::window_exists(handle))
    return shell::answer_error("that window has closed");
  return shell::answer_value(true);
}

shell::Answer cmd_window_at_point(const CommandContext&, const Args& args) {
  const platform::NativeHandle w = platform::window_at(args.i32(0), args.i32(1));
  if (w == 0) return shell::answer_null();
  const platform::NativeHandle root = root_or_self(w);
  auto entry = own_title_filter(WindowEntry{root, platform::window_title(root)}, own_titles());
  return entry ? shell::answer_value(window_entry_json(*entry)) : shell::answer_null();
}

}  // namespace tessivane
