// UTF-8 text as players type it: white space by Unicode's rules, code
// points, lower-casing. Window titles and typed lines both need these.
#pragma once
#include <string>
#include <string_view>

namespace tessivane {

// Whether the text is empty or only Unicode white space.
bool is_blank(std::string_view text);
// The code points of UTF-8 text (ill-formed bytes become U+FFFD).
std::u32string decode_utf8(std::string_view text);
// The text without the Unicode white space at either end.
std::string_view trim_blank(std::string_view text);
// Full Unicode lower-casing of UTF-8 text (ill-formed bytes become U+FFFD).
std::string lower_case(std::string_view text);

}  // namespace tessivane
