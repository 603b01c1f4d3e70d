// Standard Base64 (RFC 4648 alphabet with "+" and "/", padded with "=").
#pragma once
#include <cstdint>
#include <string>

namespace tessivane {

std::string base64_encode(const std::uint8_t* data, size_t len);
// Appends the encoding to `out`, which saves a copy when it follows a prefix.
void base64_append(std::string& out, const std::uint8_t* data, size_t len);

}  // namespace tessivane
