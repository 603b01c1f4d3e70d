// Which of the pages' named font families this desktop has, asked of
// fontconfig the way the webview decides it: a family counts when the font
// fontconfig picks for it carries its name, or the name of a family the
// desktop's configuration binds to it strongly (a metric-compatible
// stand-in). Any weaker substitute the webview refuses, and goes on down
// the stack.
#include <fontconfig/fontconfig.h>
#include <strings.h>
#include <webkit2/webkit2.h>

#include <future>
#include <string>

#include "shell/font_stacks.hpp"
#include "shell/gtk/internal.hpp"

namespace tessivane::shell::gtk {
namespace {

const char* text_of(const FcChar8* s) { return reinterpret_cast<const char*>(s); }

// Whether `family` is `name` or bound to it strongly in `asked`, the pattern
// after the configuration's substitutions.
bool stands_for(const FcChar8* family, const std::string& name, FcPattern* asked) {
  if (strcasecmp(text_of(family), name.c_str()) == 0) return true;
  FcValue value;
  FcValueBinding binding;
  for (int i = 0; FcPatternGetWithBinding(asked, FC_FAMILY, i, &value, &binding) == FcResultMatch; ++i)
    if (value.type == FcTypeString && binding != FcValueBindingWeak && strcasecmp(text_of(value.u.s), text_of(family)) == 0)
      return true;
  return false;
}

bool desktop_has_family(const std::string& name) {
  FcPattern* asked = FcPatternCreate();
  if (!asked) return true;  // unknown: the stack keeps it, as written
  FcPatternAddString(asked, FC_FAMILY, reinterpret_cast<const FcChar8*>(name.c_str()));
  FcConfigSubstitute(nullptr, asked, FcMatchPattern);
  FcDefaultSubstitute(asked);
  FcResult result;
  FcPattern* found = FcFontMatch(nullptr, asked, &result);
  bool has = !found;  // no answer at all: keep the family
  FcChar8* family = nullptr;
  for (int i = 0; found && !has && FcPatternGetString(found, FC_FAMILY, i, &family) == FcResultMatch; ++i)
    has = stands_for(family, name, asked);
  if (found) FcPatternDestroy(found);
  FcPatternDestroy(asked);
  return has;
}

// Asking fontconfig reads its configuration and caches first, which no one
// in this process has needed yet: 10-40 ms, done beside the toolkit's own
// start instead of before the first window.
std::shared_future<std::string>& font_stacks_css() {
  static std::shared_future<std::string> css;
  return css;
}

}  // namespace

void begin_font_stacks() {
  font_stacks_css() = std::async(std::launch::async, [] { return narrowed_font_stacks_css(desktop_has_family); }).share();
}

void install_font_stacks(WebKitUserContentManager* ucm) {
  // One sheet serves every frame; it lives as long as the program.
  static WebKitUserStyleSheet* sheet = [] {
    if (!font_stacks_css().valid()) begin_font_stacks();
    return webkit_user_style_sheet_new(font_stacks_css().get().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
  }();
  webkit_user_content_manager_add_style_sheet(ucm, sheet);
}

}  // namespace tessivane::shell::gtk
