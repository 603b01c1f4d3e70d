// The embedded asset store and the answer to a request of the local page origin.
// The table itself is generated at build time (tools/asset_gen.cpp); this file only
// reads it, so a request can never reach the disk.
#include "config/assets.hpp"
#include "config/asset_table_layout.hpp"

#include <brotli/decode.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace tessivane::config {

namespace {

// Gives 0 to 15 for a hex digit of either case and -1 for any other character. percent_decode
// relies on the negative value to tell a real escape from a stray "%".
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" with two hex digits becomes that byte; a stray "%" stays as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The bound asks for two characters after the "%", so "%4" at the end of the input is copied
    // as it stands. "%41" gives 4 * 16 + 1 = 65, the letter "A". Decoded bytes are not scanned
    // again: "%2541" becomes "%41" and stays so.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Invalid UTF-8 sequences become U+FFFD, one per maximal ill-formed subpart, so
// that a key is always valid text and two different byte strings of garbage
// cannot be mistaken for a real key.
std::string utf8_lossy(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) { out += s[i++]; continue; }
    std::size_t need;
    // The allowed range of the second byte narrows for four lead bytes: E0 and F0 would otherwise
    // admit overlong forms, ED surrogates, and F4 values above U+10FFFF. Later bytes use the plain
    // 80 to BF range.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c >= 0xE0 && c <= 0xEF) { need = 2; if (c == 0xE0) lo = 0xA0; if (c == 0xED) hi = 0x9F; }
    else if (c >= 0xF0 && c <= 0xF4) { need = 3; if (c == 0xF0) lo = 0x90; if (c == 0xF4) hi = 0x8F; }
    else { out += kReplacement; ++i; continue; }
    // j counts the bytes accepted so far, lead included, and stops at the first one that does not
    // fit or at the end of input. For E2 82 41 it stops at 2, short of need + 1 = 3, so one
    // replacement is written, i moves by 2 and the 41 is read afresh as "A".
    std::size_t j = 1;
    for (; j <= need && i + j < s.size(); ++j) {
      auto d = static_cast<unsigned char>(s[i + j]);
      if (d < (j == 1 ? lo : 0x80) || d > (j == 1 ? hi : 0xBF)) break;
    }
    if (j == need + 1) out.append(s.substr(i, need + 1));
    else out += kReplacement;
    i += j;
  }
  return out;
}

