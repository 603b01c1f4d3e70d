// The page log and the clock it stamps lines with.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/command.hpp"

namespace tessivane {

// Whole seconds since 1970; 0 before it.
std::uint64_t unix_seconds();

// Writes "[webview:<window>] <level>: <msg>" to stderr and appends it, after
// the Unix seconds and a blank, to "qvx-webview.log" in `folder`. Returns the
// file's path, or nothing when the file could not be written; never fails.
std::optional<std::string> write_page_log(const std::string& folder, const std::string& level,
                                          const std::string& window, const std::string& msg);

shell::Answer cmd_log_js(const CommandContext&, const Args&);

}  // namespace tessivane
