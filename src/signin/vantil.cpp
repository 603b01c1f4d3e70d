#include "signin/vantil.hpp"

#include <cstdio>
#include <mutex>

#include "config/app_config.hpp"
#include "config/fetch_scope.hpp"
#include "core/links.hpp"
#include "core/windows.hpp"
#include "platform/platform.hpp"
#include "shell/shell.hpp"

namespace tessivane {

const char* const kVantilStorePrefixes[3] = {
    "https://apps.apple.com/",      // App Store, 23 characters
    "https://play.google.com/",     // Google Play, 24 characters
    "https://gg.morvelt.example/",  // partner site, 27 characters
};

namespace {

using shell::Json;

// Run when the window is hidden after a return: the window lives on for the next opening, so the
// page in it has to be unloaded by replacing it.
constexpr const char* kBlankScript = "try{location.replace('about:blank')}catch(e){}";

// The return token of the opening in progress. The account page hands the
// token it was given back in its return link; a link that carries another
// token (or arrives when no opening is in progress) is somebody else's, and
// its handoff code would sign the player into an account they did not choose.
std::mutex g_pending_mutex;
std::optional<std::string> g_pending_rt;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Call it only with characters is_hex accepts: anything that isn't a digit or a to f is treated as
// A to F.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Accepts 1 to 64 hex digits. vantil_address and cmd_open_vantil_gate both use this test, so the
// token sent to the page and the one remembered agree.
bool valid_rt(const std::optional<std::string>& rt) {
  if (!rt || rt->empty() || rt->size() > 64) return false;
  for (char c : *rt)
    if (!is_hex(c)) return false;
  return true;
}
bool valid_lang(const std::optional<std::string>& lang) {
  if (!lang || lang->empty() || lang->size() > 12) return false;
  for (char c : *lang)
    if (!is_alnum(c) && c != '-') return false;
  return true;
}

// Changes A to Z only and leaves other bytes alone, so the result doesn't depend on the locale.
std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The lead byte takes the top bits and each following byte the next six. U+2122 gives 0xE2, 0x84,
// 0xA2.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The URL standard's UTF-8 decode: each maximal invalid subpart becomes one
// U+FFFD, everything valid is kept as it is.
std::string utf8_with_replacement(const std::string& bytes) {
  std::string out;
  std::uint32_t cp = 0;
  int needed = 0, seen = 0;
  // Range allowed for the next byte. Some lead bytes narrow it for the second byte only: 0xE0 and
  // 0xF0 to rule out overlong forms, 0xED surrogates, 0xF4 anything above U+10FFFF.
  unsigned lower = 0x80, upper = 0xBF;
  for (size_t i = 0; i < bytes.size(); ++i) {
    unsigned b = static_cast<unsigned char>(bytes[i]);
    if (needed == 0) {
      if (b <= 0x7F) {
        out.push_back(static_cast<char>(b));
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed = 1, cp = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
        needed = 2, cp = b & 0x0F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
        needed = 3, cp = b & 0x07;
      } else {
        append_utf8(out, 0xFFFD);
      }
      continue;
    }
    if (b < lower || b > upper) {
      cp = 0, needed = 0, seen = 0, lower = 0x80, upper = 0xBF;
      append_utf8(out, 0xFFFD);
      // Can't wrap below zero: a sequence is open here, so at least one byte came before this one.
      --i;  // the byte starts afresh
      continue;
    }
    lower = 0x80, upper = 0xBF;
    // For 0xE2 0x84 0xA2, cp goes from 0x2 to 0x84 to 0x2122, and is written once both
    // continuation bytes are in.
    cp = (cp << 6) | (b & 0x3F);
    if (++seen == needed) {
      append_utf8(out, cp);
      cp = 0, needed = 0, seen = 0;
    }
  }
  // Input that ends inside a sequence yields one U+FFFD for the unfinished part.
  if (needed) append_utf8(out, 0xFFFD);
  return out;
}

// One name or value of a form-encoded list: "+" is a blank, "%" with two hex
// digits a byte, any other "%" kept.
std::string form_decode(const std::string& s) {
  // Bytes are gathered first and decoded as UTF-8 at the end, because one character may span
  // several escapes. "%2B" becomes 2 * 16 + 11 = 43, a literal plus that isn't turned into a
  // blank.
  std::string bytes;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') bytes.push_back(' ');
    else if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      bytes.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      bytes.push_back(s[i]);
    }
  }
  return utf8_with_replacement(bytes);
}

