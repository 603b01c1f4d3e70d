// Second-launch links, the allowed-link check, the page log and the fetch scope.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "config/fetch_scope.hpp"
#include "main/dispatch.hpp"
#include "core/links.hpp"
#include "core/pagelog.hpp"
#include "platform/fake/fake_browser.hpp"
#include "platform/fake/fake_platform.hpp"
#include "shell/fake/fake_shell.hpp"
#include "support.hpp"

using namespace tessivane;
using shell::Json;

namespace {

std::optional<shell::Answer> call(const std::string& name, Json args) {
  return testing_support::call_command(name, std::move(args));
}

class Links : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::fake::reset();
    shell::fake::reset();
    create_state();
    platform::fake::browser() = {};
    set_return_link_hook([this](const std::string& l) { handed.push_back(l); });
  }
  void TearDown() override { set_return_link_hook(nullptr); }
  std::vector<std::string> handed;
};

}  // namespace

TEST(ReturnLink, CutFromTheJoinedArguments) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> link;
  };
  const Case cases[] = {
      {{"/usr/bin/tessivane", "TESSIVANE://SignIn?handoff=AbC"}, "TESSIVANE://SignIn?handoff=AbC"},
      {{"tessivane://signin?handoff=x more words"}, "tessivane://signin?handoff=x"},
      {{"a", "b"}, std::nullopt},
      {{}, std::nullopt},
      {{"--flag", "tessivane://x\ty"}, "tessivane://x"},
      // Unicode white space ends the link too: a no-break space and an ideographic space.
      {{"tessivane://a\xC2\xA0" "b"}, "tessivane://a"},
      {{"tessivane://\xE3\x80\x80rest"}, "tessivane://"},
      // The scheme may span two arguments only in the joined text's own way: a blank ends it.
      {{"tessivane:/", "/x"}, std::nullopt},
      // Invalid UTF-8 is kept as it is, never split.
      {{"\xFF tessivane://q\xFF\xC3"}, "tessivane://q\xFF\xC3"},
      {{"prefix-tessivane://in-the-middle"}, "tessivane://in-the-middle"},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_return_link(c.args), c.link) << (c.args.empty() ? "" : c.args.back());
}

TEST_F(Links, SecondLaunchShowsTheOverlaysAndHandsTheLinkOn) {
  on_second_launch({"/usr/bin/tessivane", "tessivane://SignIn?handoff=AbC"}, "/somewhere");
  shell::fake::drain();
  EXPECT_EQ(handed, std::vector<std::string>{"tessivane://SignIn?handoff=AbC"});
  for (const char* l : {"puck", "box", "flyout"}) EXPECT_TRUE(shell::fake::shell().frames[l].visible) << l;
  EXPECT_FALSE(shell::fake::shell().frames["main"].visible);
}

TEST_F(Links, SecondLaunchWithoutALinkOnlyShowsTheOverlays) {
  std::vector<std::string> many(5000, "argument");
  on_second_launch(many, "");
  shell::fake::drain();
  EXPECT_TRUE(handed.empty());
  EXPECT_TRUE(shell::fake::shell().frames["box"].visible);
}

TEST_F(Links, OpenUrlOpensOnlyAllowedTrimmedAddresses) {
  const auto& prefixes = shell::fake::shell().config.allowed_link_prefixes;
  ASSERT_EQ(prefixes.size(), 3u);
  const std::string site = prefixes[0], server = prefixes[1];
  const std::string host_only = site.substr(0, site.size() - 1);  // no closing "/"
  std::string upper = server;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string url;
    std::string error;  // empty: opened
    std::string opened;
  };
  const Case cases[] = {
      {"  " + site + "tessivane/status.html ", "", site + "tessivane/status.html"},
      {"\xE2\x80\x83" + prefixes[2] + "x\n", "", prefixes[2] + "x"},
      {host_only, "that address is not one of ours: " + host_only, ""},
      {host_only + ".evil.example/", "that address is not one of ours: " + host_only + ".evil.example/", ""},
      {upper + "x", "that address is not one of ours: " + upper + "x", ""},
      {" https://evil.example/ ", "that address is not one of ours: https://evil.example/", ""},
      {server + "a\nb", "that address is malformed", ""},
      {server + std::string("a\0b", 3), "that address is malformed", ""},
      {server + "a\x7f", "that address is malformed", ""},
      {server + "a\xC2\x85" "b", "that address is malformed", ""},
      {server + "a\xFF", "that address is malformed", ""},
  };
  for (const auto& c : cases) {
    platform::fake::browser() = {};
    auto a = call("open_url", {{"url", c.url}});
    ASSERT_TRUE(a) << c.url;
    if (c.error.empty()) {
      EXPECT_TRUE(a->ok) << c.url << ": " << a->error;
      EXPECT_EQ(platform::fake::browser().opened, std::vector<std::string>{c.opened});
    } else {
      EXPECT_FALSE(a->ok) << c.url;
      EXPECT_EQ(a->error, c.error);
      EXPECT_TRUE(platform::fake::browser().opened.empty()) << c.url;
    }
  }
}

