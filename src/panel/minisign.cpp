/*
 * Reads Base64-wrapped minisign key and signature files and checks Ed25519 signatures with
 * libsodium. Both checks of a signature file start in read_signature_file, which splits its lines,
 * compares the key id and hands on the raw parts or an error text. read_trusted_comment then
 * checks just the global signature, so it needs no package; verify_minisign checks the signature
 * over the data first and the global one after it.
 */
#include "panel/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

namespace tessivane {
namespace {

// Both prefixes end in a blank that is part of the match; the length of kTrusted also cuts the
// comment out of its line.
constexpr const char* kUntrusted = "untrusted comment: ";
constexpr const char* kTrusted = "trusted comment: ";

// sodium_init gives 0 at first, 1 when already set up and -1 on failure. The static keeps that one
// result, a failure included, for the life of the process.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::optional<std::string> from_base64(std::string_view text) {
  // Line breaks and blanks around the text are tolerated; nothing else is.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  while (!text.empty() && (text.front() == ' ')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // Base64 decodes to fewer bytes than it has characters (100 characters give at most 75), so the
  // text's own size is room enough.
  std::string out(text.size(), '\0');
  size_t len = 0;
  const char* end = nullptr;
  // With `end` given, libsodium stops at a foreign character without failing; comparing `end` with
  // the end of the text is what refuses trailing junk.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // A last line without a line break still counts: "a\nb" and "a\nb\n" both give two lines.
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
    start = nl + 1;
  }
  return out;
}

}  // namespace

std::variant<MinisignKey, std::string> read_minisign_key(std::string_view base64_file) {
  const std::string unreadable = "the updater's public key is unreadable";
  auto file = from_base64(base64_file);
  if (!file) return unreadable;
  auto lines = lines_of(*file);
  if (lines.size() < 2 || lines[0].rfind(kUntrusted, 0) != 0) return unreadable;
  auto raw = from_base64(lines[1]);
  // 42 bytes are the tag "Ed" (2), the key id (8) and the public key (32), hence the offsets 2 and
  // 10 below.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) return unreadable;
  MinisignKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.public_key.data(), raw->data() + 10, 32);
  return key;
}

namespace {

// A signature file's parts, or the error text.
struct SignatureFile {
  bool prehashed = false;
  std::string signature;  // key id (8) and Ed25519 signature (64)
  std::string trusted_comment;
  std::string global;  // the Ed25519 signature over the signature and the trusted comment
  std::string error;
};

// Stops at the first problem with `error` set, so callers must look at `error` before the other
// fields. No signature is verified here.
SignatureFile read_signature_file(std::string_view base64_signature_file, const MinisignKey& key) {
  SignatureFile out;
  const std::string unreadable = "the update's signature is unreadable";
  // The comma sets the error first and then returns the whole struct.
  if (!sodium_ready()) return out.error = "the signature check could not start", out;
  auto file = from_base64(base64_signature_file);
  if (!file) return out.error = unreadable, out;
  auto lines = lines_of(*file);
  if (lines.size() < 4 || lines[0].rfind(kUntrusted, 0) != 0 || lines[2].rfind(kTrusted, 0) != 0)
    return out.error = unreadable, out;
  auto sig = from_base64(lines[1]);
  auto global = from_base64(lines[3]);
  // 74 bytes are the algorithm tag (2), the key id (8) and the signature (64).
  if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES) return out.error = unreadable, out;
  out.prehashed = sig->compare(0, 2, "ED") == 0;
  if (!out.prehashed && sig->compare(0, 2, "Ed") != 0)
    return out.error = "the update's signature uses an unknown algorithm", out;
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0)
    return out.error = "the update is signed with another key", out;
  // Without the tag the key id starts at 0 and the signature at 8, the offset both checks use.
  out.signature = sig->substr(2);
  out.trusted_comment = lines[2].substr(std::strlen(kTrusted));
  out.global = std::move(*global);
  return out;
}

// The trusted comment is bound to the signature by the global signature.
bool comment_is_signed(const SignatureFile& f, const MinisignKey& key) {
  std::string signed_comment = f.signature.substr(8) + f.trusted_comment;
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(f.global.data()),
                                     reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                     signed_comment.size(), key.public_key.data()) == 0;
}

constexpr const char* kCommentForged = "the update's trusted comment does not match its signature";

}  // namespace

TrustedComment read_trusted_comment(std::string_view base64_signature_file, const MinisignKey& key) {
  SignatureFile f = read_signature_file(base64_signature_file, key);
  if (!f.error.empty()) return {{}, f.error};
  if (!comment_is_signed(f, key)) return {{}, kCommentForged};
  return {f.trusted_comment, {}};
}

std::string verify_minisign(std::string_view data, std::string_view base64_signature_file, const MinisignKey& key) {
  SignatureFile f = read_signature_file(base64_signature_file, key);
  if (!f.error.empty()) return f.error;
  const auto* signature = reinterpret_cast<const unsigned char*>(f.signature.data() + 8);
  int bad;
  if (f.prehashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    // The digest must be the full 64 bytes: BLAKE2b mixes the output length into the hash, so a
    // shorter one would not match.
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    bad = crypto_sign_verify_detached(signature, digest, sizeof digest, key.public_key.data());
  } else {
    bad = crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                      key.public_key.data());
  }
  if (bad) return "the update's signature does not match the package";
  if (!comment_is_signed(f, key)) return kCommentForged;
  return {};
}

}  // namespace tessivane