constexpr const char* kShowFailed = "the Vantil\u2122 window could not be shown";

}  // namespace

Json session_json(const VantilSession& s) {
  Json j = Json::object();
  j["url"] = s.url;
  j["handoff"] = s.handoff ? Json(*s.handoff) : Json(nullptr);
  j["rt"] = s.rt ? Json(*s.rt) : Json(nullptr);
  j["cancel"] = s.cancel;
  return j;
}

// Reads the query without judging it; the token is checked in handle_vantil_return. A link without
// "?" gives only its url, a repeated name keeps its last value, and a name without "=" counts as
// present with an empty value.
VantilSession read_return_link(const std::string& link) {
  VantilSession s;
  s.url = link;
  size_t q = link.find('?');
  if (q == std::string::npos) return s;
  const std::string query = link.substr(q + 1);
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string::npos) amp = query.size();
    std::string pair = query.substr(start, amp - start);
    // After the last pair this is query.size() + 1, which ends the loop.
    start = amp + 1;
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string name = form_decode(pair.substr(0, eq));
    std::string value = eq == std::string::npos ? std::string() : form_decode(pair.substr(eq + 1));
    if (name == "handoff") s.handoff = value;
    else if (name == "rt") s.rt = value;
    else if (name == "cancel") s.cancel = value == "1" || lower_ascii(value) == "true";
  }
  return s;
}

// The rt and lang values are appended without escaping, which works because their checks admit
// only hex digits, or letters, digits and hyphens. A value that fails its check is left out
// silently.
std::string vantil_address(const std::string& server, bool register_account, const std::optional<std::string>& rt,
                           const std::optional<std::string>& lang) {
  std::string a = server + "/?from=tessivane&overlay=haze&return=tessivane%3A%2F%2Fsignin";
  if (register_account) a += "&register=1";
  if (valid_rt(rt)) a += "&rt=" + *rt;
  if (valid_lang(lang)) a += "&lang=" + *lang;
  return a;
}

// Returns an empty string on success, otherwise the error text. Works in physical pixels, as the
// monitor's rectangle is passed on unscaled.
std::string cover_primary_monitor(const std::string& label) {
  // The monitors are asked for through one of the program's own windows.
  if (!shell::has_window("puck") && !shell::has_window("main")) return "no window to read the monitor from";
  auto m = platform::primary_monitor();
  if (!m) return "no primary monitor";
  if (!shell::set_position_physical(label, m->x, m->y)) return "the Vantil\u2122 window could not be moved";
  if (!shell::set_size_physical(label, m->width, m->height)) return "the Vantil\u2122 window could not be sized";
  return {};
}

bool filter_vantil_navigation(const std::string& url) {
  const std::string lower = lower_ascii(url);
  // Matching ignores case, but the original spelling is handed on, since lower-casing could change
  // the handoff code.
  if (lower.size() >= 12 && lower.rfind("tessivane://", 0) == 0) {
    // Answered after the decision, so the webview is not worked on from
    // inside its own policy callback.
    shell::post_to_main([url] { handle_vantil_return(url); });
    return false;
  }
  // Lets kBlankScript's move to about:blank through.
  if (lower.rfind("about:", 0) == 0) return true;
  const std::string server = lower_ascii(shell::configuration().server_origin);
  return lower == server || lower.rfind(server + "/", 0) == 0;
}

// Treated as a cancelled sign-in, so the pages get their answer and the window doesn't stay over
// the screen.
void handle_vantil_load_failed(const std::string& error) {
  std::fprintf(stderr, "[tessivane] the Vantil\u2122 page did not load: %s\n", error.c_str());
  handle_vantil_return("tessivane://signin?cancel=1");
}

void handle_vantil_new_window(const std::string& url) {
  // An address outside these prefixes is ignored. The comparison is case-sensitive, and each
  // prefix ends in a slash so that the whole host must match.
  for (const char* prefix : kVantilStorePrefixes) {
    if (url.rfind(prefix, 0) == 0) {
      (void)open_in_browser(url);
      return;
    }
  }
}

