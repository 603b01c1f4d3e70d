// The updater: minisign signatures, the manifest, versions, the download's
// progress events and the install that replaces the program's file.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>

#include "panel/minisign.hpp"
#include "panel/update.hpp"
#include "shell/fake/fake_shell.hpp"
#include "support.hpp"

using namespace tessivane;
using shell::Json;
using testing_support::answer_of;
using testing_support::call_command;

namespace {

// Standard alphabet with padding and no line breaks, so a whole key or signature file becomes one
// line of text.
std::string b64(const std::string& bin) {
  std::string out(sodium_base64_ENCODED_LEN(bin.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bin.data()), bin.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// Each object makes a new random key pair, but its eight-byte id is just id_byte repeated. Two
// objects with the same letter therefore share an id and not a key, which lets tests tell a wrong
// id from a signature that does not match.
struct TestKey {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  std::string id;
  explicit TestKey(char id_byte) : id(8, id_byte) {
    // libsodium has to be initialised before keys are made. A repeated call returns 1, so only a
    // negative result is a failure.
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk, sk);
  }
  // Follows minisign's key file, a comment line and then Base64 of "Ed", the id and the 32-byte
  // key, and wraps that whole file in Base64 once more, as the configuration holds it.
  std::string public_file() const {
    std::string raw = "Ed" + id + std::string(reinterpret_cast<const char*>(pk), sizeof pk);
    return b64("untrusted comment: minisign public key: " + std::string(16, 'A') + "\n" + b64(raw) + "\n");
  }
  // Builds a minisign signature file with two signatures, one over the data and one over that
  // signature joined with the trusted comment. The parameters let a test choose the older
  // whole-data form, or show one trusted comment while another one was signed.
  std::string sign(const std::string& data, bool prehashed = true, std::string trusted = "timestamp:1 file:pkg",
                   std::string signed_trusted = "") const {
    std::string msg = data;
    // The prehashed form signs the 64-byte BLAKE2b hash of the data in place of the data. The
    // letters "ED" instead of "Ed" in the file tell the verifier which form to check.
    if (prehashed) {
      unsigned char h[64];
      crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
      msg.assign(reinterpret_cast<char*>(h), sizeof h);
    }
    unsigned char sig[64], global[64];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), sk);
    std::string sigs(reinterpret_cast<char*>(sig), 64);
    // The second signature binds the comment to this one signature, so a comment cannot be moved
    // between files. A non-empty signed_trusted is signed while trusted is what the file shows,
    // which makes the two disagree.
    std::string g = sigs + (signed_trusted.empty() ? trusted : signed_trusted);
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(g.data()), g.size(), sk);
    // The signature line holds 2 + 8 + 64 = 74 bytes before Base64: algorithm, key id, signature.
    std::string file = "untrusted comment: signature from minisign secret key\n" + b64((prehashed ? "ED" : "Ed") + id + sigs) +
                       "\ntrusted comment: " + trusted + "\n" + b64(std::string(reinterpret_cast<char*>(global), 64)) +
                       "\n";
    return b64(file);
  }
};

// std::get throws if the key was reported unreadable, so a broken helper shows up as a failing
// test and not as an odd verification result.
MinisignKey key_of(const TestKey& k) { return std::get<MinisignKey>(read_minisign_key(k.public_file())); }

std::string temp_dir() {
  // mkdtemp writes the chosen name into its argument, so this has to be a writable array and not a
  // pointer to a literal. The returned pointer is copied into the string before the array goes
  // away.
  char tmpl[] = "/tmp/qvx-update-XXXXXX";
  return mkdtemp(tmpl);
}
// A file that cannot be opened reads as an empty string, so a comparison with expected contents
// then fails.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
void write_file(const std::string& path, const std::string& data, mode_t mode) {
  // The temporary stream closes at the end of this statement, so the data is written out before
  // the mode is set. The separate chmod gives the exact mode, whatever the umask took away when
  // the file was created.
  std::ofstream(path, std::ios::binary) << data;
  ::chmod(path.c_str(), mode);
}
// Counts what an install could leave behind: ordinary names, and hidden ones only if they begin
// with ".tessivane-update". A folder that cannot be opened counts as 0, so the tests expect
// exactly 1 and not "at most 1".
size_t entries_in(const std::string& dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (auto* e = readdir(d))
      if (e->d_name[0] != '.' || std::string(e->d_name).rfind(".tessivane-update", 0) == 0) ++n;
    closedir(d);
  }
  return n;
}

// The literal is split because E is a hexadecimal digit and would otherwise be read as part of the
// \x escape. With the filler this is 1004 bytes that begin like an ELF program.
const std::string kElf = std::string("\x7f" "ELF", 4) + std::string(1000, 'n');

}  // namespace

// ---- signatures ------------------------------------------------------------------

TEST(Minisign, KeyFileIsTheConfiguredLength) {
  TestKey k('a');
  // The raw key is 2 + 8 + 32 = 42 bytes, 56 characters in Base64. With a comment of 40 + 16
  // characters and two line ends the file has 114 bytes, which encode to 152.
  EXPECT_EQ(k.public_file().size(), 152u);
  const std::string unreadable = "the updater's public key is unreadable";
  // Each text breaks at a later point: nothing at all, not Base64, no key line, a key line far too
  // short, and 42 bytes of the right length that do not begin with "Ed". They share one message.
  const std::string bad[] = {"", "not base64!", b64("untrusted comment: x\n"), b64("no comment\n" + b64("Ed12345678")),
                             b64("untrusted comment: x\n" + b64(std::string(42, 'x')) + "\n")};
  for (const auto& t : bad) {
    auto r = read_minisign_key(t);
    ASSERT_TRUE(std::holds_alternative<std::string>(r)) << t;
    EXPECT_EQ(std::get<std::string>(r), unreadable);
  }
}

