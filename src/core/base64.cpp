/*
 * Encodes bytes as padded Base64 through libsodium and decodes such text by hand in two passes.
 * The first pass checks every character and the place of the padding; the second joins four
 * characters into 24 bits and cuts them into bytes. The second pass does not check the table
 * values again, so it depends on the first having refused anything outside the alphabet.
 */
#include "core/base64.hpp"

#include <sodium.h>

namespace tessivane {

void base64_append(std::string& out, const std::uint8_t* data, size_t len) {
  const size_t at = out.size();
  // The encoded length counts a terminating NUL, which the string does not keep.
  const size_t encoded = sodium_base64_ENCODED_LEN(len, sodium_base64_VARIANT_ORIGINAL);
  out.resize(at + encoded);
  sodium_bin2base64(out.data() + at, encoded, data, len, sodium_base64_VARIANT_ORIGINAL);
  // Three bytes give encoded = 5, so the string grows by 4 in the end; for no bytes encoded is 1
  // and nothing is added.
  out.resize(at + encoded - 1);
}

std::string base64_encode(const std::uint8_t* data, size_t len) {
  std::string out;
  base64_append(out, data, len);
  return out;
}

namespace {
// 0..63 for the alphabet, 64 for "=", 255 for anything else.
constexpr std::uint8_t sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<std::uint8_t>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<std::uint8_t>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0' + 52);
  if (c == '+') return 62;
  if (c == '/') return 63;
  if (c == '=') return 64;
  return 255;
}
}  // namespace

std::variant<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
  const size_t n = text.size();
  // Padding may only stand in the last two places of the last quantum.
  size_t pad = 0;
  if (n >= 1 && text[n - 1] == '=') ++pad;
  // In "AB=C" this counts one although the last character is data; the scan below still reaches
  // index 2 and refuses the "=".
  if (n >= 2 && text[n - 2] == '=') ++pad;
  for (size_t i = 0; i + pad < n; ++i) {
    const std::uint8_t v = sextet(static_cast<unsigned char>(text[i]));
    if (v == 255)
      return "invalid character (byte " + std::to_string(static_cast<unsigned char>(text[i])) + ") at offset " +
             std::to_string(i);
    if (v == 64) return "padding inside the data at offset " + std::to_string(i);
  }
  // From here on i + 1 to i + 3 are within the text for every quantum.
  if (n % 4 != 0) return std::string("the length is not a multiple of 4 (padding missing or data cut short)");
  std::vector<std::uint8_t> out;
  out.reserve(n / 4 * 3);
  for (size_t i = 0; i < n; i += 4) {
    const std::uint32_t a = sextet(static_cast<unsigned char>(text[i]));
    const std::uint32_t b = sextet(static_cast<unsigned char>(text[i + 1]));
    const bool last = i + 4 == n;
    // A padded place counts as zero bits; the table's 64 for "=" would spill into the neighbouring
    // sextet.
    const std::uint32_t c = last && pad == 2 ? 0 : sextet(static_cast<unsigned char>(text[i + 2]));
    const std::uint32_t d = last && pad >= 1 ? 0 : sextet(static_cast<unsigned char>(text[i + 3]));
    const std::uint32_t q = (a << 18) | (b << 12) | (c << 6) | d;
    out.push_back(static_cast<std::uint8_t>(q >> 16));
    if (last && pad == 2) {
      // One byte uses only the top four... bits of b beyond its first two are left over: "QQ=="
      // has b = 16 and gives byte 65, while "QR==" has b = 17 and is refused.
      if (b & 0x0F) return "non-zero unused bits at offset " + std::to_string(i + 1);
      break;
    }
    out.push_back(static_cast<std::uint8_t>(q >> 8));
    if (last && pad == 1) {
      // Two bytes leave the low two bits of c over: "QUI=" has c = 8 and passes, "QUJ=" has c = 9
      // and is refused.
      if (c & 0x03) return "non-zero unused bits at offset " + std::to_string(i + 2);
      break;
    }
    out.push_back(static_cast<std::uint8_t>(q));
  }
  return out;
}

}  // namespace tessivane
