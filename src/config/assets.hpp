// The embedded page set and the answer to a request of the local page origin.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessivane::config {

// Opaque descriptor of the build-time table (entries, index, script hashes).
struct AssetTable;

// The table compiled into this executable.
const AssetTable& embedded_assets();

// Decompressed bytes of one entry; nothing when the key is absent or the entry
// fails to decompress.
std::optional<std::string> asset_get(const AssetTable& table, std::string_view key);

// Every key of the table, in table order.
std::vector<std::string> asset_keys(const AssetTable& table);

// Every (key, compressed bytes) pair, in table order; views into the table.
std::vector<std::pair<std::string_view, std::string_view>> asset_iter(const AssetTable& table);

// The script hashes followed by the page's own inline-script hashes.
std::vector<std::string> script_hashes(const AssetTable& table, std::string_view page_key);

// The candidate a request path names: cut at "?" or "#", one trailing "/" dropped,
// percent-decoded (invalid UTF-8 replaced), leading "/" dropped; "index.html" when empty.
std::string asset_request_key(std::string_view path);

struct AssetAnswer {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Type excluded
  std::string body;
};

// Answers one request. `path` is everything after the origin ("/box.html?x"),
// `csp` the configured content security policy, `origin` the local page origin.
AssetAnswer answer_asset_request(const AssetTable& table, std::string_view path,
                                 std::string_view csp, std::string_view origin);

}  // namespace tessivane::config