TEST(Minisign, VerifiesOnlyTheSignedBytesWithTheRightKey) {
  // other differs in id and key; same_id has k's id with a different key, so only the signature
  // itself can give it away.
  TestKey k('a'), other('b'), same_id('a');
  const std::string data = "package bytes";
  const std::string good = k.sign(data);
  std::string file;
  {
    // Takes the outer Base64 off again, so that the cases below can damage the file inside and
    // wrap it anew. Decoded data is shorter than its Base64, so a buffer of the encoded size is
    // enough, and len cuts it down.
    std::string text(good.size(), '\0');
    size_t len = 0;
    sodium_base642bin(reinterpret_cast<unsigned char*>(text.data()), text.size(), good.data(), good.size(), nullptr,
                      &len, nullptr, sodium_base64_VARIANT_ORIGINAL);
    file = text.substr(0, len);
  }
  struct Case {
    const char* name;
    std::string data, sig;
    MinisignKey key;
    // Empty when the signature is to be accepted, as verify_minisign answers success with an empty
    // string.
    std::string error;
  };
  // The key id is compared before the signature, so a foreign id gets its own message while a
  // foreign key under the same id is a mismatch. In "trusted comment changed" the package
  // signature is right and only the second signature fails. "Xx" overwrites the first two Base64
  // characters of the signature line, which changes the algorithm letters but not the length.
  // Cutting 7 characters leaves a number that is not a multiple of four.
  const Case cases[] = {
      {"good, prehashed", data, good, key_of(k), ""},
      {"good, whole data", data, k.sign(data, false), key_of(k), ""},
      {"good, empty package", "", k.sign(""), key_of(k), ""},
      {"tampered package", data + "!", good, key_of(k), "the update's signature does not match the package"},
      {"whole-data signature of other bytes", "x", k.sign("y", false), key_of(k),
       "the update's signature does not match the package"},
      {"another key", data, other.sign(data), key_of(k), "the update is signed with another key"},
      {"same key id, other key", data, same_id.sign(data), key_of(k),
       "the update's signature does not match the package"},
      {"trusted comment changed", data, k.sign(data, true, "timestamp:2", "timestamp:1"), key_of(k),
       "the update's trusted comment does not match its signature"},
      {"truncated signature file", data, b64(file.substr(0, file.size() / 2)), key_of(k),
       "the update's signature is unreadable"},
      {"truncated Base64", data, good.substr(0, good.size() - 7), key_of(k), "the update's signature is unreadable"},
      {"not Base64", data, "%%%", key_of(k), "the update's signature is unreadable"},
      {"empty", data, "", key_of(k), "the update's signature is unreadable"},
      {"unknown algorithm", data, b64(std::string(file).replace(file.find('\n') + 1, 2, "Xx")), key_of(k),
       "the update's signature uses an unknown algorithm"},
  };
  for (const auto& c : cases) EXPECT_EQ(verify_minisign(c.data, c.sig, c.key), c.error) << c.name;
}

// ---- manifest and versions -----------------------------------------------------

TEST(UpdateManifest, ReadsTheEntryForThisDesktop) {
  // Taken from the running build, so the table holds on any architecture the tests are built for.
  const std::string t = update_target();
  EXPECT_EQ(t.rfind("linux-", 0), 0u);
  // Puts one platform entry into an otherwise good manifest, so a case built with it can only fail
  // because of the entry.
  auto entry = [&](Json e) { return Json{{"version", "5.2.0"}, {"notes", "n"}, {"platforms", {{t, e}}}}.dump(); };
  struct Case {
    std::string body;
    std::string error;  // empty: an offer
  };
  // The version is looked at before the platforms: a manifest with neither is reported for its
  // version. An array gets the same message as broken text, so the top level has to be an object.
  // An entry that is a string counts as no entry, and an empty signature counts as a missing one.
  const Case cases[] = {
      {entry({{"url", "https://u/p"}, {"signature", "s"}}), ""},
      {"{not json", "the update manifest is not valid JSON"},
      {"[]", "the update manifest is not valid JSON"},
      {R"({"platforms":{}})", "the update manifest has no version"},
      {R"({"version":3})", "the update manifest is unreadable"},
      {R"({"version":"5.2"})", "the update manifest is unreadable"},
      {R"({"version":"1.0.0"})", "the update manifest has no entry for " + t},
      {R"({"version":"1.0.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
       "the update manifest has no entry for " + t},
      {entry("x"), "the update manifest has no entry for " + t},
      {entry({{"signature", "s"}}), "the update manifest's entry for " + t + " has no url"},
      {entry({{"url", "https://u/p"}, {"signature", ""}}), "the update manifest's entry for " + t + " has no signature"},
  };
  for (const auto& c : cases) {
    // The result holds either an offer or an error text, so the alternative is asserted before
    // std::get, which would throw on the wrong one.
    auto r = read_manifest(c.body, t);
    if (c.error.empty()) {
      ASSERT_TRUE(std::holds_alternative<UpdateOffer>(r)) << c.body;
      EXPECT_EQ(std::get<UpdateOffer>(r).version, "5.2.0");
      EXPECT_EQ(std::get<UpdateOffer>(r).url, "https://u/p");
      EXPECT_EQ(std::get<UpdateOffer>(r).signature, "s");
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.body;
      EXPECT_EQ(std::get<std::string>(r), c.error) << c.body;
    }
  }
}

