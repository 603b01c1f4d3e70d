/*
 * Passes a cropped image on to the windows as an event, and saves a finished meme as a PNG file. A
 * save runs in a fixed order: decode and check the data, prepare the folder, pick a free name,
 * check the window, show the dialog, write the file. A failing step ends the save with a text for
 * the user, and the steps after it do not run. No state is kept between calls.
 */
#include "meme/meme.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/base64.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/pagelog.hpp"
#include "core/windows.hpp"
#include "shell/shell.hpp"

namespace tessivane {
namespace {

constexpr const char* kMain = "main";
// An array of single bytes rather than a string literal, so sizeof gives 8 with no closing NUL
// counted.
constexpr unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// A variable set to empty text counts as unset, so an empty XDG_CONFIG_HOME still leads to
// ~/.config.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// The value of one `XDG_PICTURES_DIR="..."` line, expanded, when it names an
// absolute folder; user-dirs.dirs is shell syntax and xdg-user-dir accepts
// only "$HOME/..." and absolute forms.
std::optional<std::string> pictures_line(std::string_view line, const std::string& home) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  constexpr std::string_view key = "XDG_PICTURES_DIR";
  if (line.substr(0, key.size()) != key) return std::nullopt;
  line.remove_prefix(key.size());
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  // Refuses longer names that merely begin with the key, such as XDG_PICTURES_DIR_OLD, since "_"
  // stands where "=" must.
  if (line.empty() || line.front() != '=') return std::nullopt;
  line.remove_prefix(1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  if (line.empty() || line.front() != '"') return std::nullopt;
  line.remove_prefix(1);
  std::string out;
  constexpr std::string_view home_var = "$HOME";
  // $HOME must end at a slash, a quote or the end of the line. "$HOMEDIR/x" therefore does not
  // match, and is refused below because it starts with "$" and not "/".
  if (line.substr(0, home_var.size()) == home_var &&
      (line.size() == home_var.size() || line[home_var.size()] == '/' || line[home_var.size()] == '"')) {
    out = home;
    // What remains keeps its slash and is appended to the home folder: with home /home/u,
    // "$HOME/Pics/" becomes /home/u/Pics/ and then /home/u/Pics once trimmed.
    line.remove_prefix(home_var.size());
  } else if (line.empty() || line.front() != '/') {
    return std::nullopt;
  }
  bool closed = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '"') {
      closed = true;
      break;
    }
    // A backslash makes the next character literal, so an escaped quote does not end the value.
    if (c == '\\' && i + 1 < line.size()) c = line[++i];
    out += c;
  }
  // A value without its closing quote is dropped whole; text after the closing quote is ignored.
  if (!closed) return std::nullopt;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// The number of UTF-16 units the text takes; invalid UTF-8 bytes count one.
size_t utf16_units(const std::string& s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length of the sequence; a stray continuation byte counts as a
    // sequence of one.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    if (i + len > s.size()) len = 1;
    // A four-byte sequence lies beyond U+FFFF and takes a surrogate pair, hence two units.
    n += len == 4 ? 2 : 1;
    i += len;
  }
  return n;
}

// "meme-<unix seconds>.png", with "-2", "-3" ... when two memes fall in the
// same second, so the dialog does not open on a name that is taken.
std::string suggested_name(const std::string& folder) {
  const std::string stem = "meme-" + std::to_string(unix_seconds());
  std::string name = stem + ".png";
  // Each round tests the name made by the round before: k = 2 tests the plain name, k = 3 tests
  // "-2". The bound also ends the loop when every test fails with an error.
  for (int k = 2; k < 100; ++k) {
    std::error_code ec;
    // A failed test is treated like a taken name, because exists() returns false on an error too.
    if (!std::filesystem::exists(std::filesystem::path(folder) / name, ec) && !ec) break;
    name = stem + "-" + std::to_string(k) + ".png";
  }
  return name;
}

}  // namespace

std::variant<std::vector<std::uint8_t>, std::string> decode_png_data_url(std::string_view url) {
  const auto comma = url.find(',');
  if (comma == std::string_view::npos) return std::string("that was not a data URL");
  const std::string_view text = url.substr(comma + 1);
  const std::string invalid = "the image data was not valid: ";
  // Checked before decoding, so oversized text never gets a buffer. Four characters carry three
  // bytes: 44,739,244 characters count as 33,554,433 bytes, one over the limit.
  if (text.size() / 4 * 3 > kMaxMemeBytes)
    return invalid + "the image is larger than " + std::to_string(kMaxMemeBytes >> 20) + " MiB";
  auto bytes = base64_decode(text);
  if (auto* e = std::get_if<std::string>(&bytes)) return invalid + *e;
  auto& out = std::get<std::vector<std::uint8_t>>(bytes);
  // The length test comes first, or a short result would be read past its end. Only the signature
  // is compared; the rest of the image is not parsed.
  if (out.size() < sizeof kPngSignature || !std::equal(std::begin(kPngSignature), std::end(kPngSignature), out.begin()))
    return invalid + "it is not a PNG file";
  // The move is needed because out is a reference into the variant; returning it plainly would
  // copy the image.
  return std::move(out);
}