std::optional<std::string> unpack(const AssetEntry& e) {
  // At least one byte is allocated so that an empty file still gives the decoder a real buffer.
  // The decoder takes size as the room available and returns the bytes written. A count other than
  // raw_size is treated as a failure, and the final resize brings the empty case back to zero
  // length.
  std::string out(std::max<std::size_t>(e.raw_size, 1), '\0');
  std::size_t size = out.size();
  if (BrotliDecoderDecompress(e.size, e.data, &size, reinterpret_cast<uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      size != e.raw_size)
    return std::nullopt;
  out.resize(size);
  return out;
}

// Without a dot the whole path is returned, which matches no listed type. The match is
// case-sensitive, so "JS" is not "js".
std::string_view extension_of(std::string_view path) {
  std::size_t dot = path.rfind('.');
  return dot == std::string_view::npos ? path : path.substr(dot + 1);
}

// The asked path names a file (and so must not be answered with a page) when its
// last segment has a dot after its first character: "x.js", "a/b.png", "..".
bool names_a_file(std::string_view candidate) {
  // Searching from index 1 lets a leading dot pass: ".hidden" does not count as a file, while ".."
  // does because of its second dot. An empty last segment gives false, since the search then
  // starts past its end.
  std::size_t slash = candidate.rfind('/');
  std::string_view last = slash == std::string_view::npos ? candidate : candidate.substr(slash + 1);
  return last.find('.', 1) != std::string_view::npos;
}

std::string_view type_by_extension(std::string_view ext) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes{{
      {"css", "text/css"}, {"less", "text/css"}, {"sass", "text/css"}, {"styl", "text/css"},
      {"csv", "text/csv"}, {"html", "text/html"}, {"ico", "image/vnd.microsoft.icon"},
      {"js", "text/javascript"}, {"mjs", "text/javascript"}, {"json", "application/json"},
      {"jsonld", "application/ld+json"}, {"mp4", "video/mp4"}, {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"}, {"txt", "text/plain"}, {"bin", "application/octet-stream"},
  }};
  for (const auto& [e, t] : kTypes)
    if (e == ext) return t;
  // An unlisted extension counts as HTML, and answer_asset_request then also stamps nonces and
  // sends a policy with it.
  return "text/html";
}

// Binary signatures only: text formats are left to the extension.
std::optional<std::string_view> sniff(std::string_view b) {
  auto starts = [&](std::string_view sig) { return b.substr(0, sig.size()) == sig; };
  if (starts(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
  if (starts("wOF2") || starts("wOFF")) return "application/font-woff";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  // The length test must come first: substr(8, 4) throws when the body has fewer than 8 bytes. The
  // prefix tests need no such guard, as substr(0, n) just shortens.
  if (b.size() >= 12 && starts("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
  return std::nullopt;
}

// The bytes win over the name: PNG data stored under a ".jpg" key is sent as image/png. SVG is
// settled by its extension before the bytes are looked at.
std::string content_type_for(std::string_view key, std::string_view body) {
  std::string_view ext = extension_of(key);
  if (ext == "svg") return std::string(type_by_extension(ext));
  if (auto t = sniff(body)) return std::string(*t);
  return std::string(type_by_extension(ext));
}

std::uint64_t fresh_nonce() {
  // sodium_init returns 0 the first time and 1 when already initialised, so both count as ready.
  // The local static runs it once, even when several threads ask at the same time.
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  std::uint64_t n = 0;
  randombytes_buf(&n, sizeof n);
  return n;
}

// Each occurrence of the placeholder gets its own fresh number.
std::vector<std::string> stamp_nonces(std::string& body, std::string_view placeholder) {
  std::vector<std::string> nonces;
  std::size_t at = 0;
  // The body is changed in place and the numbers are returned in document order, for html_policy
  // to list. The placeholder must not be empty, or the search would match at every step and never
  // end.
  while ((at = body.find(placeholder, at)) != std::string::npos) {
    nonces.push_back(std::to_string(fresh_nonce()));
    body.replace(at, placeholder.size(), nonces.back());
    at += nonces.back().size();
  }
  return nonces;
}

// One policy directive, such as "img-src" with its sources in written order. split_policy keeps
// the name's original case and produces none without a name.
struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

std::vector<Directive> split_policy(std::string_view policy) {
  std::vector<Directive> out;
  std::size_t start = 0;
  // The test is <= so that start may equal the length, as after a final ";". That last part is
  // empty and is dropped for want of a name. When no ";" is left, start becomes length + 1 and the
  // loop ends.
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view part = policy.substr(start, end - start);
    Directive d;
    std::size_t i = 0;
    while (i < part.size()) {
      while (i < part.size() && std::isspace(static_cast<unsigned char>(part[i]))) ++i;
      std::size_t j = i;
      while (j < part.size() && !std::isspace(static_cast<unsigned char>(part[j]))) ++j;
      if (j > i) {
        if (d.name.empty()) d.name = std::string(part.substr(i, j - i));
        else d.sources.emplace_back(part.substr(i, j - i));
      }
      i = j;
    }
    if (!d.name.empty()) out.push_back(std::move(d));
    start = end + 1;
  }
  return out;
}

// Finds the first directive of that name, ignoring case in the policy only, so the name passed in
// must be lower case. A missing one is appended with no sources; nothing is copied from
// default-src. The reference points into the vector and is invalid once another directive is
// appended.
Directive& directive(std::vector<Directive>& policy, std::string_view name) {
  for (auto& d : policy) {
    if (d.name.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(d.name[i])) == name[i];
    if (same) return d;
  }
  policy.push_back({std::string(name), {}});
  return policy.back();
}

void gain_self(Directive& d) {
  for (const auto& s : d.sources)
    if (s == "'self'") return;
  d.sources.insert(d.sources.begin(), "'self'");
}

std::string join_policy(const std::vector<Directive>& policy) {
  std::string out;
  for (const auto& d : policy) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) { out += ' '; out += s; }
  }
  return out;
}

// Builds the policy for one response, so the nonces must be those just stamped into its body.
// Script hashes are added as they stand, whereas nonces get their quotes here; the table must
// therefore hold hashes already in quoted form. A directive with nothing to add is left as
// configured.
std::string html_policy(const AssetTable& table, std::string_view key, std::string_view csp,
                        const std::vector<std::string>& script_nonces, const std::vector<std::string>& style_nonces) {
  std::vector<Directive> policy = split_policy(csp);
  std::vector<std::string> hashes = script_hashes(table, key);
  if (!script_nonces.empty() || !hashes.empty()) {
    Directive& d = directive(policy, "script-src");
    gain_self(d);
    for (const auto& n : script_nonces) d.sources.push_back("'nonce-" + n + "'");
    for (auto& h : hashes) d.sources.push_back(std::move(h));
  }
  if (!style_nonces.empty()) {
    Directive& d = directive(policy, "style-src");
    gain_self(d);
    for (const auto& n : style_nonces) d.sources.push_back("'nonce-" + n + "'");
  }
  return join_policy(policy);
}

}  // namespace

std::optional<std::string> asset_get(const AssetTable& table, std::string_view key) {
  const AssetEntry* e = asset_find(table, key);
  if (!e) return std::nullopt;
  return unpack(*e);
}

std::vector<std::string> asset_keys(const AssetTable& table) {
  std::vector<std::string> keys;
  keys.reserve(table.entry_count);
  for (std::size_t i = 0; i < table.entry_count; ++i) keys.emplace_back(table.entries[i].key);
  return keys;
}

std::vector<std::pair<std::string_view, std::string_view>> asset_iter(const AssetTable& table) {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  out.reserve(table.entry_count);
  for (std::size_t i = 0; i < table.entry_count; ++i) {
    const AssetEntry& e = table.entries[i];
    out.emplace_back(e.key, std::string_view(reinterpret_cast<const char*>(e.data), e.size));
  }
  return out;
}

// Hashes of the script files go to every page; a key that is absent or not a page adds none of its
// own.
std::vector<std::string> script_hashes(const AssetTable& table, std::string_view page_key) {
  std::vector<std::string> out(table.script_hashes, table.script_hashes + table.script_hash_count);
  if (const AssetEntry* e = asset_find(table, page_key); e && e->page)
    out.insert(out.end(), e->inline_hashes, e->inline_hashes + e->inline_count);
  return out;
}

std::string asset_request_key(std::string_view path) {
  // The cut comes before decoding, so an escaped "?" stays part of the name: "/a%3Fb?x" becomes
  // "/a%3Fb" and then "a?b".
  path = path.substr(0, path.find_first_of("?#"));
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string decoded = utf8_lossy(percent_decode(path));
  if (decoded.empty()) return "index.html";
  if (decoded.front() == '/') decoded.erase(0, 1);
  return decoded;
}

AssetAnswer answer_asset_request(const AssetTable& table, std::string_view path, std::string_view csp,
                                 std::string_view origin) {
  AssetAnswer a;
  // Set before the first return, so the 404 and 500 answers carry it too.
  a.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
  const std::string candidate = asset_request_key(path);
  const std::string base = "/" + candidate;
  std::string key;
  std::optional<std::string> body;
  // The exact key is tried first: "/box?x=1" looks up "/box", "/box.html" and "/box/index.html" in
  // turn. An entry that fails to decompress counts as absent and the search goes on.
  for (std::string k : {base, base + ".html", base + "/index.html"}) {
    if ((body = asset_get(table, k))) { key = std::move(k); break; }
  }
  if (!body) {
    // A missing script, style sheet or image must fail as such: answering it with
    // the settings page and 200 would report the failure as a success. The index
    // page itself goes on to the fallback, whose absence is a broken build (500).
    if (names_a_file(candidate) && candidate != "index.html") {
      a.status = 404;
      a.content_type = "text/plain";
      a.body = "not found: " + base;
      return a;
    }
    // The key changes along with the body, because the content type and the inline-script hashes
    // below are looked up by it. The status stays 200.
    key = "/index.html";
    body = asset_get(table, key);
  }
  if (!body) {
    a.status = 500;
    a.content_type = "text/plain";
    a.body = "the page set has no readable /index.html";
    return a;
  }
  // Typed by the key that answered: for an exact hit that is the asked path's
  // extension, and every fallback is an HTML page.
  a.content_type = content_type_for(key, *body);
  if (a.content_type == "text/html") {
    // Both stampings must precede html_policy, which names the numbers they return; a number
    // missing from the policy would leave its element blocked.
    std::vector<std::string> script_nonces = stamp_nonces(*body, kScriptNoncePlaceholder);
    std::vector<std::string> style_nonces = stamp_nonces(*body, kStyleNoncePlaceholder);
    a.headers.emplace_back("Content-Security-Policy", html_policy(table, key, csp, script_nonces, style_nonces));
  }
  a.body = std::move(*body);
  return a;
}

}  // namespace tessivane::config