TEST(UpdateVersion, ComparesAsSemanticVersions) {
  struct Case {
    const char *a, *b;
    // 1, 0 or -1 as a is newer, equal or older than b; empty when a text is not a version, which
    // callers must not take for equal.
    std::optional<int> order;
  };
  // Parts compare as numbers, so 5.10.0 is above 5.9.9 and beta.2 below beta.10. A pre-release
  // comes before its release, a word ranks above a number, and a longer list ranks above the
  // shorter one it begins with. Build metadata does not count, so 5.1.3+build7 equals 5.1.3.
  const Case cases[] = {
      {"5.1.4", "5.1.3", 1},           {"5.1.3", "5.1.3", 0},         {"5.1.2", "5.1.3", -1},
      {"5.10.0", "5.9.9", 1},          {"6.0.0", "5.99.99", 1},       {"5.1.3-beta.1", "5.1.3", -1},
      {"5.1.3-beta.2", "5.1.3-beta.10", -1}, {"5.1.3-alpha", "5.1.3-1", 1}, {"5.1.3-a.b", "5.1.3-a", 1},
      {"5.1.3+build7", "5.1.3", 0},    {"v5.1.4", "5.1.3", std::nullopt}, {"5.1", "5.1.3", std::nullopt},
      {"05.1.3", "5.1.3", std::nullopt}, {"", "5.1.3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

TEST(UpdateVersion, ParserTable) {
  struct Case {
    std::string name, text;
    bool ok;
    // Defaults let the refused cases name only their text; the numbers are compared for accepted
    // ones alone.
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre = {};
  };
  // "1.2.3-" has 6 characters, so 58 more make 64, the longest text accepted; one more letter is
  // refused.
  const std::string a58(58, 'a');
  // A number may have up to 18 digits, which fits into 64 bits with room to spare; 19 digits are
  // refused even where the value would fit, as 1000000000000000000 does. Nothing is trimmed, so a
  // blank in front or a line break behind makes the text invalid. The very long texts all pass the
  // 64-character limit.
  const Case cases[] = {
      {"plain", "5.1.3", true, 5, 1, 3},
      {"zeros", "0.0.0", true, 0, 0, 0},
      {"pre-release", "5.2.0-beta.10", true, 5, 2, 0, {"beta", "10"}},
      {"pre-release with hyphens", "1.0.0-x-y--z.0", true, 1, 0, 0, {"x-y--z", "0"}},
      {"build metadata dropped", "1.2.3-rc.1+build.007", true, 1, 2, 3, {"rc", "1"}},
      {"build only", "1.2.3+20261216", true, 1, 2, 3},
      {"18 digits", "999999999999999999.0.1", true, 999999999999999999ull, 0, 1},
      {"64 characters", "1.2.3-" + a58, true, 1, 2, 3, {a58}},
      {"65 characters", "1.2.3-" + a58 + "a", false},
      {"19 digits", "1000000000000000000.0.0", false},
      {"past 64 bits", "18446744073709551616.0.0", false},
      {"empty", "", false},
      {"two parts", "5.1", false},
      {"four parts", "5.1.3.4", false},
      {"leading v", "v5.1.3", false},
      {"leading zero", "05.1.3", false},
      {"leading zero in a numeric pre-release", "1.2.3-01", false},
      {"empty pre-release", "1.2.3-", false},
      {"empty identifier", "1.2.3-a..b", false},
      {"trailing dot", "1.2.3-a.", false},
      {"empty build", "1.2.3+", false},
      {"blank around", " 1.2.3", false},
      {"line break after", "1.2.3\n", false},
      {"NUL inside", std::string("1.2.3\0-x", 8), false},
      {"not ASCII", "1.2.3-\xc3\xa9", false},
      {"negative", "-1.2.3", false},
      {"a million characters", "1.2.3-" + std::string(1000000, 'a'), false},
      {"a million digits", std::string(1000000, '9'), false},
      {"a million dots", std::string(1000000, '.'), false},
      {"nested-looking, 64 KiB", std::string(32768, '(') + std::string(32768, ')'), false},
      {"a million identifiers", "1.2.3-" + [] {
         // Makes 500,001 one-letter identifiers joined by dots, each valid by itself, so the text
         // can be refused only for its length or their number.
         std::string t;
         for (int i = 0; i < 500000; ++i) t += "a.";
         return t + "a";
       }(), false},
  };
  for (const auto& c : cases) {
    auto v = parse_version(c.text);
    ASSERT_EQ(v.has_value(), c.ok) << c.name;
    // Refused texts have no parts to compare, and v must not be dereferenced for them.
    if (!v) continue;
    EXPECT_EQ(v->major, c.major) << c.name;
    EXPECT_EQ(v->minor, c.minor) << c.name;
    EXPECT_EQ(v->patch, c.patch) << c.name;
    EXPECT_EQ(v->pre, c.pre) << c.name;
  }
}

TEST(UpdateSignedRelease, ReadsTheVersionAndPlatformTheSignerNamed) {
  struct Case {
    std::string comment, version, platform, error;
  };
  // Only a tab separates fields: with a blank in its place the platform becomes part of the
  // version's value and counts as missing. Order does not matter and other fields are passed over.
  // An empty value is accepted at this stage, and a repeated field is refused because it would be
  // unclear which one counts.
  const Case cases[] = {
      {"version:5.2.0\tplatform:linux-x86_64", "5.2.0", "linux-x86_64", ""},
      {"timestamp:1765843200\tfile:tessivane\tversion:5.2.0\tplatform:linux-aarch64", "5.2.0", "linux-aarch64", ""},
      {"platform:linux-x86_64\tversion:", "", "linux-x86_64", ""},
      {"timestamp:1765843200\tfile:tessivane", "", "", "the update's signature does not name its version"},
      {"", "", "", "the update's signature does not name its version"},
      {"version:5.2.0", "", "", "the update's signature does not name its platform"},
      {"version:5.2.0 platform:linux-x86_64", "", "", "the update's signature does not name its platform"},
      {"version:5.2.0\tversion:9.9.9\tplatform:linux-x86_64", "", "", "the update's signature names its release twice"},
      {"version:5.2.0\tplatform:a\tplatform:b", "", "", "the update's signature names its release twice"},
  };
  for (const auto& c : cases) {
    auto r = read_signed_release(c.comment);
    if (c.error.empty()) {
      ASSERT_TRUE(std::holds_alternative<SignedRelease>(r)) << c.comment;
      EXPECT_EQ(std::get<SignedRelease>(r).version, c.version) << c.comment;
      EXPECT_EQ(std::get<SignedRelease>(r).platform, c.platform) << c.comment;
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.comment;
      EXPECT_EQ(std::get<std::string>(r), c.error) << c.comment;
    }
  }
}

TEST(UpdateProgress, Arithmetic) {
  const std::uint64_t max = ~std::uint64_t{0};
  // A sum that would wrap stays at the maximum, so a byte count cannot jump back to a small
  // number.
  EXPECT_EQ(saturating_add(max - 1, 5), max);
  EXPECT_EQ(saturating_add(1, 2), 3u);
  // The second argument is in nanoseconds. With none passed the time counts as 0.05 s, so 1000
  // bytes give 20000 per second and there is no division by zero; over 2 s the same bytes give
  // 500.
  EXPECT_EQ(bytes_per_second(1000, 0), 20000u);            // the 0.05 s floor
  EXPECT_EQ(bytes_per_second(1000, 2'000'000'000), 500u);
  EXPECT_EQ(bytes_per_second(0, 1'000'000'000), 0u);
  // The true rate would be a thousand million times the maximum, so the result is capped.
  EXPECT_EQ(bytes_per_second(max, 1), max);
  // The whole text has to be digits and fit into 64 bits. Anything else gives no length, which is
  // different from a length of 0.
  EXPECT_EQ(content_length("1234"), 1234u);
  EXPECT_EQ(content_length("18446744073709551615"), max);
  EXPECT_EQ(content_length("18446744073709551616"), std::nullopt);
  EXPECT_EQ(content_length("12a"), std::nullopt);
  EXPECT_EQ(content_length("-1"), std::nullopt);
  EXPECT_EQ(content_length(""), std::nullopt);
}

// ---- install -----------------------------------------------------------------------

TEST(UpdateInstall, ReplacesTheFileOnlyWithVerifiedBytes) {
  const std::string dir = temp_dir(), target = dir + "/tessivane";
  // 0750 is not a mode a new file would commonly get, so finding it after the install shows that
  // it was copied from the old file.
  write_file(target, "old program", 0750);
  std::string checked;
  // The callback gets the new bytes and answers with an error text, empty to accept. The comma
  // expression stores what it was given, so the test can see which bytes were checked.
  EXPECT_EQ(install_executable(target, "new program", [&](const std::string& b) { return checked = b, std::string(); }),
            "");
  EXPECT_EQ(checked, "new program");
  EXPECT_EQ(read_file(target), "new program");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  // Only the program is left; a temporary file would make this 2.
  EXPECT_EQ(entries_in(dir), 1u);

  // A refusal of the bytes on disk leaves the old file and no temporary one.
  EXPECT_EQ(install_executable(target, "evil", [](const std::string&) { return std::string("bad"); }),
            "the update could not be installed: bad");
  EXPECT_EQ(read_file(target), "new program");
  EXPECT_EQ(entries_in(dir), 1u);
  EXPECT_EQ(install_executable(dir + "/missing", "x", [](const std::string&) { return std::string(); }),
            "the update could not be installed: No such file or directory");
  ::unlink(target.c_str());
  ::rmdir(dir.c_str());
}

// ---- the command ---------------------------------------------------------------------

namespace {

// Runs the real update_check command against a fake HTTP server whose replies come from the
// members below. offer() fills the manifest and the package, a test bends one of them, and
// statuses() reads back the events that were sent. Failures are arranged by changing members and
// not by replacing the server.
class UpdateCheck : public ::testing::Test {
 public:  // the failure table's arrangements reach in
  void SetUp() override {
    shell::fake::reset();
    create_state();
    // The failure table runs SetUp again on the same fixture.
    manifest_status = package_status = 200;
    with_length = true;
    chunk = 1 << 20;
    step = std::chrono::milliseconds(1);
    manifest.clear(), package.clear(), drop_error.clear(), asked.clear();
    auto& s = shell::fake::shell();
    // The updater reads its key from the configuration, so the signatures made with key are the
    // ones it accepts.
    s.config.updater.pubkey = key.public_file();
    // Read from the configuration, so the addresses the fake server compares match those the
    // updater builds.
    origin = s.config.server_origin;
    dir = temp_dir();
    target = dir + "/tessivane";
    write_file(target, kElf + "old", 0755);
    // Directs the install to the temporary file in place of the running test program.
    set_install_target_for_tests(target);
    // Time stands still except where the fake server adds step for a chunk, which makes rates and
    // event spacing exact.
    clock = std::chrono::steady_clock::time_point{};
    clock_throws_at = 0;
    clock_calls = 0;
    crossed.clear();
    set_update_clock_for_tests([this] {
      // Simulates memory running out at a chosen reading of the clock. Readings are counted from
      // 1, so the default of 0 matches none.
      if (++clock_calls == clock_throws_at) throw std::bad_alloc();
      return clock;
    });
    // Stands in for the transfer: an empty return means success, other text is the transport
    // error. A callback that returns false ends the transfer as cancelled.
    s.http_server = [this](const std::string& url, const shell::HttpHeaders& headers,
                           const std::function<bool(const shell::HttpHead&)>& on_head,
                           const std::function<bool(const char*, size_t)>& on_chunk) -> std::string {
      // Recorded before anything is answered, so asked also counts requests that fail.
      asked.push_back({url, headers});
      // As the HTTP library's C code would be: nothing may be thrown into it.
      auto head_c = [&](const shell::HttpHead& h) {
        // A caught exception is noted in crossed and ends the transfer; the failure table then
        // requires crossed to be empty, so the updater has to catch its own exceptions inside its
        // callbacks.
        try { return on_head(h); } catch (...) { crossed.push_back(url); return false; }
      };
      auto chunk_c = [&](const char* d, size_t n) {
        try { return on_chunk(d, n); } catch (...) { crossed.push_back(url); return false; }
      };
      // Any address other than the manifest's is answered with the package.
      if (url == origin + "/tessivane/updates/stable.json") {
        if (!head_c({manifest_status, {}})) return "the request was cancelled";
        // An empty body makes no chunk call at all, as with a 204 answer.
        if (!manifest.empty() && !chunk_c(manifest.data(), manifest.size())) return "the request was cancelled";
        return "";
      }
      shell::HttpHead head{package_status, {}};
      // Without this header the updater cannot know the total.
      if (with_length) head.headers.push_back({"Content-Length", std::to_string(package.size())});
      if (!head_c(head)) return "the request was cancelled";
      for (size_t at = 0; at < package.size(); at += chunk) {
        // The clock moves before the chunk is handed over, so chunk k arrives at k times step and
        // the first one already has time behind it.
        clock += step;
        if (!chunk_c(package.data() + at, std::min(chunk, package.size() - at))) return "the request was cancelled";
      }
      // Reported after the whole package was delivered, so a dropped connection is an error even
      // when no byte is missing.
      return drop_error;
    };
  }
  // Both hooks are taken back first, as the clock refers to this fixture. The file goes before its
  // folder, because rmdir removes only an empty one. Tables also call this by hand between cases.
  void TearDown() override {
    set_install_target_for_tests(std::nullopt);
    set_update_clock_for_tests(nullptr);
    ::unlink(target.c_str());
    ::rmdir(dir.c_str());
  }
  // The trusted comment a release carries: its version and platform.
  static std::string release_comment(const std::string& version, const std::string& platform = update_target()) {
    return "timestamp:1765843200\tfile:tessivane\tversion:" + version + "\tplatform:" + platform;
  }
  std::string sign_release(const std::string& data, const std::string& version) const {
    return key.sign(data, true, release_comment(version));
  }
  // Puts a release on the fake server. An empty sig is replaced by a right one for this data and
  // version; passing one lets a test pair the package with a signature for other bytes, another
  // key or another version.
  void offer(const std::string& version, const std::string& data, std::string sig = "") {
    if (sig.empty()) sig = sign_release(data, version);
    package = data;
    manifest = Json{{"version", version},
                    {"notes", "fixes"},
                    {"pub_date", "2026-12-01T00:00:00Z"},
                    {"platforms",
                     {{update_target(),
                       {{"url", origin + "/downloads/tessivane"}, {"signature", sig}}}}}}
                   .dump();
  }
  // Picks the updater's events out of those the fake shell recorded, in the order they were sent.
  std::vector<Json> statuses() {
    std::vector<Json> out;
    for (const auto& e : shell::fake::shell().events)
      if (e.event == "qvx:update") out.push_back(e.payload);
    return out;
  }
  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (const auto& s : statuses()) out.push_back(s["state"]);
    return out;
  }

  // Made with the fixture and not in SetUp, so the key stays the same when a table runs SetUp
  // again.
  TestKey key{'k'};
  std::string origin, dir, target, manifest, package, drop_error;
  long manifest_status = 200, package_status = 200;
  bool with_length = true;
  size_t chunk = 1 << 20;
  std::chrono::steady_clock::duration step = std::chrono::milliseconds(1);
  std::chrono::steady_clock::time_point clock;
  std::vector<std::pair<std::string, shell::HttpHeaders>> asked;
  std::vector<std::string> crossed;  // transfers an exception was thrown into
  int clock_calls = 0, clock_throws_at = 0;
  // Counts requests for anything but the manifest; each comparison adds 0 or 1.
  size_t downloads() const {
    size_t n = 0;
    for (const auto& a : asked) n += a.first != origin + "/tessivane/updates/stable.json";
    return n;
  }
  // Clears the events first, so that states() and statuses() afterwards describe this run alone.
  // Success and failure come back in one JSON value, which lets a single comparison check both the
  // outcome and its text.
  Json run(bool install) {
    shell::fake::shell().events.clear();
    auto a = answer_of("update_check", Json{{"install", install}}, "puck");
    return a.ok ? Json{{"ok", a.value}} : Json{{"error", a.error}};
  }
};

}  // namespace

TEST_F(UpdateCheck, NothingNewerAnswersNone) {
  // The running version is 5.1.3: the same, an older one, and a pre-release of the same, which
  // ranks below it. Install is asked for each time, and still nothing may be fetched.
  for (const char* v : {"5.1.3", "5.1.2", "5.1.3-rc.1"}) {
    shell::fake::shell().events.clear();
    offer(v, kElf + "new");
    auto a = answer_of("update_check", Json{{"install", true}}, "puck");
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.value, "none") << v;
    EXPECT_EQ(states(), (std::vector<std::string>{"checking", "none"})) << v;
  }
  // "No update" as an empty answer.
  shell::fake::shell().events.clear();
  // Status 204 has no body to parse, so it has to be recognised before the manifest is read.
  manifest_status = 204;
  manifest.clear();
  EXPECT_EQ(answer_of("update_check", Json{{"install", true}}).value, "none");
  EXPECT_EQ(states(), (std::vector<std::string>{"checking", "none"}));
  for (const auto& [url, headers] : asked) EXPECT_EQ(url, origin + "/tessivane/updates/stable.json");
  EXPECT_EQ(read_file(target), kElf + "old");
}

TEST_F(UpdateCheck, OfferWithoutInstallDownloadsNothing) {
  offer("5.2.0", kElf + "new");
  auto a = answer_of("update_check", Json{{"install", false}}, "puck");
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.value, "available 5.2.0");
  // Without install the run stops at "available", with no downloading event after it.
  EXPECT_EQ(statuses(), (std::vector<Json>{{{"state", "checking"}}, {{"state", "available"}, {"version", "5.2.0"}}}));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].second, (shell::HttpHeaders{{"Accept", "application/json"}}));
}

TEST_F(UpdateCheck, InstallDownloadsWithThrottledProgressAndReplacesTheFile) {
  // 1004 + 10000 = 11004 bytes: eleven chunks of 1000 and a last one of 4.
  const std::string data = kElf + std::string(10000, 'z');
  offer("5.2.0", data);
  chunk = 1000;  // 12 chunks, 30 ms apart
  step = std::chrono::milliseconds(30);
  auto a = answer_of("update_check", Json{{"install", true}}, "puck");
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.value, "installed 5.2.0");
  auto st = statuses();
  // The range below skips three events in front and two behind, so a shorter list would give
  // invalid iterators; this has to stop the test.
  ASSERT_GE(st.size(), 6u);
  EXPECT_EQ(st[0], (Json{{"state", "checking"}}));
  EXPECT_EQ(st[1], (Json{{"state", "available"}, {"version", "5.2.0"}}));
  // Sent before the server's headers are in, so the total is still null although this server does
  // name a length.
  EXPECT_EQ(st[2], (Json{{"state", "downloading"}, {"version", "5.2.0"}, {"received", 0}, {"total", nullptr}, {"bps", 0}}));
  // Chunk k arrives at 30k ms: events when over 99 ms since the last (chunks
  // 4, 8 and 12, at 120, 240 and 360 ms; the last also completes the package).
  std::vector<Json> progress(st.begin() + 3, st.end() - 2);
  ASSERT_EQ(progress.size(), 3u);
  const std::uint64_t total = data.size();
  // 4000 bytes in 120 ms are 33333 per second in whole numbers. The rate is the average since the
  // start: the last event gives 11004 bytes over 360 ms, 30566.
  EXPECT_EQ(progress[0], (Json{{"state", "downloading"}, {"version", "5.2.0"}, {"received", 4000}, {"total", total},
                               {"bps", 4000 * 1000 / 120}}));
  EXPECT_EQ(progress[1]["received"], 8000);
  EXPECT_EQ(progress[2]["received"], total);
  EXPECT_EQ(progress[2]["bps"], total * 1000 / 360);
  EXPECT_EQ(st[st.size() - 2], (Json{{"state", "installing"}, {"version", "5.2.0"}}));
  EXPECT_EQ(st.back(), (Json{{"state", "installed"}, {"version", "5.2.0"}}));
  EXPECT_EQ(read_file(target), data);
  // The new file takes over the old one's 0755; without the execute bits the program could not be
  // started again.
  struct stat s {};
  ASSERT_EQ(::stat(target.c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0755u);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].first, origin + "/downloads/tessivane");
  EXPECT_EQ(asked[1].second, (shell::HttpHeaders{{"Accept", "application/octet-stream"}}));
}

