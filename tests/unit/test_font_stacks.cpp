// The pages' font stacks narrowed to the families a desktop has, and the
// pages themselves: every stack they set reaches them through its property,
// with the stack the shell narrows as the fallback.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>

#include "config/assets.hpp"
#include "shell/font_stacks.hpp"

namespace tessivane::shell {
namespace {

TEST(FontStacks, LeaveOutOnlyTheNamedFamiliesTheDesktopLacks) {
  struct Case {
    std::set<std::string> installed;
    std::string css;
  };
  const Case cases[] = {
      {{}, R"(:root { --qvx-ui-font: sans-serif; --qvx-text-font: sans-serif; })"},
      {{"Inter"}, R"(:root { --qvx-ui-font: "Inter", sans-serif; --qvx-text-font: sans-serif; })"},
      // A desktop with a font fontconfig gives for system-ui (Cantarell on GNOME).
      {{"system-ui"}, R"(:root { --qvx-ui-font: system-ui, sans-serif; --qvx-text-font: system-ui, sans-serif; })"},
      {{"Segoe UI", "Inter", "system-ui"},
       R"(:root { --qvx-ui-font: "Segoe UI", "Inter", system-ui, sans-serif; --qvx-text-font: "Segoe UI", system-ui, sans-serif; })"},
  };
  for (const Case& c : cases) {
    std::set<std::string> asked;
    std::string css = narrowed_font_stacks_css([&](const std::string& family) {
      asked.insert(family);
      return c.installed.count(family) > 0;
    });
    EXPECT_EQ(css, c.css);
    // The other generic families are never looked up: they always resolve.
    EXPECT_EQ(asked, (std::set<std::string>{"Segoe UI", "Inter", "system-ui"}));
  }
}

// Every var() of a stack property in the embedded pages falls back to the
// stack the shell narrows, and no page writes a stack the shell cannot
// narrow: otherwise the page and the shell disagree on the look.
TEST(FontStacks, ThePagesReadEachStackThroughItsProperty) {
  std::map<std::string, std::string> written;
  for (const PageFontStack& s : page_font_stacks()) {
    std::string text;
    for (const std::string& f : s.families) {
      if (!text.empty()) text += ", ";
      text += generic_font_family(f) ? f : (f.find(' ') != std::string::npos ? "\"" + f + "\"" : f);
    }
    written[s.property] = text;
  }
  const std::regex use(R"(var\((--qvx-[a-z]+-font), ([^)]*)\))");
  int uses = 0;
  for (const std::string& key : config::asset_keys(config::embedded_assets())) {
    if (!key.ends_with(".css") && !key.ends_with(".html")) continue;
    std::string text = config::asset_get(config::embedded_assets(), key).value_or("");
    for (std::sregex_iterator m(text.begin(), text.end(), use), end; m != end; ++m, ++uses) {
      ASSERT_TRUE(written.count((*m)[1])) << key << ": " << (*m)[1] << " is not a stack the shell narrows";
      EXPECT_EQ((*m)[2], written[(*m)[1]]) << key;
    }
    // What is left once the uses are gone names "Segoe UI" only in the stacks of symbols and runes.
    std::string rest = std::regex_replace(text, use, "");
    for (size_t at = rest.find("\"Segoe UI\""); at != std::string::npos; at = rest.find("\"Segoe UI\"", at + 1))
      ADD_FAILURE() << key << ": a font stack outside its property: " << rest.substr(at, 60);
  }
  EXPECT_GT(uses, 0);
}

}  // namespace
}  // namespace tessivane::shell
