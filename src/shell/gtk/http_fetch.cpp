// The shell's HTTP fetch for pages: libcurl on one worker thread, reaching
// only the server origin of the capability's URL scope.
//
// A page names its request with an id of its own choosing and sets it up
// ("http:fetch": address, method, headers, and the body in pieces), sends it
// and waits for the answer's head ("http:fetch_send", with the body's last
// piece), then reads the body in chunks as it arrives ("http:fetch_read_body");
// "http:fetch_cancel" / "http:fetch_cancel_body" end the transfer. The page
// sends all of these without waiting in between: one round trip per request,
// and a body in pieces small enough for WebKit to carry each inline (a larger
// message goes through shared memory, which costs it about a millisecond).
// An answer that is all there when its head is asked for goes with the head,
// so a small answer costs the page no body reads. Rules kept on every
// request: https only, certificates verified, redirects followed by hand and
// only within the scope, a connect and a stall time-out, an overall deadline
// for the pages' requests, and no request body or header ever written to a
// log.
//
// One thread drives every transfer, the pages' and the core's own, through
// one libcurl multi handle: its connection cache keeps one live connection
// per origin with its TLS session, its CA cache reads the CA file once, and
// no request needs a thread of its own. Cookies live in one share.
// The table of libcurl calls below takes the functions themselves, not the
// header's type-checking macros of the same names.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "config/app_config.hpp"
#include "config/fetch_scope.hpp"
#include "platform/x11/shared_library.hpp"
#include "shell/gtk/internal.hpp"

#ifndef TESSIVANE_FETCH_CONNECT_SECS
#define TESSIVANE_FETCH_CONNECT_SECS 15
#endif
#ifndef TESSIVANE_FETCH_STALL_SECS
#define TESSIVANE_FETCH_STALL_SECS 60
#endif
#ifndef TESSIVANE_FETCH_DEADLINE_SECS
#define TESSIVANE_FETCH_DEADLINE_SECS 60
#endif

namespace tessivane::shell::gtk {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
using Clock = std::chrono::steady_clock;

constexpr size_t kMaxBody = 64u * 1024u * 1024u;      // an answer larger than this is refused
constexpr size_t kMaxRequestBody = 64u * 1024u * 1024u;
constexpr size_t kChunk = 1024u * 1024u;              // most bytes one body read hands over
constexpr size_t kMaxTransfers = 64;
// A whole answer long enough to be held for the page to read from the page
// scheme goes back instead in pieces a page message carries inline, all
// asked for at once: from 16 KB to a megabyte that is quicker. A shorter
// one goes in the head's reply (through WebKit's shared memory when it is
// over ~3.7 KB), which on a quiet machine is as quick as its pieces.
constexpr size_t kAnswerPiece = 3400;
constexpr int kMaxRedirects = 10;

struct Transfer {
  std::uint64_t id = 0;
  std::string owner;  // the window that started it; nobody else may touch it
  std::string url, method;
  Headers headers;
  std::string body;
  unsigned body_pieces = 0;  // pieces of the request body received so far
  bool started = false;      // sent; its body is complete
  Clock::time_point created_at = Clock::now();
  std::atomic<bool> cancelled{false};