TEST_F(UpdateCheck, OneQuickChunkOfKnownSizeEndsWithTheWholeCount) {
  offer("5.2.0", kElf + "new");
  // The only chunk arrives after 1 ms, well under the 99 ms spacing. Its event is sent all the
  // same because the count has reached the known length of 1004 + 3 = 1007, so progress does not
  // end short of the total.
  ASSERT_TRUE(answer_of("update_check", Json{{"install", true}}).ok);
  auto st = statuses();
  ASSERT_EQ(st.size(), 6u);
  EXPECT_EQ(st[3]["received"], kElf.size() + 3);
  EXPECT_EQ(st[3]["total"], kElf.size() + 3);
}

TEST_F(UpdateCheck, WithoutContentLengthTotalStaysNull) {
  offer("5.2.0", kElf + std::string(5000, 'q'));
  with_length = false;
  // 6004 bytes in chunks of 500 at 60 ms: each second chunk is 120 ms after the last event, so
  // chunks 2 to 12 give six events besides the first. The end cannot be recognised without a
  // length.
  chunk = 500;
  step = std::chrono::milliseconds(60);
  ASSERT_TRUE(answer_of("update_check", Json{{"install", true}}).ok);
  int downloading = 0;
  for (const auto& s : statuses())
    if (s["state"] == "downloading") {
      ++downloading;
      EXPECT_TRUE(s["total"].is_null());
    }
  EXPECT_GT(downloading, 2);
}

