// What the asset tests, the path fuzzer and the benchmark share: the policy text
// and origin the shell hands the request handler, and the fixture table that
// tests/assets.cmake generates from tests/fixtures/assets_web/.
#pragma once
#include "config/assets.hpp"

#include <string_view>

namespace tessivane::config {
const AssetTable& fixture_assets();
}

namespace tessivane::asset_fixture {
inline constexpr std::string_view kPolicy =
    "default-src 'self'; img-src 'self' data: asset: http://asset.localhost; style-src 'self' 'unsafe-inline'; "
    "script-src 'self'; connect-src 'self' ipc: http://ipc.localhost https://api.tessivane.example";
inline constexpr std::string_view kOrigin = "qvx://localhost";
}  // namespace tessivane::asset_fixture
