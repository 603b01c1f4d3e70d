// The pages' text font stacks, narrowed to what this desktop has. Kept free
// of GTK and fontconfig so the narrowing can be tested on its own.
//
// Each stack reaches the pages through a custom property, which they read
// with the whole stack as its fallback ("var(--qvx-ui-font, "Segoe UI",
// Inter, system-ui, sans-serif)"). The engine skips a named family the
// desktop lacks anyway, but finding that out costs it a fontconfig match of
// every family fontconfig substitutes, once for each size and weight laid
// out: about a tenth of a second of the web process's time at a start. Left out of the stack, the
// family costs nothing and the text is drawn in the same font.
#pragma once
#include <functional>
#include <string>
#include <vector>

namespace tessivane::shell {

struct PageFontStack {
  std::string property;               // "--qvx-ui-font"
  std::vector<std::string> families;  // in the pages' order, generic families last
};

// The stacks as the pages write them.
const std::vector<PageFontStack>& page_font_stacks();

// CSS keywords that name no installed family, written without quotes. They
// stay in a stack, except "system-ui" where the desktop lacks its fonts.
bool generic_font_family(const std::string& family);

// A style sheet setting each stack's property to the stack without the named
// families `installed` says the desktop does not have.
std::string narrowed_font_stacks_css(const std::function<bool(const std::string& family)>& installed);

}  // namespace tessivane::shell