TEST_F(UpdateCheck, EveryFailureIsAnErrorEventWithTheSameText) {
  struct Case {
    const char* name;
    // Runs after a good 5.2.0 offer is in place, so each case spoils one thing and the error can
    // be traced to it.
    std::function<void(UpdateCheck&)> arrange;
    std::string error;
    std::vector<std::string> states;
  };
  // The point of failure shows in the events: a problem with the key, the manifest or the
  // signature's own text ends the run before anything is offered.
  const std::vector<std::string> before_download = {"checking", "error"};
  const std::vector<std::string> in_download = {"checking", "available", "downloading", "error"};
  // The second "downloading" is the event for the complete package, so these cases fail only after
  // all bytes have arrived, when the package itself is checked.
  const std::vector<std::string> at_install = {"checking", "available", "downloading", "downloading", "installing",
                                               "error"};
  const Case cases[] = {
      {"no key", [](UpdateCheck& t) { shell::fake::shell().config.updater.pubkey = ""; },
       "the updater has no public key in this build", before_download},
      {"bad key", [](UpdateCheck& t) { shell::fake::shell().config.updater.pubkey = "Zm9v"; },
       "the updater's public key is unreadable", before_download},
      {"no server", [](UpdateCheck& t) { shell::fake::shell().http_server = nullptr; },
       "the update manifest could not be fetched: the server could not be reached", before_download},
      {"manifest 404", [](UpdateCheck& t) { t.manifest_status = 404; },
       "the update manifest could not be fetched: status 404 Not Found", before_download},
      {"manifest HTML", [](UpdateCheck& t) { t.manifest = "<html>"; }, "the update manifest is not valid JSON",
       before_download},
      {"manifest too large", [](UpdateCheck& t) { t.manifest = std::string(2 << 20, ' '); },
       "the update manifest is too large", before_download},
      {"not a version", [](UpdateCheck& t) { t.offer("latest", kElf); }, "the update manifest is unreadable",
       before_download},
      {"a version of a million characters", [](UpdateCheck& t) { t.offer("1.2.3-" + std::string(1000000, 'a'), kElf, "c2ln"); },
       "the update manifest is unreadable", before_download},
      {"a version of nested-looking text",
       [](UpdateCheck& t) { t.offer(std::string(32768, '(') + std::string(32768, ')'), kElf, "c2ln"); },
       "the update manifest is unreadable", before_download},
      {"a manifest nested 64 KiB deep",
       [](UpdateCheck& t) { t.manifest = std::string(32768, '[') + std::string(32768, ']'); },
       "the update manifest is not valid JSON", before_download},
      {"a manifest nested as deep as it may be",
       [](UpdateCheck& t) { t.manifest = R"({"version":)" + std::string(1000000, '[') + "1"; },
       "the update manifest is not valid JSON", before_download},
      {"a version that is not text", [](UpdateCheck& t) { t.manifest = R"({"version":[[[["5.2.0"]]]]})"; },
       "the update manifest is unreadable", before_download},
      {"memory runs out in a chunk", [](UpdateCheck& t) { t.clock_throws_at = 2; },
       "there is not enough memory for the update", {"checking", "available", "downloading", "error"}},
      {"memory runs out before the download", [](UpdateCheck& t) { t.clock_throws_at = 1; },
       "there is not enough memory for the update", {"checking", "available", "downloading", "error"}},
      {"package elsewhere",
       [](UpdateCheck& t) {
         t.offer("5.2.0", kElf);
         // Only the host part of the package's address changes. The signature stays right, so the
         // refusal rests on the address alone.
         t.manifest = std::string(t.manifest).replace(t.manifest.find(t.origin + "/downloads"), t.origin.size(),
                                                      "https://cdn.example");
       },
       "the update package is not on the server's own address", before_download},
      {"download 503", [](UpdateCheck& t) { t.package_status = 503; },
       "Download request failed with status: 503 Service Unavailable", in_download},
      {"download 418", [](UpdateCheck& t) { t.package_status = 418; }, "Download request failed with status: 418",
       in_download},
      {"dropped", [](UpdateCheck& t) { t.drop_error = "the connection to the server was dropped"; },
       "the connection to the server was dropped", {"checking", "available", "downloading", "downloading", "error"}},
      {"tampered", [](UpdateCheck& t) { t.offer("5.2.0", kElf + "evil", t.sign_release(kElf + "good", "5.2.0")); },
       "the update's signature does not match the package", at_install},
      {"wrong key",
       [](UpdateCheck& t) { t.offer("5.2.0", kElf + "x", TestKey('w').sign(kElf + "x", true, release_comment("5.2.0"))); },
       "the update is signed with another key", before_download},
      {"truncated signature",
       [](UpdateCheck& t) {
         // 60 characters are still whole Base64 but end inside the signature file, so decoding
         // works and reading the file fails.
         std::string sig = t.sign_release(kElf + "x", "5.2.0");
         t.offer("5.2.0", kElf + "x", sig.substr(0, 60));
       },
       "the update's signature is unreadable", before_download},
      {"not a program", [](UpdateCheck& t) { t.offer("5.2.0", "#!/bin/sh\necho hi\n"); },
       "the update package is not a program for this desktop", at_install},
  };
  for (const auto& c : cases) {
    // The test framework has already run SetUp once, so the old folder is removed before a new one
    // is made; without this each case would leave one behind in /tmp.
    TearDown();
    SetUp();
    offer("5.2.0", kElf + "new");
    // Has to follow offer(), which would overwrite a manifest or package the case has set.
    c.arrange(*this);
    auto a = answer_of("update_check", Json{{"install", true}}, "main");
    EXPECT_FALSE(a.ok) << c.name;
    EXPECT_EQ(a.error, c.error) << c.name;
    EXPECT_EQ(states(), c.states) << c.name;
    auto st = statuses();
    ASSERT_FALSE(st.empty());
    EXPECT_EQ(st.back(), (Json{{"state", "error"}, {"detail", c.error}})) << c.name;
    // Whatever the failure, the old program is still in place, and the next line shows that no
    // temporary file lies beside it.
    EXPECT_EQ(read_file(target), kElf + "old") << c.name;
    EXPECT_EQ(entries_in(dir), 1u) << c.name;
    EXPECT_TRUE(crossed.empty()) << c.name;
    // For these cases the package is not even requested: a bad offer must be refused before it
    // costs a download.
    if (c.states == before_download) EXPECT_EQ(downloads(), 0u) << c.name;
  }
}

