/*
 * Reduces an https address to a lower-case host and a port, and decides whether a URL may be
 * fetched by comparing such origins instead of raw text. The requested URL and the base of each
 * pattern go through the same reader, so letter case or a written ":443" makes no difference to a
 * match. A refusal travels as text in the second alternative; https_origin drops that text, and
 * the scope check takes a refused URL as out of scope.
 */
#include "config/fetch_scope.hpp"

#include <cctype>

namespace tessivane::config {

std::variant<HttpsOrigin, std::string> read_https_origin(const std::string& url) {
  using Out = std::variant<HttpsOrigin, std::string>;
  static const std::string scheme = "https://";
  if (url.size() < scheme.size()) return Out(std::in_place_index<1>, "not an https address");
  for (size_t i = 0; i < scheme.size(); ++i)
    if (static_cast<char>(std::tolower(static_cast<unsigned char>(url[i]))) != scheme[i])
      return Out(std::in_place_index<1>, "not an https address");
  // Anything a URL parser might read differently from us is refused outright.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7F || c == '\\')
      return Out(std::in_place_index<1>, "a blank, control character or backslash in the address");
  size_t end = url.find_first_of("/?#", scheme.size());
  std::string authority = url.substr(scheme.size(), end == std::string::npos ? std::string::npos : end - scheme.size());
  if (authority.empty()) return Out(std::in_place_index<1>, "empty host");
  if (authority.find_first_of("@%[]") != std::string::npos)
    return Out(std::in_place_index<1>, "user information, an escape or brackets in the host part");
  HttpsOrigin o;
  size_t colon = authority.rfind(':');
  // Without a colon this is substr(0, npos), the whole text. With several colons the last one
  // splits, and a colon left in the host fails the character check below.
  std::string host = authority.substr(0, colon);
  if (colon != std::string::npos) {
    std::string port = authority.substr(colon + 1);
    // Five digits keep v at 99999 or less, so it cannot overflow before the range check. Leading
    // zeros pass: "00443" gives 443.
    if (port.empty() || port.size() > 5) return Out(std::in_place_index<1>, "invalid port number");
    unsigned v = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return Out(std::in_place_index<1>, "invalid port number");
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v == 0 || v > 65535) return Out(std::in_place_index<1>, "invalid port number");
    o.port = v;
  }
  if (host.empty()) return Out(std::in_place_index<1>, "empty host");
  for (char& c : host) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return Out(std::in_place_index<1>, "invalid host name");
  }
  // "host." names the same host to a resolver; one spelling is enough.
  if (host.back() == '.') return Out(std::in_place_index<1>, "invalid host name: it ends in a dot");
  o.host = host;
  return o;
}

std::optional<HttpsOrigin> https_origin(const std::string& url) {
  auto o = read_https_origin(url);
  if (auto* ok = std::get_if<HttpsOrigin>(&o)) return *ok;
  return std::nullopt;
}

bool url_in_fetch_scope(const std::string& url, const std::vector<std::string>& patterns) {
  auto target = https_origin(url);
  if (!target) return false;
  for (const auto& p : patterns) {
    std::string base;
    if (p.size() > 3 && p.compare(p.size() - 3, 3, "/**") == 0) base = p.substr(0, p.size() - 3);
    else if (p.size() > 2 && p.compare(p.size() - 2, 2, "/*") == 0) base = p.substr(0, p.size() - 2);
    else continue;
    // The pattern is a bare origin: any path, query or fragment on it.
    if (base.find('/', std::string("https://").size()) != std::string::npos) continue;
    auto allowed = https_origin(base);
    if (allowed && *allowed == *target) return true;
  }
  return false;
}

}  // namespace tessivane::config
