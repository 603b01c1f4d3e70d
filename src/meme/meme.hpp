// The meme composer's native half: the crop from the snip overlay handed to
// the settings panel, and a finished meme saved where the player chooses.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/command.hpp"

namespace tessivane {

// The largest meme file accepted (decoded bytes). The composer's 600 x 420
// stage makes well under a megabyte; the cap keeps a runaway page from
// making the core hold and write arbitrary amounts.
inline constexpr size_t kMaxMemeBytes = 32u << 20;

// The PNG file inside a data URL: the Base64 text after the first ",",
// decoded strictly; it must be a PNG file no larger than kMaxMemeBytes.
std::variant<std::vector<std::uint8_t>, std::string> decode_png_data_url(std::string_view url);

// The user's pictures folder the way xdg-user-dir finds it: XDG_PICTURES_DIR
// from user-dirs.dirs in $XDG_CONFIG_HOME (else ~/.config), else ~/Pictures.
// Nothing when there is no home folder.
std::optional<std::string> pictures_folder();
// "Tessivane Memes" in the pictures folder, created with its parents when
// missing. The folder, or the error for the user.
std::variant<std::string, std::string> meme_folder();

// Hands the crop to every window as "qvx:meme-image" {data, w, h}.
std::optional<std::string> deliver_meme_image(const std::string& data, std::uint32_t w, std::uint32_t h);

// Save As for a meme: the folder prepared, the dialog shown over the
// settings window with the frames out of always-on-top, the file written.
// The path, nothing when the player cancelled, or the error for the user.
struct SaveOutcome {
  std::optional<std::string> path;
  std::string error;  // non-empty: failed
};
SaveOutcome save_meme(std::string_view data_url);

shell::Answer cmd_deliver_meme_image(const CommandContext&, const Args&);
shell::Answer cmd_save_meme(const CommandContext&, const Args&);

}  // namespace tessivane
