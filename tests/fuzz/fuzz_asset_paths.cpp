// libFuzzer over the request path of the local page origin: whatever the path,
// the answer comes from the table (or is a 404 for a missing file), carries the
// origin header, and only HTML answers carry a security policy.
#include "config/assets.hpp"
#include "asset_fixture.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {
using tessivane::asset_fixture::kOrigin;
using tessivane::asset_fixture::kPolicy;

void require(bool ok) { if (!ok) std::abort(); }

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += n;
  }
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessivane::config;
  std::string_view path(reinterpret_cast<const char*>(data), size);
  require(valid_utf8(asset_request_key(path)));
  AssetAnswer a = answer_asset_request(fixture_assets(), path, kPolicy, kOrigin);
  require(a.status == 200 || a.status == 404);
  require(!a.headers.empty() && a.headers[0].first == "Access-Control-Allow-Origin" && a.headers[0].second == kOrigin);
  bool has_policy = false;
  for (const auto& [name, value] : a.headers) has_policy |= name == "Content-Security-Policy";
  require(has_policy == (a.status == 200 && a.content_type == "text/html"));
  if (a.status == 200) require(!a.body.empty());
  return 0;
}