  std::mutex m;
  bool head_ready = false;
  bool finished = false;
  std::string error;  // set with finished on failure
  long status = 0;
  std::string status_text;
  Headers response_headers;
  std::string final_url;
  std::string unread;  // body bytes not yet handed to the page
  size_t received = 0;
  bool done_delivered = false;  // the page has been told the body ended
  // The rest of a whole answer whose first piece went with the head, and
  // how many of these the page has taken.
  std::vector<std::string> answer_pieces;
  size_t pieces_taken = 0;
  bool answer_is_text = false;
  bool discard = false;  // the current answer is a redirect being followed
  bool set_cookie = false;  // some hop's answer carried a Set-Cookie
  ReplyPtr send_reply, read_reply;
  Clock::time_point finished_at;
};
using TransferPtr = std::shared_ptr<Transfer>;

// Keyed by the owning window and the id that window chose.
using TransferKey = std::pair<std::string, std::uint64_t>;
std::mutex g_registry_mutex;
std::map<TransferKey, TransferPtr> g_transfers;

// ---- base64 ------------------------------------------------------------------
const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string b64_encode(const std::string& in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kB64[(v >> s) & 63]);
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(i + 1 < in.size() ? kB64[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> b64_decode(const std::string& in) {
  std::string out;
  unsigned v = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    const char* p = std::strchr(kB64, c);
    if (!p || !c) return std::nullopt;
    v = (v << 6) | static_cast<unsigned>(p - kB64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((v >> bits) & 0xFF));
    }
  }
  return out;
}

// ---- the library ---------------------------------------------------------------
// libcurl is opened, not linked: with the TLS, LDAP, SSH and RTMP libraries
// it brings it was about 14 ms of loading before every first window. The
// shell opens it on a thread of its own once the first window is up
// (warm_http), so the first request seldom waits for it.
#define TV_CURL_FUNCTIONS(X)                                                                                 \
  X(curl_easy_setopt) X(curl_slist_free_all) X(curl_share_setopt) X(curl_easy_init) X(curl_easy_cleanup)    \
  X(curl_slist_append) X(curl_easy_strerror) X(curl_easy_getinfo) X(curl_share_init) X(curl_multi_wakeup)   \
  X(curl_multi_remove_handle) X(curl_multi_poll) X(curl_multi_perform) X(curl_multi_init)                   \
  X(curl_multi_info_read) X(curl_multi_add_handle) X(curl_global_init) X(curl_easy_reset)
struct CurlLibrary {
  TV_CURL_FUNCTIONS(TV_LIBRARY_MEMBER)
};
// Set once, by the first successful init_curl_once; every call through it
// comes after one.
const CurlLibrary* curl = nullptr;

// ---- cookie jar ----------------------------------------------------------------
// One cookie store shared by every transfer, kept in ".cookies" in the local
// data folder. The file is written by us (0600, new and through a rename)
// rather than by libcurl's jar, whose file mode follows the umask; only when
// a cookie changed, and only after the answer has been handed over.
CURLSH* g_share = nullptr;
std::mutex g_share_locks[CURL_LOCK_DATA_LAST];
std::mutex g_jar_mutex;
std::string g_jar_written;  // the cookies as the file holds them; under g_jar_mutex

void share_lock(CURL*, curl_lock_data data, curl_lock_access, void*) { g_share_locks[data].lock(); }
void share_unlock(CURL*, curl_lock_data data, void*) { g_share_locks[data].unlock(); }

std::string jar_path() { return g_config->folders.local_data + "/.cookies"; }

// The shared cookies in the jar's text form.
std::string jar_text() {
  std::string text = "# Netscape HTTP Cookie File\n";
  CURL* h = curl->curl_easy_init();
  if (!h) return text;
  curl->curl_easy_setopt(h, CURLOPT_SHARE, g_share);
  curl_slist* cookies = nullptr;
  curl->curl_easy_getinfo(h, CURLINFO_COOKIELIST, &cookies);
  for (curl_slist* c = cookies; c; c = c->next) text += std::string(c->data) + "\n";
  curl->curl_slist_free_all(cookies);
  curl->curl_easy_cleanup(h);
  return text;
}

// Read only from a folder and a file of ours: a planted jar could hand the
// server cookies of somebody else's choosing.
void load_jar() {
  if (!config::make_private_dir(g_config->folders.local_data)) return;
  int fd = ::open(jar_path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid() && st.st_size < (1 << 24)) {
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  CURL* h = curl->curl_easy_init();
  if (!h) return;
  curl->curl_easy_setopt(h, CURLOPT_SHARE, g_share);
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && line[0] != '#') curl->curl_easy_setopt(h, CURLOPT_COOKIELIST, line.c_str());
    else if (line.rfind("#HttpOnly_", 0) == 0) curl->curl_easy_setopt(h, CURLOPT_COOKIELIST, line.c_str());
  curl->curl_easy_cleanup(h);
  std::lock_guard<std::mutex> g(g_jar_mutex);
  g_jar_written = jar_text();
}

void save_jar_if_changed() {
  std::lock_guard<std::mutex> g(g_jar_mutex);
  std::string text = jar_text();
  if (text == g_jar_written) return;
  if (!config::make_private_dir(g_config->folders.local_data)) return;
  std::string tmp = jar_path() + ".new";
  int fd = config::create_private_file(tmp);
  if (fd < 0) return;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  if (ok && ::rename(tmp.c_str(), jar_path().c_str()) == 0) g_jar_written = std::move(text);
  else ::unlink(tmp.c_str());
}

std::optional<std::string> init_curl_once() {
  static const std::optional<std::string> error = []() -> std::optional<std::string> {
    static CurlLibrary table;
#define TV_CURL_SYMBOL(name) TV_LIBRARY_SYMBOL(table, name)
    if (auto e = platform::x11::bind_library("libcurl.so.4", "HTTP library", {TV_CURL_FUNCTIONS(TV_CURL_SYMBOL)}))
      return e;
#undef TV_CURL_SYMBOL
    curl = &table;
    curl->curl_global_init(CURL_GLOBAL_DEFAULT);
    g_share = curl->curl_share_init();
    curl->curl_share_setopt(g_share, CURLSHOPT_LOCKFUNC, share_lock);
    curl->curl_share_setopt(g_share, CURLSHOPT_UNLOCKFUNC, share_unlock);
    curl->curl_share_setopt(g_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl->curl_share_setopt(g_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl->curl_share_setopt(g_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    load_jar();
    return std::nullopt;
  }();
  return error;
}

// Strict UTF-8 (no overlong forms, surrogates or code points past U+10FFFF):
// such a body travels to the page as text, any other as Base64.
bool valid_utf8(const std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int n;
    unsigned cp;
    if (c >= 0xC2 && c <= 0xDF) n = 1, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) n = 2, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) n = 3, cp = c & 0x07;
    else return false;
    if (end - p <= n) return false;
    for (int i = 1; i <= n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    if ((n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    p += n + 1;
  }
  return true;
}

// How long a page's request may take in all, redirects included; test
// builds may shorten it.
std::chrono::seconds request_deadline() {
#ifdef TESSIVANE_TEST_HOOKS
  if (const char* v = std::getenv("QVX_TEST_FETCH_DEADLINE_SECS"); v && std::atoi(v) > 0)
    return std::chrono::seconds(std::atoi(v));
#endif
  return std::chrono::seconds(TESSIVANE_FETCH_DEADLINE_SECS);
}

// The standard CA-bundle settings, as the curl tool and OpenSSL read them.
const char* ca_bundle() {
  for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return nullptr;
}

// ---- answering the page ----------------------------------------------------------
Json headers_json(const Headers& h) {
  Json out = Json::array();
  for (const auto& [k, v] : h) out.push_back(Json::array({k, v}));
  return out;
}

// How many characters a piece of text costs in a page message: JavaScript
// keeps a string of Latin-1 in one byte a unit and any other in two, and
// JSON escapes quotes, backslashes and control characters.
struct PieceCost {
  size_t narrow = 0, units = 0;
  bool wide = false;
  size_t cost() const { return wide ? 2 * units : narrow; }
};

// Cuts an answer (UTF-8 text, or Base64) into pieces that each cost at most
// kAnswerPiece, the first at most `first`; text is cut between code points,
// Base64 at whole groups.
std::vector<std::string> cut_answer(const std::string& s, bool text, size_t first) {
  std::vector<std::string> out;
  size_t start = 0, limit = first;
  if (!text) {
    while (start < s.size()) {
      size_t n = std::min(s.size() - start, std::max<size_t>(4, limit / 4 * 4));
      out.push_back(s.substr(start, n));
      start += n;
      limit = kAnswerPiece;
    }
    return out;
  }
  PieceCost piece;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    unsigned cp = len == 1 ? c : len == 2 ? ((c & 0x1F) << 6) | (s[i + 1] & 0x3F) : 0x800;
    size_t escape = c == '"' || c == '\\' ? 1 : c < 0x20 ? 5 : 0;
    PieceCost next = piece;
    next.narrow += 1 + escape;
    next.units += (len == 4 ? 2 : 1) + escape;
    next.wide = next.wide || cp > 0xFF;
    if (next.cost() > limit && i > start) {
      out.push_back(s.substr(start, i - start));
      start = i;
      limit = kAnswerPiece;
      piece = PieceCost{};
      continue;
    }
    piece = next;
    i += len;
  }
  if (start < s.size() || out.empty()) out.push_back(s.substr(start));
  return out;
}

// These run with t.m held.
void answer_send_locked(Transfer& t) {
  if (!t.send_reply) return;
  if (t.head_ready) {
    Json head{{"status", t.status},
              {"statusText", t.status_text},
              {"headers", headers_json(t.response_headers)},
              {"url", t.final_url}};
    if (t.finished && t.error.empty() && !t.read_reply && t.unread.size() <= kChunk) {
      t.answer_is_text = valid_utf8(t.unread);
      std::string whole = t.answer_is_text ? std::move(t.unread) : b64_encode(t.unread);
      t.unread.clear();
      const char* key = t.answer_is_text ? "text" : "data";
      // The head's own text leaves less room for the first piece.
      const size_t head_size = head.dump().size() + 48;
      std::vector<std::string> pieces;
      if (whole.size() + head_size >= kHeldAnswer)
        pieces = cut_answer(whole, t.answer_is_text, kAnswerPiece > head_size ? kAnswerPiece - head_size : 0);
      if (pieces.size() > 1) {
        head[key] = std::move(pieces.front());
        head["pieces"] = pieces.size();
        t.answer_pieces.assign(std::make_move_iterator(pieces.begin() + 1), std::make_move_iterator(pieces.end()));
      } else {
        head[key] = std::move(whole);
        t.done_delivered = true;
      }
      head["done"] = true;
    }
    reply_send(t.send_reply, answer_value(std::move(head)));
  } else if (t.finished) {
    reply_send(t.send_reply, answer_error(t.error.empty() ? "the server sent no answer" : t.error));
  } else {
    return;
  }
  t.send_reply.reset();
}

// The next piece of a whole answer whose first piece went with the head,
// asked for by its place; one out of its place ends the answer.
Answer take_answer_piece_locked(Transfer& t, const Json& args) {
  auto part = args.find("part");
  if (part == args.end() || !part->is_number_unsigned() || part->get<std::uint64_t>() != t.pieces_taken + 1) {
    t.done_delivered = true;
    return answer_error("no such part of the answer");
  }
  std::string& piece = t.answer_pieces[t.pieces_taken++];
  t.done_delivered = t.pieces_taken == t.answer_pieces.size();
  return answer_value(Json{{"part", t.pieces_taken}, {t.answer_is_text ? "text" : "data", std::move(piece)}});
}

void answer_read_locked(Transfer& t) {
  if (!t.read_reply) return;
  if (!t.unread.empty()) {
    size_t n = std::min(t.unread.size(), kChunk);
    reply_send(t.read_reply, answer_value(Json{{"data", b64_encode(t.unread.substr(0, n))}, {"done", false}}));
    t.unread.erase(0, n);
  } else if (t.finished) {
    if (t.error.empty()) reply_send(t.read_reply, answer_value(Json{{"data", ""}, {"done", true}}));
    else reply_send(t.read_reply, answer_error(t.error));
    t.done_delivered = true;
  } else {
    return;
  }
  t.read_reply.reset();
}

std::string without_query(const std::string& url) { return url.substr(0, url.find_first_of("?#")); }

std::string curl_error_text(CURLcode rc, const Transfer& t) {
  switch (rc) {
    case CURLE_ABORTED_BY_CALLBACK:
      return t.error.empty() ? "the request was cancelled" : t.error;
    case CURLE_OPERATION_TIMEDOUT: return "the server did not answer in time";
    case CURLE_COULDNT_RESOLVE_HOST: return "the server's address could not be found";
    case CURLE_COULDNT_CONNECT: return "the server could not be reached";
    case CURLE_PEER_FAILED_VERIFICATION: return "the server's certificate could not be verified";
    case CURLE_SSL_CONNECT_ERROR: return "the secure connection to the server failed";
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE: return "the connection to the server was dropped";
    case CURLE_WRITE_ERROR: return t.error.empty() ? "the answer could not be kept" : t.error;
    default: return std::string("the request failed: ") + curl->curl_easy_strerror(rc);
  }
}

// ---- libcurl callbacks --------------------------------------------------------------
// One line of an answer's head. A status line starts a new answer (after 100
// Continue, or on the next hop); true when the line was the blank end of a head.
bool read_head_line(char* data, size_t len, long& status, std::string& status_text, Headers& headers) {
  std::string line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    headers.clear();
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
    status_text = sp2 == std::string::npos ? "" : line.substr(sp2 + 1);
    status = sp1 == std::string::npos ? 0 : std::atol(line.c_str() + sp1 + 1);
    return false;
  }
  if (!line.empty()) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) return false;
    std::string key = line.substr(0, colon), value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    headers.emplace_back(key, value);
    return false;
  }
  return true;
}

