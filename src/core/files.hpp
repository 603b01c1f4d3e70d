// Writing the files the program makes for the user (captures, memes).
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace tessivane {

// Creates or replaces the file at `path` with exactly these bytes, readable
// and writable by the user alone (0600). A symbolic link at the path is
// refused rather than followed, so the write cannot be steered elsewhere.
// Nothing, or the file-system error's text.
std::optional<std::string> write_private_file(const std::string& path, const std::uint8_t* data, size_t len);

// A path as text for a page: Linux paths are bytes and answers are JSON
// text, so bytes that are not UTF-8 become replacement characters.
std::string path_text(const std::string& raw);

}  // namespace tessivane
