#include "core/base64.hpp"

#include <sodium.h>

namespace tessivane {

void base64_append(std::string& out, const std::uint8_t* data, size_t len) {
  const size_t at = out.size();
  // The encoded length counts a terminating NUL, which the string does not keep.
  const size_t encoded = sodium_base64_ENCODED_LEN(len, sodium_base64_VARIANT_ORIGINAL);
  out.resize(at + encoded);
  sodium_bin2base64(out.data() + at, encoded, data, len, sodium_base64_VARIANT_ORIGINAL);
  out.resize(at + encoded - 1);
}

std::string base64_encode(const std::uint8_t* data, size_t len) {
  std::string out;
  base64_append(out, data, len);
  return out;
}

}  // namespace tessivane