TEST_F(UpdateCheck, MissingOrIllTypedInstallSendsNothing) {
  offer("5.2.0", kElf + "new");
  // Missing, text and null are refused alike; nothing is converted to a boolean or taken as false.
  for (Json args : {Json::object(), Json{{"install", "yes"}}, Json{{"install", nullptr}}}) {
    auto a = answer_of("update_check", args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error.rfind("invalid args", 0), 0u) << a.error;
  }
  // The arguments are checked before the "checking" event and the first request, so a malformed
  // call leaves no trace.
  EXPECT_TRUE(statuses().empty());
  EXPECT_TRUE(asked.empty());
}

TEST_F(UpdateCheck, TheSignedVersionDecidesAndATamperedBindingIsRefusedBeforeAnythingIsWritten) {
  const std::string pkg = kElf + "signed once";
  // The Linux target that is not this build's, so the case means "another platform" on both
  // architectures.
  const std::string other = update_target() == "linux-x86_64" ? "linux-aarch64" : "linux-x86_64";
  struct Case {
    const char* name;
    std::string manifest_version, signed_comment, error;
  };
  // These comments are truly signed, so both signatures hold and only what the comment says can be
  // refused. A high manifest version does not help an older build signed as 5.0.0. Values are
  // compared as they stand: the blank in "version: 9.0.0" makes it another version.
  const Case cases[] = {
      {"another version", "9.0.0", release_comment("9.1.0"),
       "the update is signed as another version than the manifest names"},
      {"an older build under a newer manifest version", "9.9.9", release_comment("5.0.0"),
       "the update is signed as another version than the manifest names"},
      {"the running version", "9.9.9", release_comment("5.1.3"),
       "the update is signed as another version than the manifest names"},
      {"another platform", "9.0.0", release_comment("9.0.0", other), "the update is signed for another platform"},
      {"no version", "9.0.0", "timestamp:1765843200\tfile:tessivane\tplatform:" + update_target(),
       "the update's signature does not name its version"},
      {"no platform", "9.0.0", "timestamp:1765843200\tversion:9.0.0", "the update's signature does not name its platform"},
      {"minisign's own comment", "9.0.0", "timestamp:1765843200\tfile:tessivane",
       "the update's signature does not name its version"},
      {"the version with blanks", "9.0.0", "version: 9.0.0\tplatform:" + update_target(),
       "the update is signed as another version than the manifest names"},
  };
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    offer(c.manifest_version, pkg, key.sign(pkg, true, c.signed_comment));
    // A plain look is refused as well, so a release that could not be installed is not offered to
    // the user first.
    for (bool install : {false, true}) {
      EXPECT_EQ(run(install), (Json{{"error", c.error}})) << c.name;
      EXPECT_EQ(states(), (std::vector<std::string>{"checking", "error"})) << c.name;
    }
    EXPECT_EQ(downloads(), 0u) << c.name;
    EXPECT_EQ(read_file(target), kElf + "old") << c.name;
    EXPECT_EQ(entries_in(dir), 1u) << c.name;
  }
  // A comment changed after signing: the global signature catches it.
  TearDown();
  SetUp();
  // The file shows 9.0.0 while 5.0.0 was signed, so what it shows agrees with the manifest and
  // only the second signature tells.
  offer("9.0.0", pkg, key.sign(pkg, true, release_comment("9.0.0"), release_comment("5.0.0")));
  EXPECT_EQ(run(true), (Json{{"error", "the update's trusted comment does not match its signature"}}));
  EXPECT_EQ(downloads(), 0u);
  // A newer version checked against a newer running version is not newer.
  const MinisignKey k = key_of(key);
  // Called directly because the running version is a parameter here, while the command uses the
  // build's own.
  UpdateOffer o{"9.0.0", origin + "/downloads/tessivane", key.sign(pkg, true, release_comment("9.0.0"))};
  EXPECT_EQ(check_signed_offer(o, k, "5.1.3", update_target()), "");
  // Equal is not newer, and 10.0.0 is above 9.0.0 as a number though it would sort lower as text.
  EXPECT_EQ(check_signed_offer(o, k, "9.0.0", update_target()),
            "the update is signed as a version that is not newer than this one");
  EXPECT_EQ(check_signed_offer(o, k, "10.0.0", update_target()),
            "the update is signed as a version that is not newer than this one");
}

