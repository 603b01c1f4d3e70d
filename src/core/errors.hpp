// How failures below the commands become a command's error text: the error's
// own display text, unchanged, with no prefix of ours.
#pragma once
#include <string>

namespace tessivane {

// A file-system failure by its errno value: "<system text> (os error N)".
std::string io_error_text(int err);

// A failure the shell or a library already described in words.
inline std::string error_text(std::string message) { return message; }

}  // namespace tessivane
