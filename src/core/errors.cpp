/*
 * Formats an errno value; ENOENT on Linux ends in "(os error 2)".
 */
#include "core/errors.hpp"

#include <cstring>

namespace tessivane {

std::string io_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

}  // namespace tessivane
