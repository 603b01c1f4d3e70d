// The URL scope of the shell's HTTP fetch: which addresses a page may reach.
#pragma once
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tessivane::config {

// The origin of an absolute https address: lower-case host and port (443
// when none is written). Nothing for anything that is not a plain https
// address: other schemes, user information, control characters, blanks,
// backslashes or percent signs in the authority, a missing host.
struct HttpsOrigin {
  std::string host;
  unsigned port = 443;
  bool operator==(const HttpsOrigin&) const = default;
};
std::optional<HttpsOrigin> https_origin(const std::string& url);
// The same reading, with the reason in words when the address is refused.
std::variant<HttpsOrigin, std::string> read_https_origin(const std::string& url);

// Whether the address matches one of the scope's patterns: an origin
// followed by "/*" or "/**", meaning any path on that origin.
bool url_in_fetch_scope(const std::string& url, const std::vector<std::string>& patterns);

}  // namespace tessivane::config