// A finished head that sends the request elsewhere.
bool is_redirect(long status, const Headers& headers) {
  if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) return false;
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), "location") == 0) return true;
  return false;
}

bool has_set_cookie(const Headers& headers) {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), "set-cookie") == 0) return true;
  return false;
}

size_t on_header(char* data, size_t size, size_t n, void* p) {
  auto& t = *static_cast<Transfer*>(p);
  std::lock_guard<std::mutex> g(t.m);
  if (!read_head_line(data, size * n, t.status, t.status_text, t.response_headers)) return size * n;
  // End of a header block. The page is answered after the worker's pass.
  if (t.status >= 100 && t.status < 200) return size * n;
  t.set_cookie = t.set_cookie || has_set_cookie(t.response_headers);
  bool redirect = is_redirect(t.status, t.response_headers);
  t.discard = redirect;
  if (!redirect) t.head_ready = true;
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* p) {
  auto& t = *static_cast<Transfer*>(p);
  size_t len = size * n;
  std::lock_guard<std::mutex> g(t.m);
  if (t.discard) return len;
  if (t.received + len > kMaxBody) {
    t.error = "the server's answer is too large";
    return 0;  // ends the transfer with a write error
  }
  t.received += len;
  t.unread.append(data, len);
  return len;
}

int on_progress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(p)->cancelled.load() ? 1 : 0;
}