TEST_F(UpdateCheck, AfterAnInstallTheSameVersionIsThePendingRestartAndNothingIsDownloaded) {
  const std::string first = kElf + "five two";
  offer("5.2.0", first);
  // Puts 5.2.0 on disk while 5.1.3 keeps running; the later runs have to go by the installed
  // version and not by the running one.
  EXPECT_EQ(run(true), (Json{{"ok", "installed 5.2.0"}}));
  EXPECT_EQ(read_file(target), first);
  EXPECT_EQ(downloads(), 1u);
  // The 20-minute look and a second install find the version this run put in place.
  for (bool install : {false, true}) {
    EXPECT_EQ(run(install), (Json{{"ok", "installed 5.2.0"}}));
    // "available" is missing: the version is already in place and waits for a restart, so there is
    // nothing to offer.
    EXPECT_EQ(statuses(), (std::vector<Json>{{{"state", "checking"}}, {{"state", "installed"}, {"version", "5.2.0"}}}));
  }
  offer("5.1.9", kElf + "older");  // newer than the running build, older than the installed one
  // 5.1.9 is above the running 5.1.3 but below the installed 5.2.0. Installing it would be a step
  // back, so the answer is still the pending restart.
  EXPECT_EQ(run(true), (Json{{"ok", "installed 5.2.0"}}));
  EXPECT_EQ(downloads(), 1u);
  // A truly newer one replaces the file this run installed.
  const std::string second = kElf + "five three";
  offer("5.3.0", second);
  EXPECT_EQ(run(true), (Json{{"ok", "installed 5.3.0"}}));
  EXPECT_EQ(read_file(target), second);
  // One download for 5.2.0 and one for 5.3.0; the looks in between added none.
  EXPECT_EQ(downloads(), 2u);
  EXPECT_EQ(run(false), (Json{{"ok", "installed 5.3.0"}}));
  // "No update" from the server is the pending restart too.
  manifest_status = 204;
  manifest.clear();
  // With an install pending, an empty answer must not turn into "none", or the restart would be
  // forgotten.
  EXPECT_EQ(run(false), (Json{{"ok", "installed 5.3.0"}}));
  EXPECT_EQ(downloads(), 2u);
  EXPECT_EQ(entries_in(dir), 1u);
}

