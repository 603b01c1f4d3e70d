#include "shell/font_stacks.hpp"

#include <algorithm>
#include <array>

namespace tessivane::shell {

const std::vector<PageFontStack>& page_font_stacks() {
  static const std::vector<PageFontStack> stacks = {
      // the settings panel, the wizard, the puck and the language map
      {"--qvx-ui-font", {"Segoe UI", "Inter", "system-ui", "sans-serif"}},
      // the box and the flyout after their script packs, and the snip overlay
      {"--qvx-text-font", {"Segoe UI", "system-ui", "sans-serif"}},
  };
  return stacks;
}

bool generic_font_family(const std::string& family) {
  static constexpr std::array<const char*, 13> kGeneric = {
      "serif",        "sans-serif", "monospace",  "cursive", "fantasy", "system-ui", "ui-serif",
      "ui-sans-serif", "ui-monospace", "ui-rounded", "emoji",   "math",    "fangsong"};
  return std::any_of(kGeneric.begin(), kGeneric.end(), [&](const char* g) { return family == g; });
}

// The webview asks fontconfig for "system-ui" as it would for a named family
// and refuses a weaker substitute, as it does for a name: on a desktop
// without the fonts fontconfig lists for it, every size and weight laid out
// paid for that refused match before the next family in the stack.
namespace {
bool looked_up_like_a_name(const std::string& family) { return family == "system-ui"; }
}  // namespace

std::string narrowed_font_stacks_css(const std::function<bool(const std::string& family)>& installed) {
  std::string css = ":root {";
  for (const PageFontStack& stack : page_font_stacks()) {
    std::string value;
    for (const std::string& family : stack.families) {
      const bool generic = generic_font_family(family);
      if ((!generic || looked_up_like_a_name(family)) && !installed(family)) continue;
      if (!value.empty()) value += ", ";
      // The names are ours and hold no quote or backslash.
      value += generic ? family : "\"" + family + "\"";
    }
    css += " " + stack.property + ": " + value + ";";
  }
  return css + " }";
}

}  // namespace tessivane::shell