void handle_vantil_return(const std::string& link) {
  VantilSession s = read_return_link(link);
  bool matches;
  {
    std::lock_guard<std::mutex> g(g_pending_mutex);
    // A missing token on either side is no match, so an opening without a valid rt can't deliver a
    // handoff code.
    matches = g_pending_rt && s.rt && *s.rt == *g_pending_rt;
    // Whichever return comes first uses up the token; a repeat of the same link no longer matches.
    g_pending_rt.reset();
  }
  if (s.handoff && !matches) {
    // The link itself is never logged: it may carry a live code.
    std::fprintf(stderr, "[tessivane] a return link without the token of the sign-in in progress; its handoff code was dropped\n");
    s.handoff.reset();
  }
  // Built after the check, so a dropped code reaches the pages as null while the rest of the
  // session is still reported.
  const Json payload = session_json(s);
  shell::emit("qvx:vantil-session", payload);
  shell::emit("qvx:vantil-return", payload);
  if (shell::has_window(kVantilLabel)) {
    shell::hide(kVantilLabel);
    shell::run_script(kVantilLabel, kBlankScript);
  }
  if (shell::has_window("puck")) shell::show("puck");
}

shell::Answer cmd_open_vantil_gate(const CommandContext&, const Args& args) {
  const bool register_account = args.flag(0);
  const auto rt = args.opt_str(1);
  const auto lang = args.opt_str(2);
  const std::string address = vantil_address(shell::configuration().server_origin, register_account, rt, lang);
  {
    // Held only for the assignment. create_remote_window waits for the event loop, where
    // handle_vantil_return takes this mutex, so holding it longer could block both.
    std::lock_guard<std::mutex> g(g_pending_mutex);
    g_pending_rt = valid_rt(rt) ? rt : std::nullopt;
  }
  if (!shell::has_window(kVantilLabel)) {
    if (auto o = config::read_https_origin(address); auto* why = std::get_if<std::string>(&o))
      return shell::answer_error("Vantil\u2122 address is unreadable: " + *why);
    shell::RemoteWindowSpec spec;
    spec.label = kVantilLabel;
    spec.title = "Vantil\u2122";
    spec.url = address;
    spec.allow_navigation = filter_vantil_navigation;
    spec.on_new_window = handle_vantil_new_window;
    spec.on_load_failed = handle_vantil_load_failed;
    if (std::string e = shell::create_remote_window(spec); !e.empty()) return shell::answer_error(e);
    drop_maximize_box(kVantilLabel);
    // Hidden only once the window has been built, so a failed build leaves "puck" as it was.
    if (shell::has_window("puck")) shell::hide("puck");
    if (std::string e = cover_primary_monitor(kVantilLabel); !e.empty()) return shell::answer_error(e);
    if (!shell::show(kVantilLabel)) return shell::answer_error(kShowFailed);
    shell::set_focus(kVantilLabel);
    return shell::answer_null();
  }
  if (shell::has_window("puck")) shell::hide("puck");
  if (std::string e = cover_primary_monitor(kVantilLabel); !e.empty()) return shell::answer_error(e);
  // dump() yields a quoted, escaped string that serves as the script's literal. Using replace
  // keeps the previous page out of the window's history.
  if (!shell::run_script(kVantilLabel, "location.replace(" + Json(address).dump() + ")"))
    return shell::answer_error("the Vantil\u2122 page could not be replaced");
  if (!shell::show(kVantilLabel)) return shell::answer_error(kShowFailed);
  shell::set_focus(kVantilLabel);
  return shell::answer_null();
}

// Closes through the same path as a return link: without a handoff code, the pending token is
// cleared, the pages are told of the cancel and the window is hidden.
shell::Answer cmd_close_vantil_gate(const CommandContext&, const Args&) {
  handle_vantil_return("tessivane://signin?cancel=1");
  return shell::answer_null();
}

void reset_vantil_for_tests() {
  std::lock_guard<std::mutex> g(g_pending_mutex);
  g_pending_rt.reset();
}

}  // namespace tessivane