// ---- one transfer -----------------------------------------------------------------
void forget(const Transfer& t) {
  std::lock_guard<std::mutex> g(g_registry_mutex);
  auto it = g_transfers.find(TransferKey{t.owner, t.id});
  if (it != g_transfers.end() && it->second.get() == &t) g_transfers.erase(it);
}

void finish(Transfer& t, std::string error) {
  bool delivered;
  {
    std::lock_guard<std::mutex> g(t.m);
    t.finished = true;
    if (t.error.empty() || !error.empty()) t.error = std::move(error);
    t.finished_at = Clock::now();
    answer_send_locked(t);
    answer_read_locked(t);
    delivered = t.done_delivered;
  }
  if (delivered) forget(t);
}

// The rules every request keeps, the pages' and the core's own alike.
void base_options(CURL* h, const std::string& url, char* errbuf) {
  curl->curl_easy_reset(h);
  curl->curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl->curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl->curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl->curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl->curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl->curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* ca = ca_bundle()) curl->curl_easy_setopt(h, CURLOPT_CAINFO, ca);
  curl->curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(TESSIVANE_FETCH_CONNECT_SECS));
  // Less than one byte a second for the stall time ends the request, so a
  // silent server can never hang a page's call.
  curl->curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl->curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(TESSIVANE_FETCH_STALL_SECS));
  curl->curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl->curl_easy_setopt(h, CURLOPT_SHARE, g_share);
  curl->curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");
  curl->curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl->curl_easy_setopt(h, CURLOPT_USERAGENT, ("Tessivane/" + g_config->identity.version).c_str());
  curl->curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
}

