// The data folders: where they fall without HOME, which existing folders are
// refused (another user's, a link, one under a folder others may write in),
// and files that are created new, never through a link or over another file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "config/app_config.hpp"

namespace tessivane::config {
namespace {

namespace fs = std::filesystem;

struct Scratch {
  std::string root;
  Scratch() {
    char tmpl[] = "/tmp/qvx-folders-XXXXXX";
    root = ::mkdtemp(tmpl);
  }
  ~Scratch() { fs::remove_all(root); }
};

// Restores an environment variable when the test ends.
struct EnvGuard {
  std::string name;
  std::optional<std::string> was;
  explicit EnvGuard(const char* n) : name(n) {
    if (const char* v = std::getenv(n)) was = v;
  }
  ~EnvGuard() {
    if (was) ::setenv(name.c_str(), was->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
};

TEST(Folders, WithoutHomeTheyFallUnderThePasswordDatabasesHome) {
  EnvGuard home("HOME"), data("XDG_DATA_HOME"), state("XDG_STATE_HOME");
  ::unsetenv("HOME");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_STATE_HOME");
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  Folders f = data_folders("org.example.app");
  EXPECT_EQ(f.app_data, std::string(pw->pw_dir) + "/.local/share/org.example.app");
  EXPECT_EQ(f.local_data, std::string(pw->pw_dir) + "/.local/state/org.example.app");
  ::setenv("HOME", "relative/home", 1);  // not a folder name: ignored as well
  EXPECT_EQ(data_folders("org.example.app").app_data, f.app_data);
}

TEST(Folders, OursAreMadePrivateAndOthersRefused) {
  Scratch s;
  std::string ours = s.root + "/a/b/c";
  ASSERT_TRUE(make_private_dir(ours));
  struct stat st {};
  ASSERT_EQ(::stat(ours.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::chmod(ours.c_str(), 0755);
  ASSERT_TRUE(make_private_dir(ours));  // ours: made private again
  ::stat(ours.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A link where the folder should be.
  std::string link = s.root + "/link";
  ASSERT_EQ(::symlink(ours.c_str(), link.c_str()), 0);
  EXPECT_FALSE(make_private_dir(link));
  // A folder on the way that anybody may write in, not sticky.
  std::string open_dir = s.root + "/open";
  ASSERT_EQ(::mkdir(open_dir.c_str(), 0700), 0);
  ::chmod(open_dir.c_str(), 0777);
  EXPECT_FALSE(make_private_dir(open_dir + "/inner"));
  // Sticky and open to all (as /tmp): a folder of ours in it is fine, a link is not.
  std::string sticky = s.root + "/sticky";
  ASSERT_EQ(::mkdir(sticky.c_str(), 0700), 0);
  ::chmod(sticky.c_str(), 01777);
  EXPECT_TRUE(make_private_dir(sticky + "/mine"));
  ASSERT_EQ(::symlink(ours.c_str(), (sticky + "/planted").c_str()), 0);
  EXPECT_FALSE(make_private_dir(sticky + "/planted/x"));

  if (::getuid() != 0) GTEST_SKIP() << "planting another user's folder needs root";
  // Another user's folder, as a leaf and on the way.
  std::string theirs = sticky + "/theirs";
  ASSERT_EQ(::mkdir(theirs.c_str(), 0777), 0);
  ::chmod(theirs.c_str(), 0777);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(make_private_dir(theirs));
  EXPECT_FALSE(make_private_dir(theirs + "/org.example.app"));
  ::stat(theirs.c_str(), &st);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_FALSE(fs::exists(theirs + "/org.example.app"));
}

TEST(Folders, NewFilesAreNeverOpenedThroughALinkOrOverAnotherFile) {
  Scratch s;
  std::string target = s.root + "/target";
  std::string link = s.root + "/file";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_LT(open_private_append(link), 0);
  EXPECT_FALSE(fs::exists(target));
  // A new file replaces a link left at its name, never writes through it.
  int fd = create_private_file(link);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(link)));
  struct stat st {};
  ::stat(link.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int app = open_private_append(link);
  EXPECT_GE(app, 0);
  ::close(app);
  if (::getuid() != 0) GTEST_SKIP() << "planting another user's file needs root";
  std::string theirs = s.root + "/theirs.log";
  fd = ::open(theirs.c_str(), O_WRONLY | O_CREAT, 0666);
  ::close(fd);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  EXPECT_LT(open_private_append(theirs), 0);
}

}  // namespace
}  // namespace tessivane::config
