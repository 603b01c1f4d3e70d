// The fake shell's clipboard: what was put there, and a switch that makes
// the next puts fail. Tests reset it in their set-up.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessivane::shell::fake {

struct Clipboard {
  std::vector<std::string> texts;  // every text put there, in order
  std::vector<std::vector<std::uint8_t>> pngs;
  // What the clipboard holds now: the last text or image put there.
  std::optional<std::string> text;
  std::optional<std::vector<std::uint8_t>> png;
  // While set, every put fails with this text and changes nothing.
  std::optional<std::string> fail;
};

Clipboard& clipboard();
void reset_clipboard();

}  // namespace tessivane::shell::fake