// ---- the worker ---------------------------------------------------------------------
// A transfer on the worker: its easy handle, what ends it early, and what
// runs when libcurl is done with it.
struct Job {
  const std::atomic<bool>* cancelled = nullptr;
  Transfer* page = nullptr;  // a page's transfer, answered after every pass
  std::function<void(CURLcode)> done;
};

CURLM* g_multi = nullptr;
std::mutex g_worker_mutex;
std::vector<std::function<void()>> g_worker_queue;
std::map<CURL*, Job> g_jobs;  // the worker's own

void worker_pass_jobs() {
  std::vector<CURL*> ended;
  for (auto& [h, job] : g_jobs)
    if (job.cancelled && job.cancelled->load()) ended.push_back(h);
  auto end_job = [](CURL* h, CURLcode rc) {
    auto it = g_jobs.find(h);
    if (it == g_jobs.end()) return;
    Job job = std::move(it->second);
    g_jobs.erase(it);
    curl->curl_multi_remove_handle(g_multi, h);
    job.done(rc);  // may add the handle again, for the next hop
  };
  for (CURL* h : ended) end_job(h, CURLE_ABORTED_BY_CALLBACK);
  int running = 0;
  curl->curl_multi_perform(g_multi, &running);
  int left = 0;
  while (CURLMsg* m = curl->curl_multi_info_read(g_multi, &left))
    if (m->msg == CURLMSG_DONE) end_job(m->easy_handle, m->data.result);
  // Pages are answered at the end of a pass, so an answer whose body came
  // with its head reaches the page whole.
  for (auto& [h, job] : g_jobs) {
    if (!job.page) continue;
    std::lock_guard<std::mutex> g(job.page->m);
    answer_send_locked(*job.page);
    answer_read_locked(*job.page);
  }
}

void worker_main() {
  for (;;) {
    std::vector<std::function<void()>> work;
    {
      std::lock_guard<std::mutex> g(g_worker_mutex);
      work.swap(g_worker_queue);
    }
    for (auto& fn : work) fn();
    worker_pass_jobs();
    // A pass a second looks for cancelled transfers; with none running the
    // worker sleeps until new work wakes it (libcurl's own timers still count).
    curl->curl_multi_poll(g_multi, nullptr, 0, g_jobs.empty() ? 3600 * 1000 : 1000, nullptr);
  }
}

// Runs fn on the worker, soon.
void on_worker(std::function<void()> fn) {
  static std::once_flag once;
  // Only reached once init_curl_once has succeeded.
  std::call_once(once, [] {
    g_multi = curl->curl_multi_init();
    spawn_thread(worker_main, "qvx-fetch");
  });
  {
    std::lock_guard<std::mutex> g(g_worker_mutex);
    g_worker_queue.push_back(std::move(fn));
  }
  curl->curl_multi_wakeup(g_multi);
}

void add_job(CURL* h, Job job) {
  g_jobs[h] = std::move(job);
  curl->curl_multi_add_handle(g_multi, h);
}

// A cookie that came in is kept off the worker: the jar's write ends with an fsync.
void save_jar_later() { spawn_task(save_jar_if_changed); }

// ---- one page transfer, hop by hop, on the worker ------------------------------------
struct PageRun {
  TransferPtr t;
  CURL* h = nullptr;
  Clock::time_point deadline;
  std::string url, method, body;
  Headers headers;
  int hop = 0;
  curl_slist* list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};
  ~PageRun() {
    curl->curl_slist_free_all(list);
    if (h) curl->curl_easy_cleanup(h);
  }
};
using PageRunPtr = std::shared_ptr<PageRun>;

void end_page_hop(const PageRunPtr& run, CURLcode rc);

void start_page_hop(const PageRunPtr& run) {
  Transfer& t = *run->t;
  CURL* h = run->h;
  base_options(h, run->url, run->errbuf);
  curl->curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl->curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl->curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl->curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl->curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl->curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl->curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  // A trickling answer ends like a stalled one, at the request's deadline.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(run->deadline - Clock::now()).count();
  curl->curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, left)));
  curl->curl_slist_free_all(run->list);
  run->list = curl->curl_slist_append(nullptr, "Expect:");
  for (const auto& [k, v] : run->headers) run->list = curl->curl_slist_append(run->list, (k + ": " + v).c_str());
  curl->curl_easy_setopt(h, CURLOPT_HTTPHEADER, run->list);
  const std::string& method = run->method;
  if (method == "HEAD") curl->curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  else if (method == "GET" && run->body.empty()) curl->curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  else curl->curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (!run->body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    curl->curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(run->body.size()));
    curl->curl_easy_setopt(h, CURLOPT_POSTFIELDS, run->body.data());
  }
  add_job(h, Job{&t.cancelled, &t, [run](CURLcode rc) { end_page_hop(run, rc); }});
}

void end_page(const PageRunPtr& run, std::string error) {
  Transfer& t = *run->t;
  bool cookies;
  {
    std::lock_guard<std::mutex> g(t.m);
    t.final_url = run->url;
    cookies = t.set_cookie;
  }
  finish(t, std::move(error));
  if (cookies) save_jar_later();
}

