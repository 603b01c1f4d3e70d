#include "core/links.hpp"

#include <cstdint>
#include <cstdio>
#include <mutex>

#include "config/app_config.hpp"
#include "core/windows.hpp"
#include "platform/platform.hpp"

namespace tessivane {
namespace {

constexpr const char* kScheme = "tessivane://";
constexpr const char* kDefaultLink = "tessivane://signin";

std::mutex g_hook_mutex;
ReturnLinkHook g_hook;

// One code point of UTF-8 text at `pos`: its value and length. An invalid
// byte is taken alone with the value -1, so cutting never splits or loses it.
struct CodePoint {
  std::int32_t value;
  size_t length;
};
CodePoint decode_at(const std::string& s, size_t pos) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(pos);
  if (c < 0x80) return {c, 1};
  size_t n = c >= 0xF0 && c < 0xF5 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (n == 0 || (n == 3 && c >= 0xF0) || pos + n > s.size()) return {-1, 1};
  std::int32_t v = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (size_t i = 1; i < n; ++i) {
    if ((b(pos + i) & 0xC0) != 0x80) return {-1, 1};
    v = (v << 6) | (b(pos + i) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  if ((n == 3 && v < 0x800) || (n == 4 && (v < 0x10000 || v > 0x10FFFF)) || (v >= 0xD800 && v <= 0xDFFF))
    return {-1, 1};
  return {v, n};
}

// The Unicode White_Space property.
bool is_unicode_space(std::int32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_control(std::int32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

void hand_to_hook(const std::string& link) {
  ReturnLinkHook hook;
  {
    std::lock_guard<std::mutex> g(g_hook_mutex);
    hook = g_hook;
  }
#ifdef TESSIVANE_TEST_HOOKS
  // Test builds only: the desktop tests read the exact link that was handed on.
  std::printf("[qvx-test-link] %s\n", link.c_str());
  std::fflush(stdout);
#endif
  // The link carries a one-time code, so it is never written to a log.
  if (hook) hook(link);
  else std::fprintf(stderr, "[tessivane] a return link arrived while nothing takes it; dropped\n");
}

}  // namespace

std::optional<std::string> cut_return_link(const std::vector<std::string>& args) {
  std::string joined;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) joined += ' ';
    joined += args[i];
  }
  // ASCII-only lowering keeps every byte where it was, so a position found in
  // the copy is the same position in the original.
  std::string lower = joined;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  size_t pos = lower.find(kScheme);
  if (pos == std::string::npos) return std::nullopt;
  size_t end = pos;
  while (end < joined.size()) {
    CodePoint cp = decode_at(joined, end);
    if (cp.value >= 0 && is_unicode_space(cp.value)) break;
    end += cp.length;
  }
  std::string link = joined.substr(pos, end - pos);
  return link.empty() ? std::string(kDefaultLink) : link;
}

void set_return_link_hook(ReturnLinkHook hook) {
  std::lock_guard<std::mutex> g(g_hook_mutex);
  g_hook = std::move(hook);
}

void on_second_launch(const std::vector<std::string>& args, const std::string&) {
  show_overlays();
  if (auto link = cut_return_link(args)) hand_to_hook(*link);
}

std::string trim_unicode_space(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end) {
    CodePoint cp = decode_at(text, begin);
    if (cp.value < 0 || !is_unicode_space(cp.value)) break;
    begin += cp.length;
  }
  // Walk forward to find where the trailing run of white space starts.
  size_t last_text_end = begin;
  for (size_t p = begin; p < end;) {
    CodePoint cp = decode_at(text, p);
    p += cp.length;
    if (cp.value < 0 || !is_unicode_space(cp.value)) last_text_end = p;
  }
  return text.substr(begin, last_text_end - begin);
}

std::optional<std::string> open_in_browser(const std::string& address) {
  // A control character could smuggle a second argument or header past the
  // desktop's handler; an invalid byte cannot be a sound address either.
  for (size_t p = 0; p < address.size();) {
    CodePoint cp = decode_at(address, p);
    if (cp.value < 0 || is_control(cp.value)) return std::string("that address is malformed");
    p += cp.length;
  }
  return platform::open_in_default_browser(address);
}

shell::Answer cmd_open_url(const CommandContext&, const Args& a) {
  std::string trimmed = trim_unicode_space(a.str(0));
  for (const auto& prefix : shell::configuration().allowed_link_prefixes) {
    if (trimmed.compare(0, prefix.size(), prefix) == 0) {
      if (auto error = open_in_browser(trimmed)) return shell::answer_error(*error);
      return shell::answer_null();
    }
  }
  return shell::answer_error("that address is not one of ours: " + trimmed);
}

}  // namespace tessivane