TEST_F(Links, OpenUrlPassesTheDesktopsRefusalOn) {
  platform::fake::browser().refusal = "no browser is associated with web links on this machine";
  auto a = call("open_url", {{"url", shell::fake::shell().config.allowed_link_prefixes[1] + "x"}});
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->ok);
  EXPECT_EQ(a->error, "no browser is associated with web links on this machine");
}

TEST(UnicodeTrim, BothEnds) {
  EXPECT_EQ(trim_unicode_space(" \t\xE3\x80\x80 a b \xC2\xA0\n"), "a b");
  EXPECT_EQ(trim_unicode_space("   "), "");
  EXPECT_EQ(trim_unicode_space("\xFF "), "\xFF");
}

namespace {

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/qvx-unit-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::string cmd_free_cleanup = path + "/qvx-webview.log";
    ::unlink(cmd_free_cleanup.c_str());
    ::chmod(path.c_str(), 0700);
    ::rmdir((path + "/app").c_str());
    ::rmdir(path.c_str());
  }
};

std::string read_file(const std::string& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST_F(Links, LogJsWritesStderrAndTheFile) {
  TempDir dir;
  shell::fake::shell().config.folders.app_data = dir.path + "/app";
  const std::string msg = std::string("two\nlines and a NUL \0 here", 26);
  ::testing::internal::CaptureStderr();
  std::uint64_t before = unix_seconds();
  auto a = call("log_js", {{"level", "warn"}, {"window", "box"}, {"msg", msg}});
  std::uint64_t after = unix_seconds();
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->ok);
  EXPECT_TRUE(a->value.is_null());
  const std::string line = "[webview:box] warn: " + msg;
  EXPECT_EQ(err, line + "\n");
  std::string file = read_file(dir.path + "/app/qvx-webview.log");
  auto blank = file.find(' ');
  ASSERT_NE(blank, std::string::npos);
  std::uint64_t stamp = std::stoull(file.substr(0, blank));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  EXPECT_EQ(file.substr(blank + 1), line + "\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir.path + "/app/qvx-webview.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir.path + "/app").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A second call appends.
  call("log_js", {{"level", "info"}, {"window", "puck"}, {"msg", "again"}});
  EXPECT_NE(read_file(dir.path + "/app/qvx-webview.log").find("] info: again\n"), std::string::npos);
}

TEST_F(Links, LogJsAnswersNullWhenTheFolderCannotBeWritten) {
  TempDir dir;
  ::chmod(dir.path.c_str(), 0500);
  const bool root = ::geteuid() == 0;  // root writes through any mode
  for (std::string folder : {dir.path + "/app", std::string(), std::string("/proc/qvx-no-such")}) {
    shell::fake::shell().config.folders.app_data = folder;
    ::testing::internal::CaptureStderr();
    auto a = call("log_js", {{"level", "error"}, {"window", "main"}, {"msg", "m"}});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[webview:main] error: m\n");
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->ok) << folder;
    EXPECT_TRUE(a->value.is_null());
    if (!root && !folder.empty()) {
      EXPECT_FALSE(write_page_log(folder, "error", "main", "m").has_value()) << folder;
    }
  }
}

TEST(UnixSeconds, IsNowInWholeSeconds) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  auto s = unix_seconds();
  EXPECT_LE(static_cast<std::int64_t>(s) - now.count(), 1);
  EXPECT_GE(static_cast<std::int64_t>(s) - now.count(), 0);
}

TEST(FetchScope, OnlyTheServerOrigin) {
  const std::vector<std::string> scope = {"https://api.example:8443/*", "https://api.example:8443/**"};
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://api.example:8443/api/tessivane/status", true},
      {"https://api.example:8443", true},
      {"https://API.example:8443/a/b/c?x=1#f", true},
      {"HTTPS://api.example:8443/", true},
      {"http://api.example:8443/", false},
      {"https://api.example/", false},
      {"https://api.example:443/", false},
      {"https://api.example:8443.evil.example/", false},
      {"https://api.example:8443@evil.example/", false},
      {"https://user@api.example:8443/", false},
      {"https://evil.example/?https://api.example:8443/", false},
      {"https://api.example.:8443/", false},
      {"https://api.example:8443\\@evil.example/", false},
      {"https://api.example:8443/a\nb", false},
      {"https://api.example:8443/a b", false},
      {"https://api%2eexample:8443/", false},
      {"https://[::1]:8443/", false},
      {"https://api.example:08443/", true},
      {"https://api.example:99999/", false},
      {"", false},
      {"/relative", false},
  };
  for (const auto& c : cases) EXPECT_EQ(config::url_in_fetch_scope(c.url, scope), c.allowed) << c.url;
  EXPECT_FALSE(config::url_in_fetch_scope("https://api.example:8443/", {"https://api.example:8443/x/*"}));
  EXPECT_FALSE(config::url_in_fetch_scope("https://api.example:8443/", {}));
}
