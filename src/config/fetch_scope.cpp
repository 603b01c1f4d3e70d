#include "config/fetch_scope.hpp"

#include <cctype>

namespace tessivane::config {

std::optional<HttpsOrigin> https_origin(const std::string& url) {
  static const std::string scheme = "https://";
  if (url.size() < scheme.size()) return std::nullopt;
  for (size_t i = 0; i < scheme.size(); ++i)
    if (static_cast<char>(std::tolower(static_cast<unsigned char>(url[i]))) != scheme[i]) return std::nullopt;
  // Anything a URL parser might read differently from us is refused outright.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7F || c == '\\') return std::nullopt;
  size_t end = url.find_first_of("/?#", scheme.size());
  std::string authority = url.substr(scheme.size(), end == std::string::npos ? std::string::npos : end - scheme.size());
  if (authority.empty() || authority.find_first_of("@%[]") != std::string::npos) return std::nullopt;
  HttpsOrigin o;
  size_t colon = authority.rfind(':');
  std::string host = authority.substr(0, colon);
  if (colon != std::string::npos) {
    std::string port = authority.substr(colon + 1);
    if (port.empty() || port.size() > 5) return std::nullopt;
    unsigned v = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v == 0 || v > 65535) return std::nullopt;
    o.port = v;
  }
  if (host.empty()) return std::nullopt;
  for (char& c : host) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return std::nullopt;
  }
  // "host." names the same host to a resolver; one spelling is enough.
  if (host.back() == '.') return std::nullopt;
  o.host = host;
  return o;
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