TEST_F(UpdateCheck, AnInstallThatCannotReplaceTheFileEndsBeforeTheDownloadAndIsNotRetried) {
  // Another program replaced the file after start.
  write_file(dir + "/other", kElf + "someone else's", 0755);
  // rename puts a different file under the same path, which is what tells a replaced program from
  // the one that was started.
  ASSERT_EQ(::rename((dir + "/other").c_str(), target.c_str()), 0);
  offer("5.2.0", kElf + "new");
  const std::string replaced = "the program's file was replaced while it runs; restart Tessivane\u2122 first";
  // The offer is announced, then the run ends with no "downloading": whether the file can be
  // replaced is settled before the package is requested.
  EXPECT_EQ(run(true), (Json{{"error", replaced}}));
  EXPECT_EQ(statuses(), (std::vector<Json>{{{"state", "checking"}},
                                           {{"state", "available"}, {"version", "5.2.0"}},
                                           {{"state", "error"}, {"detail", replaced}}}));
  // The same manifest again: refused at once, not even offered.
  for (bool install : {false, true}) {
    // The refusal is remembered for this manifest, for a plain look as well, so a repeated check
    // does not offer an update that cannot be installed.
    EXPECT_EQ(run(install), (Json{{"error", replaced}}));
    EXPECT_EQ(states(), (std::vector<std::string>{"checking", "error"}));
  }
  EXPECT_EQ(downloads(), 0u);
  EXPECT_EQ(read_file(target), kElf + "someone else's");
  // A new manifest is looked at afresh.
  offer("5.2.1", kElf + "newer");
  // Another version makes it another manifest, so a look offers it again. The install then meets
  // the same replaced file and is refused anew.
  EXPECT_EQ(run(false), (Json{{"ok", "available 5.2.1"}}));
  EXPECT_EQ(run(true), (Json{{"error", replaced}}));
  EXPECT_EQ(downloads(), 0u);
  EXPECT_EQ(entries_in(dir), 1u);
}

TEST_F(UpdateCheck, AProgramFileInAFolderThatCannotBeWrittenEndsBeforeTheDownload) {
  // The system's own read-only folder stands in for a system-wide install.
  set_install_target_for_tests(std::string("/proc/version"));
  // The fixture's target still names the temporary file, so TearDown removes that one and leaves
  // /proc alone.
  offer("5.2.0", kElf + "new");
  const Json r = run(true);
  ASSERT_TRUE(r.contains("error")) << r;
  // Only the beginning is compared, because the reason in brackets comes from the system and can
  // differ between machines.
  EXPECT_EQ(r["error"].get<std::string>().rfind("the update could not be installed: the folder /proc cannot be written (", 0),
            0u)
      << r;
  EXPECT_EQ(states(), (std::vector<std::string>{"checking", "available", "error"}));
  // A plain look gives the remembered error with the same text, and still nothing is downloaded.
  EXPECT_EQ(run(false), r);
  EXPECT_EQ(downloads(), 0u);
}