std::optional<std::string> pictures_folder() {
  const auto home = env_text("HOME");
  if (!home) return std::nullopt;
  const std::string config = env_text("XDG_CONFIG_HOME").value_or(*home + "/.config");
  std::optional<std::string> found;
  // A missing file just leaves the stream failed: the loop reads nothing and the default folder is
  // used.
  std::ifstream in(config + "/user-dirs.dirs");
  std::string line;
  // The file is sourced by a shell: the last assignment wins.
  while (std::getline(in, line))
    if (auto v = pictures_line(line, *home)) found = std::move(v);
  return found.value_or(*home + "/Pictures");
}

// Both alternatives are strings, so they are told apart by index: 0 is the folder, 1 the error.
std::variant<std::string, std::string> meme_folder() {
  const auto pictures = pictures_folder();
  if (!pictures) return std::variant<std::string, std::string>(std::in_place_index<1>, "no home folder found");
  const std::string folder = *pictures + "/Tessivane Memes";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // The last test of ec keeps a failed query's own error; only a clean "no" becomes "not a
  // directory".
  if (!ec && !std::filesystem::is_directory(folder, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) return std::variant<std::string, std::string>(std::in_place_index<1>, io_error_text(ec.value()));
  return std::variant<std::string, std::string>(std::in_place_index<0>, folder);
}

std::optional<std::string> deliver_meme_image(const std::string& data, std::uint32_t w, std::uint32_t h) {
  // Tests the prefix alone. The data is not decoded, and w and h are passed on as given.
  if (data.rfind("data:image/", 0) != 0) return std::string("that was not an image");
  shell::Json payload = shell::Json::object();
  payload["data"] = data;
  payload["w"] = w;
  payload["h"] = h;
  shell::emit("qvx:meme-image", payload);
  return std::nullopt;
}

SaveOutcome save_meme(std::string_view data_url) {
  // Decoding comes first, so bad data creates no folder and opens no dialog.
  auto bytes = decode_png_data_url(data_url);
  if (auto* e = std::get_if<std::string>(&bytes)) return {std::nullopt, *e};
  auto folder = meme_folder();
  if (folder.index() == 1) return {std::nullopt, std::get<1>(folder)};
  const std::string& dir = std::get<0>(folder);
  const std::string name = suggested_name(dir);
  // The Windows dialog's buffer holds 1023 UTF-16 units with the NUL.
  if (utf16_units(name) > 1022) return {std::nullopt, "that file name is too long"};
  if (!shell::has_window(kMain)) return {std::nullopt, "the window is not open"};
  if (!shell::native_handle(kMain)) return {std::nullopt, "the settings window has no native handle"};

  // The frames step back while the dialog is open, and come back on every
  // way out when the guard goes.
  TopmostGuard guard = suspend_topmost();
  // The guard lives until the function returns, so the file is written before the frames come
  // back.
  pin_topmost(kMain);
  shell::SaveDialogAnswer chosen = shell::save_file_dialog(kMain, dir, name);
  if (!chosen.error.empty()) return {std::nullopt, chosen.error};
  // Neither path nor error means the player cancelled.
  if (!chosen.path) return {};
  const auto& png = std::get<std::vector<std::uint8_t>>(bytes);
  if (auto e = write_private_file(*chosen.path, png.data(), png.size())) return {std::nullopt, *e};
  return {chosen.path, {}};
}

shell::Answer cmd_deliver_meme_image(const CommandContext&, const Args& a) {
  if (auto e = deliver_meme_image(a.str(0), a.u32(1), a.u32(2))) return shell::answer_error(*e);
  return shell::answer_null();
}

shell::Answer cmd_save_meme(const CommandContext&, const Args& a) {
  SaveOutcome out = save_meme(a.str(0));
  // The error is tested before the path, because a failed save has no path either and would
  // otherwise be answered as a cancel.
  if (!out.error.empty()) return shell::answer_error(out.error);
  if (!out.path) return shell::answer_null();
  return shell::answer_value(path_text(*out.path));
}

}  // namespace tessivane