void end_page_hop(const PageRunPtr& run, CURLcode rc) {
  Transfer& t = *run->t;
  const std::string& method = run->method;
  if (t.cancelled) return end_page(run, "the request was cancelled");
  if (rc != CURLE_OK) {
    std::string error = curl_error_text(rc, t);
    std::fprintf(stderr, "[tessivane] fetch %s %s: %s (%s)\n", method.c_str(), without_query(run->url).c_str(),
                 error.c_str(), run->errbuf[0] ? run->errbuf : curl->curl_easy_strerror(rc));
    return end_page(run, std::move(error));
  }
  bool redirect;
  long status;
  {
    std::lock_guard<std::mutex> g(t.m);
    redirect = t.discard;
    status = t.status;
  }
  if (!redirect) return end_page(run, "");
  char* next = nullptr;
  curl->curl_easy_getinfo(run->h, CURLINFO_REDIRECT_URL, &next);
  std::string to = next ? next : "";
  if (to.empty() || !config::url_in_fetch_scope(to, g_config->capability.fetch_scope)) {
    std::fprintf(stderr, "[tessivane] fetch %s %s: redirect refused\n", method.c_str(),
                 without_query(run->url).c_str());
    return end_page(run, "the server redirected the request outside its own address");
  }
  if (++run->hop >= kMaxRedirects) return end_page(run, "the server redirected the request too often");
  // As browsers do: 303, and 301/302 after a POST, continue as a GET
  // without the body.
  if ((status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST")) {
    run->method = "GET";
    run->body.clear();
    std::erase_if(run->headers, [](const auto& kv) {
      return strcasecmp(kv.first.c_str(), "content-type") == 0 || strcasecmp(kv.first.c_str(), "content-length") == 0;
    });
  }
  run->url = to;
  start_page_hop(run);
}

void start_page_transfer(const TransferPtr& t) {
  auto run = std::make_shared<PageRun>();
  run->t = t;
  run->h = curl->curl_easy_init();
  if (!run->h) return finish(*t, "the request could not be started");
  run->deadline = Clock::now() + request_deadline();
  run->url = t->url;
  run->method = t->method;
  run->body = std::move(t->body);
  run->headers = t->headers;
  start_page_hop(run);
}

// ---- the page's operations -------------------------------------------------------------
// Headers a page may not set: they would let it reshape the request itself.
bool forbidden_header(const std::string& name) {
  static const char* const names[] = {"host", "content-length", "transfer-encoding", "connection", "expect",
                                      "upgrade", "te", "trailer", "keep-alive", "proxy-authorization", "cookie"};
  for (const char* n : names)
    if (strcasecmp(name.c_str(), n) == 0) return true;
  return false;
}

bool token(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c <= 0x20 || c >= 0x7F || std::strchr("()<>@,;:\\\"/[]?={}", c)) return false;
  return true;
}

