// libFuzzer over the page bridge's message parsing: whatever text a page
// posts, parsing ends with a message or an error text and never with a crash,
// and a message that nests deeper than the bound is never accepted, so every
// later copy or dump of it stays shallow.
#include "shell/bridge_message.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {
using tessivane::shell::Json;

void require(bool ok) {
  if (!ok) std::abort();
}

// Depth by walking the value itself (bounded: the parser let it through).
int depth_of(const Json& v) {
  if (!v.is_structured()) return 0;
  int deepest = 0;
  for (const auto& child : v) deepest = std::max(deepest, depth_of(child));
  return deepest + 1;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = tessivane::shell::parse_bridge_message(text);
  if (!parsed.message) {
    require(!parsed.error.empty());
    return 0;
  }
  require(parsed.error.empty());
  require(tessivane::shell::nesting_within(text, tessivane::shell::kMaxMessageDepth));
  const auto& m = *parsed.message;
  require(m.args.is_object());
  // What the shell does next with a message: copies and dumps.
  Json copy = m.args;
  Json payload = m.payload;
  require(depth_of(copy) < tessivane::shell::kMaxMessageDepth);
  require(depth_of(payload) < tessivane::shell::kMaxMessageDepth);
  (void)copy.dump(-1, ' ', false, Json::error_handler_t::replace);
  (void)payload.dump(-1, ' ', false, Json::error_handler_t::replace);
  return 0;
}
