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

std::string b64(const std::string& bin) {
  std::string out(sodium_base64_ENCODED_LEN(bin.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bin.data()), bin.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

struct TestKey {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  std::string id;
  explicit TestKey(char id_byte) : id(8, id_byte) {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk, sk);
  }
  std::string public_file() const {
    std::string raw = "Ed" + id + std::string(reinterpret_cast<const char*>(pk), sizeof pk);
    return b64("untrusted comment: minisign public key: " + std::string(16, 'A') + "\n" + b64(raw) + "\n");
  }
  std::string sign(const std::string& data, bool prehashed = true, std::string trusted = "timestamp:1 file:pkg",
                   std::string signed_trusted = "") const {
    std::string msg = data;
    if (prehashed) {
      unsigned char h[64];
      crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
      msg.assign(reinterpret_cast<char*>(h), sizeof h);
    }
    unsigned char sig[64], global[64];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), sk);
    std::string sigs(reinterpret_cast<char*>(sig), 64);
    std::string g = sigs + (signed_trusted.empty() ? trusted : signed_trusted);
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(g.data()), g.size(), sk);
    std::string file = "untrusted comment: signature from minisign secret key\n" + b64((prehashed ? "ED" : "Ed") + id + sigs) +
                       "\ntrusted comment: " + trusted + "\n" + b64(std::string(reinterpret_cast<char*>(global), 64)) +
                       "\n";
    return b64(file);
  }
};

MinisignKey key_of(const TestKey& k) { return std::get<MinisignKey>(read_minisign_key(k.public_file())); }

std::string temp_dir() {
  char tmpl[] = "/tmp/qvx-update-XXXXXX";
  return mkdtemp(tmpl);
}
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
void write_file(const std::string& path, const std::string& data, mode_t mode) {
  std::ofstream(path, std::ios::binary) << data;
  ::chmod(path.c_str(), mode);
}
size_t entries_in(const std::string& dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (auto* e = readdir(d))
      if (e->d_name[0] != '.' || std::string(e->d_name).rfind(".tessivane-update", 0) == 0) ++n;
    closedir(d);
  }
  return n;
}

const std::string kElf = std::string("\x7f" "ELF", 4) + std::string(1000, 'n');

}  // namespace

// ---- signatures ------------------------------------------------------------------

TEST(Minisign, KeyFileIsTheConfiguredLength) {
  TestKey k('a');
  EXPECT_EQ(k.public_file().size(), 152u);
  const std::string unreadable = "the updater's public key is unreadable";
  const std::string bad[] = {"", "not base64!", b64("untrusted comment: x\n"), b64("no comment\n" + b64("Ed12345678")),
                             b64("untrusted comment: x\n" + b64(std::string(42, 'x')) + "\n")};
  for (const auto& t : bad) {
    auto r = read_minisign_key(t);
    ASSERT_TRUE(std::holds_alternative<std::string>(r)) << t;
    EXPECT_EQ(std::get<std::string>(r), unreadable);
  }
}

