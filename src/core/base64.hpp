// Standard Base64 (RFC 4648 alphabet with "+" and "/", padded with "=").
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessivane {

std::string base64_encode(const std::uint8_t* data, size_t len);
// Appends the encoding to `out`, which saves a copy when it follows a prefix.
void base64_append(std::string& out, const std::uint8_t* data, size_t len);

// Strict decoding of the standard padded form: every character from the
// alphabet, the length a multiple of four, "=" only as the closing padding
// and the unused bits of the last character zero, so one byte string has
// exactly one accepted text. The error says what was wrong and where.
std::variant<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

}  // namespace tessivane
