/*
 * Writes a byte buffer to a file only the user can access, and makes path bytes fit for JSON text.
 */
#include "core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "core/errors.hpp"

namespace tessivane {

std::optional<std::string> write_private_file(const std::string& path, const std::uint8_t* data, size_t len) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return io_error_text(errno);
  // A file of the same name may predate us with a wider mode.
  ::fchmod(fd, 0600);
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is saved first because close may overwrite it. A write of zero bytes sets no errno,
      // so it is reported as EIO.
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      return io_error_text(err);
    }
    // write may take fewer bytes than asked; the loop goes on with the rest.
    data += n;
    len -= static_cast<size_t>(n);
  }
  // Some file systems report a failed write only on close.
  if (::close(fd) != 0) return io_error_text(errno);
  return std::nullopt;
}

std::string path_text(const std::string& raw) {
  // Invalid bytes are replaced while dumping; parsing the result back removes the quotes and
  // escapes.
  const std::string quoted = nlohmann::json(raw).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return nlohmann::json::parse(quoted).get<std::string>();
}

}  // namespace tessivane