TEST(Minisign, VerifiesOnlyTheSignedBytesWithTheRightKey) {
  TestKey k('a'), other('b'), same_id('a');
  const std::string data = "package bytes";
  const std::string good = k.sign(data);
  std::string file;
  {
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
    std::string error;
  };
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
  const std::string t = update_target();
  EXPECT_EQ(t.rfind("linux-", 0), 0u);
  auto entry = [&](Json e) { return Json{{"version", "5.2.0"}, {"notes", "n"}, {"platforms", {{t, e}}}}.dump(); };
  struct Case {
    std::string body;
    std::string error;  // empty: an offer
  };
  const Case cases[] = {
      {entry({{"url", "https://u/p"}, {"signature", "s"}}), ""},
      {"{not json", "the update manifest is not valid JSON"},
      {"[]", "the update manifest is not valid JSON"},
      {R"({"platforms":{}})", "the update manifest has no version"},
      {R"({"version":3})", "the update manifest has no version"},
      {R"({"version":"1.0.0"})", "the update manifest has no entry for " + t},
      {R"({"version":"1.0.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
       "the update manifest has no entry for " + t},
      {entry("x"), "the update manifest has no entry for " + t},
      {entry({{"signature", "s"}}), "the update manifest's entry for " + t + " has no url"},
      {entry({{"url", "https://u/p"}, {"signature", ""}}), "the update manifest's entry for " + t + " has no signature"},
  };
  for (const auto& c : cases) {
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
    std::optional<int> order;
  };
  const Case cases[] = {
      {"5.1.4", "5.1.3", 1},           {"5.1.3", "5.1.3", 0},         {"5.1.2", "5.1.3", -1},
      {"5.10.0", "5.9.9", 1},          {"6.0.0", "5.99.99", 1},       {"5.1.3-beta.1", "5.1.3", -1},
      {"5.1.3-beta.2", "5.1.3-beta.10", -1}, {"5.1.3-alpha", "5.1.3-1", 1}, {"5.1.3-a.b", "5.1.3-a", 1},
      {"5.1.3+build7", "5.1.3", 0},    {"v5.1.4", "5.1.3", std::nullopt}, {"5.1", "5.1.3", std::nullopt},
      {"05.1.3", "5.1.3", std::nullopt}, {"", "5.1.3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

TEST(UpdateProgress, Arithmetic) {
  const std::uint64_t max = ~std::uint64_t{0};
  EXPECT_EQ(saturating_add(max - 1, 5), max);
  EXPECT_EQ(saturating_add(1, 2), 3u);
  EXPECT_EQ(bytes_per_second(1000, 0), 20000u);            // the 0.05 s floor
  EXPECT_EQ(bytes_per_second(1000, 2'000'000'000), 500u);
  EXPECT_EQ(bytes_per_second(0, 1'000'000'000), 0u);
  EXPECT_EQ(bytes_per_second(max, 1), max);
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
  write_file(target, "old program", 0750);
  std::string checked;
  EXPECT_EQ(install_executable(target, "new program", [&](const std::string& b) { return checked = b, std::string(); }),
            "");
  EXPECT_EQ(checked, "new program");
  EXPECT_EQ(read_file(target), "new program");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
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
    s.config.updater.pubkey = key.public_file();
    origin = s.config.server_origin;
    dir = temp_dir();
    target = dir + "/tessivane";
    write_file(target, kElf + "old", 0755);
    set_install_target_for_tests(target);
    clock = std::chrono::steady_clock::time_point{};
    set_update_clock_for_tests([this] { return clock; });
    s.http_server = [this](const std::string& url, const shell::HttpHeaders& headers,
                           const std::function<bool(const shell::HttpHead&)>& on_head,
                           const std::function<bool(const char*, size_t)>& on_chunk) -> std::string {
      asked.push_back({url, headers});
      if (url == origin + "/tessivane/updates/stable.json") {
        if (!on_head({manifest_status, {}})) return "the request was cancelled";
        if (!manifest.empty() && !on_chunk(manifest.data(), manifest.size())) return "the request was cancelled";
        return "";
      }
      shell::HttpHead head{package_status, {}};
      if (with_length) head.headers.push_back({"Content-Length", std::to_string(package.size())});
      if (!on_head(head)) return "the request was cancelled";
      for (size_t at = 0; at < package.size(); at += chunk) {
        clock += step;
        if (!on_chunk(package.data() + at, std::min(chunk, package.size() - at))) return "the request was cancelled";
      }
      return drop_error;
    };
  }
  void TearDown() override {
    set_install_target_for_tests(std::nullopt);
    set_update_clock_for_tests(nullptr);
    ::unlink(target.c_str());
    ::rmdir(dir.c_str());
  }
  void offer(const std::string& version, const std::string& data, std::string sig = "") {
    package = data;
    manifest = Json{{"version", version},
                    {"notes", "fixes"},
                    {"pub_date", "2026-12-01T00:00:00Z"},
                    {"platforms",
                     {{update_target(),
                       {{"url", origin + "/downloads/tessivane"}, {"signature", sig.empty() ? key.sign(data) : sig}}}}}}
                   .dump();
  }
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

  TestKey key{'k'};
  std::string origin, dir, target, manifest, package, drop_error;
  long manifest_status = 200, package_status = 200;
  bool with_length = true;
  size_t chunk = 1 << 20;
  std::chrono::steady_clock::duration step = std::chrono::milliseconds(1);
  std::chrono::steady_clock::time_point clock;
  std::vector<std::pair<std::string, shell::HttpHeaders>> asked;
};

}  // namespace

TEST_F(UpdateCheck, NothingNewerAnswersNone) {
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
  EXPECT_EQ(statuses(), (std::vector<Json>{{{"state", "checking"}}, {{"state", "available"}, {"version", "5.2.0"}}}));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].second, (shell::HttpHeaders{{"Accept", "application/json"}}));
}

TEST_F(UpdateCheck, InstallDownloadsWithThrottledProgressAndReplacesTheFile) {
  const std::string data = kElf + std::string(10000, 'z');
  offer("5.2.0", data);
  chunk = 1000;  // 12 chunks, 30 ms apart
  step = std::chrono::milliseconds(30);
  auto a = answer_of("update_check", Json{{"install", true}}, "puck");
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.value, "installed 5.2.0");
  auto st = statuses();
  ASSERT_GE(st.size(), 6u);
  EXPECT_EQ(st[0], (Json{{"state", "checking"}}));
  EXPECT_EQ(st[1], (Json{{"state", "available"}, {"version", "5.2.0"}}));
  EXPECT_EQ(st[2], (Json{{"state", "downloading"}, {"version", "5.2.0"}, {"received", 0}, {"total", nullptr}, {"bps", 0}}));
  // Chunk k arrives at 30k ms: events when over 99 ms since the last (chunks
  // 4, 8 and 12, at 120, 240 and 360 ms; the last also completes the package).
  std::vector<Json> progress(st.begin() + 3, st.end() - 2);
  ASSERT_EQ(progress.size(), 3u);
  const std::uint64_t total = data.size();
  EXPECT_EQ(progress[0], (Json{{"state", "downloading"}, {"version", "5.2.0"}, {"received", 4000}, {"total", total},
                               {"bps", 4000 * 1000 / 120}}));
  EXPECT_EQ(progress[1]["received"], 8000);
  EXPECT_EQ(progress[2]["received"], total);
  EXPECT_EQ(progress[2]["bps"], total * 1000 / 360);
  EXPECT_EQ(st[st.size() - 2], (Json{{"state", "installing"}, {"version", "5.2.0"}}));
  EXPECT_EQ(st.back(), (Json{{"state", "installed"}, {"version", "5.2.0"}}));
  EXPECT_EQ(read_file(target), data);
  struct stat s {};
  ASSERT_EQ(::stat(target.c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0755u);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].first, origin + "/downloads/tessivane");
  EXPECT_EQ(asked[1].second, (shell::HttpHeaders{{"Accept", "application/octet-stream"}}));
}

TEST_F(UpdateCheck, OneQuickChunkOfKnownSizeEndsWithTheWholeCount) {
  offer("5.2.0", kElf + "new");
  ASSERT_TRUE(answer_of("update_check", Json{{"install", true}}).ok);
  auto st = statuses();
  ASSERT_EQ(st.size(), 6u);
  EXPECT_EQ(st[3]["received"], kElf.size() + 3);
  EXPECT_EQ(st[3]["total"], kElf.size() + 3);
}

TEST_F(UpdateCheck, WithoutContentLengthTotalStaysNull) {
  offer("5.2.0", kElf + std::string(5000, 'q'));
  with_length = false;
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
    std::function<void(UpdateCheck&)> arrange;
    std::string error;
    std::vector<std::string> states;
  };
  const std::vector<std::string> before_download = {"checking", "error"};
  const std::vector<std::string> in_download = {"checking", "available", "downloading", "error"};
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
      {"not a version", [](UpdateCheck& t) { t.offer("latest", kElf); },
       "the update manifest's version is not a version: latest", before_download},
      {"package elsewhere",
       [](UpdateCheck& t) {
         t.offer("5.2.0", kElf);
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
      {"tampered", [](UpdateCheck& t) { t.offer("5.2.0", kElf + "evil", t.key.sign(kElf + "good")); },
       "the update's signature does not match the package", at_install},
      {"wrong key", [](UpdateCheck& t) { t.offer("5.2.0", kElf + "x", TestKey('w').sign(kElf + "x")); },
       "the update is signed with another key", at_install},
      {"truncated signature",
       [](UpdateCheck& t) {
         std::string sig = t.key.sign(kElf + "x");
         t.offer("5.2.0", kElf + "x", sig.substr(0, 60));
       },
       "the update's signature is unreadable", at_install},
      {"not a program", [](UpdateCheck& t) { t.offer("5.2.0", "#!/bin/sh\necho hi\n"); },
       "the update package is not a program for this desktop", at_install},
  };
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    offer("5.2.0", kElf + "new");
    c.arrange(*this);
    auto a = answer_of("update_check", Json{{"install", true}}, "main");
    EXPECT_FALSE(a.ok) << c.name;
    EXPECT_EQ(a.error, c.error) << c.name;
    EXPECT_EQ(states(), c.states) << c.name;
    auto st = statuses();
    ASSERT_FALSE(st.empty());
    EXPECT_EQ(st.back(), (Json{{"state", "error"}, {"detail", c.error}})) << c.name;
    EXPECT_EQ(read_file(target), kElf + "old") << c.name;
    EXPECT_EQ(entries_in(dir), 1u) << c.name;
  }
}

TEST_F(UpdateCheck, MissingOrIllTypedInstallSendsNothing) {
  offer("5.2.0", kElf + "new");
  for (Json args : {Json::object(), Json{{"install", "yes"}}, Json{{"install", nullptr}}}) {
    auto a = answer_of("update_check", args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error.rfind("invalid args", 0), 0u) << a.error;
  }
  EXPECT_TRUE(statuses().empty());
  EXPECT_TRUE(asked.empty());
}
