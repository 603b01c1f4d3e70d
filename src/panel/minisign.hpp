// Minisign signatures, as the updater checks them: the public key is the
// Base64 text of a minisign public-key file, a signature the Base64 text of a
// minisign signature file. Both the signature over the package and the global
// signature over the trusted comment are checked, and the key ids must match.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace tessivane {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

// The key of a public-key file given as Base64 text; else the error text.
std::variant<MinisignKey, std::string> read_minisign_key(std::string_view base64_file);

// Checks `data` against a signature file given as Base64 text. Prehashed
// ("ED", BLAKE2b-512 of the data) and whole-data ("Ed") signatures are both
// read. The error text, empty when the signature is good.
// The trusted comment of a signature file given as Base64 text, once the
// key id and the global signature over it are checked; the package itself is
// not needed for this. `error` is empty when `text` can be trusted.
struct TrustedComment {
  std::string text, error;
};
TrustedComment read_trusted_comment(std::string_view base64_signature_file, const MinisignKey& key);

std::string verify_minisign(std::string_view data, std::string_view base64_signature_file, const MinisignKey& key);

}  // namespace tessivane
