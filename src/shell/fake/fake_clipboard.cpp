/*
 * Keeps puts in one static Clipboard that tests read: each successful put joins a history and
 * becomes the current content.
 */
#include "shell/fake/fake_clipboard.hpp"

#include "shell/shell.hpp"

namespace tessivane::shell {
namespace fake {

Clipboard& clipboard() {
  static Clipboard c;
  return c;
}

void reset_clipboard() { clipboard() = Clipboard{}; }

}  // namespace fake

std::optional<std::string> set_clipboard_text(const std::string& text) {
  auto& c = fake::clipboard();
  if (c.fail) return c.fail;
  c.texts.push_back(text);
  c.text = text;
  // The clipboard holds one kind at a time, so a text drops the current image; the pngs history
  // stays.
  c.png.reset();
  return std::nullopt;
}

std::optional<std::string> set_clipboard_png(const std::vector<std::uint8_t>& png) {
  auto& c = fake::clipboard();
  if (c.fail) return c.fail;
  c.pngs.push_back(png);
  c.png = png;
  c.text.reset();
  return std::nullopt;
}

}  // namespace tessivane::shell