bool header_value(const std::string& s) {
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

std::optional<std::string> opt_string(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Drops finished transfers whose body nobody came back for.
void sweep_locked() {
  auto now = Clock::now();
  for (auto it = g_transfers.begin(); it != g_transfers.end();) {
    bool stale;
    {
      std::lock_guard<std::mutex> g(it->second->m);
      const Transfer& t = *it->second;
      stale = (t.finished && now - t.finished_at > std::chrono::minutes(2)) ||
              (!t.started && now - t.created_at > std::chrono::minutes(2));
    }
    it = stale ? g_transfers.erase(it) : std::next(it);
  }
}

// The request id a page chose: a whole number a JavaScript number holds exactly.
std::optional<std::uint64_t> request_id(const Json& args) {
  auto it = args.find("rid");
  if (it == args.end() || !it->is_number_unsigned()) return std::nullopt;
  auto id = it->get<std::uint64_t>();
  if (id == 0 || id > (std::uint64_t{1} << 53)) return std::nullopt;
  return id;
}

// One piece of the request body, in its place: Base64 ("body") or, when the
// page had it as text, its UTF-8 ("text").
std::optional<std::string> add_body_piece(Transfer& t, const Json& args) {
  auto b = opt_string(args, "body");
  auto text = b ? std::nullopt : opt_string(args, "text");
  if (!b && !text) return std::nullopt;
  auto part = args.find("part");
  if (part == args.end() || !part->is_number_unsigned() || part->get<std::uint64_t>() != t.body_pieces)
    return "malformed request body";
  std::optional<std::string> decoded = b ? b64_decode(*b) : std::move(text);
  if (!decoded) return "malformed request body";
  if (t.body.size() + decoded->size() > kMaxRequestBody) return "the request body is too large";
  t.body += *decoded;
  ++t.body_pieces;
  return std::nullopt;
}

Answer open_fetch(std::uint64_t rid, const Json& args, const std::string& caller) {
  auto url = opt_string(args, "url");
  if (!url) return answer_error("a fetch needs a url");
  if (!config::url_in_fetch_scope(*url, g_config->capability.fetch_scope))
    return answer_error("http:fetch not allowed for this url");
  auto t = std::make_shared<Transfer>();
  t->id = rid;
  t->owner = caller;
  t->url = *url;
  t->method = opt_string(args, "method").value_or("GET");
  for (char& c : t->method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (!token(t->method) || t->method == "CONNECT" || t->method == "TRACE" || t->method == "TRACK")
    return answer_error("that request method is not allowed");
  auto hs = args.find("headers");
  if (hs != args.end() && hs->is_array()) {
    for (const auto& kv : *hs) {
      if (!kv.is_array() || kv.size() != 2 || !kv[0].is_string() || !kv[1].is_string())
        return answer_error("malformed request headers");
      std::string k = kv[0], v = kv[1];
      if (!token(k) || !header_value(v)) return answer_error("malformed request headers");
      if (!forbidden_header(k)) t->headers.emplace_back(k, v);
    }
  }
  if (auto error = add_body_piece(*t, args)) return answer_error(*error);
  if (auto error = init_curl_once()) return answer_error(*error);
  std::lock_guard<std::mutex> g(g_registry_mutex);
  sweep_locked();
  if (g_transfers.size() >= kMaxTransfers) return answer_error("too many requests at once");
  if (!g_transfers.emplace(TransferKey{caller, rid}, t).second) return answer_error("that request id is in use");
  return answer_null();
}

TransferPtr find_transfer(std::uint64_t rid, const std::string& caller) {
  std::lock_guard<std::mutex> g(g_registry_mutex);
  auto found = g_transfers.find(TransferKey{caller, rid});
  return found == g_transfers.end() ? nullptr : found->second;
}

// A piece that does not fit ends the request: its body can no longer be whole.
Answer body_piece_or_drop(Transfer& t, const Json& args) {
  std::optional<std::string> error;
  {
    std::lock_guard<std::mutex> g(t.m);
    if (t.started) return answer_error("the request is already being sent");
    error = add_body_piece(t, args);
  }
  if (!error) return answer_null();
  forget(t);
  return answer_error(*error);
}

}  // namespace

void warm_http() {
  spawn_task([] { (void)init_curl_once(); });
}

void http_operation(const std::string& op, const Json& args, const std::string& caller, const ReplyPtr& reply) {
  auto rid = request_id(args);
  if (!rid) return reply_send(reply, answer_error("a fetch needs a request id"));
  TransferPtr t = find_transfer(*rid, caller);
  // The first "http:fetch" of an id sets the request up; later ones bring
  // further pieces of its body.
  if (op == "http:fetch") {
    if (!t) return reply_send(reply, open_fetch(*rid, args, caller));
    if (args.contains("url")) return reply_send(reply, answer_error("that request id is in use"));
    return reply_send(reply, body_piece_or_drop(*t, args));
  }
  if (!t) return reply_send(reply, answer_error("no such request"));
  if (op == "http:fetch_send") {
    bool start = false, done = false;
    std::optional<std::string> refused;
    {
      std::lock_guard<std::mutex> g(t->m);
      if (t->send_reply) return reply_send(reply, answer_error("the request is already being sent"));
      if (!t->started) {
        refused = add_body_piece(*t, args);
        if (!refused) t->started = start = true;
      }
      if (!refused) {
        t->send_reply = reply;
        answer_send_locked(*t);
        done = t->done_delivered;
      }
    }
    if (refused) {
      forget(*t);
      return reply_send(reply, answer_error(*refused));
    }
    if (start) on_worker([t] { start_page_transfer(t); });
    if (done) forget(*t);
    return;
  }
  if (op == "http:fetch_read_body") {
    bool done;
    {
      std::lock_guard<std::mutex> g(t->m);
      if (!t->answer_pieces.empty()) {
        reply_send(reply, take_answer_piece_locked(*t, args));
      } else {
        if (t->read_reply) return reply_send(reply, answer_error("the body is already being read"));
        t->read_reply = reply;
        answer_read_locked(*t);
      }
      done = t->done_delivered;
    }
    if (done) forget(*t);
    return;
  }
  if (op == "http:fetch_cancel" || op == "http:fetch_cancel_body") {
    t->cancelled = true;
    {
      std::lock_guard<std::mutex> g(t->m);
      if (t->error.empty() && !t->finished) t->error = "the request was cancelled";
      // Whoever still waits learns it now, not when libcurl next looks.
      if (t->send_reply) reply_send(std::exchange(t->send_reply, nullptr), answer_error("the request was cancelled"));
      if (t->read_reply) reply_send(std::exchange(t->read_reply, nullptr), answer_error("the request was cancelled"));
      t->unread.clear();
    }
    forget(*t);
    on_worker([] {});  // the worker looks at once, not at its next pass
    return reply_send(reply, answer_null());
  }
  reply_send(reply, answer_error("the shell does not offer " + op + " on this desktop"));
}

// ---- the core's own GET ---------------------------------------------------------------
// Runs on the worker too, so it uses the same live connection; its caller
// waits. Judged by progress (the stall rule), with no overall deadline.
namespace {

struct NativeGet {
  NativeGet(const HttpHeaders& headers, const std::function<bool(const HttpHead&)>& head_fn,
            const std::function<bool(const char*, size_t)>& chunk_fn, std::string address)
      : request_headers(headers), on_head(head_fn), on_chunk(chunk_fn), url(std::move(address)) {}
  const HttpHeaders& request_headers;
  const std::function<bool(const HttpHead&)>& on_head;
  const std::function<bool(const char*, size_t)>& on_chunk;
  std::string url;
  int hop = 0;
  CURL* h = nullptr;
  curl_slist* list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};
  HttpHead head;
  std::string status_text;
  bool redirect = false;
  bool stopped = false;  // a callback ended the transfer
  bool set_cookie = false;
  // Set by the worker when it is over; the caller waits for it.
  std::mutex m;
  std::condition_variable cv;
  bool over = false;
  std::string error;
};

size_t native_header(char* data, size_t size, size_t n, void* p) {
  auto& g = *static_cast<NativeGet*>(p);
  if (!read_head_line(data, size * n, g.head.status, g.status_text, g.head.headers)) return size * n;
  if (g.head.status >= 100 && g.head.status < 200) return size * n;
  g.set_cookie = g.set_cookie || has_set_cookie(g.head.headers);
  g.redirect = is_redirect(g.head.status, g.head.headers);
  if (!g.redirect && !g.on_head(g.head)) {
    g.stopped = true;
    return 0;
  }
  return size * n;
}

size_t native_body(char* data, size_t size, size_t n, void* p) {
  auto& g = *static_cast<NativeGet*>(p);
  if (g.redirect) return size * n;
  if (!g.on_chunk(data, size * n)) {
    g.stopped = true;
    return 0;
  }
  return size * n;
}

void end_native(NativeGet& g, std::string error) {
  if (g.set_cookie) save_jar_later();
  std::lock_guard<std::mutex> lock(g.m);
  g.error = std::move(error);
  g.over = true;
  g.cv.notify_one();
}

void end_native_hop(NativeGet& g, CURLcode rc);

void start_native_hop(NativeGet& g) {
  g.redirect = false;
  g.head = HttpHead{};
  g.status_text.clear();
  base_options(g.h, g.url, g.errbuf);
  curl->curl_easy_setopt(g.h, CURLOPT_HTTPGET, 1L);
  curl->curl_easy_setopt(g.h, CURLOPT_HEADERFUNCTION, native_header);
  curl->curl_easy_setopt(g.h, CURLOPT_HEADERDATA, &g);
  curl->curl_easy_setopt(g.h, CURLOPT_WRITEFUNCTION, native_body);
  curl->curl_easy_setopt(g.h, CURLOPT_WRITEDATA, &g);
  curl->curl_slist_free_all(g.list);
  g.list = nullptr;
  for (const auto& [k, v] : g.request_headers) g.list = curl->curl_slist_append(g.list, (k + ": " + v).c_str());
  curl->curl_easy_setopt(g.h, CURLOPT_HTTPHEADER, g.list);
  add_job(g.h, Job{nullptr, nullptr, [&g](CURLcode rc) { end_native_hop(g, rc); }});
}

void end_native_hop(NativeGet& g, CURLcode rc) {
  if (g.stopped) return end_native(g, "the request was cancelled");
  if (rc != CURLE_OK) {
    Transfer none;
    std::string error = curl_error_text(rc, none);
    std::fprintf(stderr, "[tessivane] download %s: %s (%s)\n", without_query(g.url).c_str(), error.c_str(),
                 g.errbuf[0] ? g.errbuf : curl->curl_easy_strerror(rc));
    return end_native(g, std::move(error));
  }
  if (!g.redirect) return end_native(g, "");
  char* next = nullptr;
  curl->curl_easy_getinfo(g.h, CURLINFO_REDIRECT_URL, &next);
  std::string to = next ? next : "";
  if (to.empty() || !config::url_in_fetch_scope(to, g_config->capability.fetch_scope))
    return end_native(g, "the server redirected the request outside its own address");
  if (++g.hop >= kMaxRedirects) return end_native(g, "the server redirected the request too often");
  g.url = to;
  start_native_hop(g);
}

}  // namespace
}  // namespace tessivane::shell::gtk

namespace tessivane::shell {

std::string http_get(const std::string& address, const HttpHeaders& headers,
                     const std::function<bool(const HttpHead&)>& on_head,
                     const std::function<bool(const char*, size_t)>& on_chunk) {
  using namespace gtk;
  if (!config::url_in_fetch_scope(address, g_config->capability.fetch_scope))
    return "the address is outside the server's own address";
  if (auto error = init_curl_once()) return *error;
  NativeGet g(headers, on_head, on_chunk, address);
  g.h = curl->curl_easy_init();
  if (!g.h) return "the request could not be started";
  on_worker([&g] { start_native_hop(g); });
  std::unique_lock<std::mutex> lock(g.m);
  g.cv.wait(lock, [&] { return g.over; });
  curl->curl_slist_free_all(g.list);
  curl->curl_easy_cleanup(g.h);
  return g.error;
}

}  // namespace tessivane::shell
