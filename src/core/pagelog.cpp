#include "core/pagelog.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "config/app_config.hpp"

namespace tessivane {

std::uint64_t unix_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::optional<std::string> write_page_log(const std::string& folder, const std::string& level,
                                          const std::string& window, const std::string& msg) {
  std::string line = "[webview:" + window + "] " + level + ": " + msg;
  // Written by length: a message may hold NUL characters, which "%s" would cut.
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
  if (folder.empty()) return std::nullopt;
  // The log may hold what pages report about the user's session: it is
  // written only in a folder of ours, to a file of ours.
  if (!config::make_private_dir(folder)) return std::nullopt;
  std::string path = folder + "/qvx-webview.log";
  int fd = config::open_private_append(path);
  if (fd < 0) return std::nullopt;
  std::string record = std::to_string(unix_seconds()) + " " + line + "\n";
  const char* p = record.data();
  size_t left = record.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
  return path;
}

shell::Answer cmd_log_js(const CommandContext&, const Args& a) {
  write_page_log(shell::configuration().folders.app_data, a.str(0), a.str(1), a.str(2));
  return shell::answer_null();
}

}  // namespace tessivane
