// A page's bridge message, read from its JSON text. Kept free of GTK so the
// parsing can be tested and fuzzed on its own.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace tessivane::shell {

// Deeper than this, a message is refused before it is parsed: copying or
// writing a JSON value recurses once per level, and a page can send any
// depth it likes.
constexpr int kMaxMessageDepth = 256;

struct BridgeMessage {
  enum class Kind { Invoke, Emit, Shell };
  Kind kind = Kind::Invoke;
  std::string name;    // invoke: the command
  std::string op;      // shell: the operation
  Json args;           // invoke and shell: always an object
  std::string event;   // emit: the event name
  std::optional<std::string> target;  // emit: one window, else all
  Json payload;        // emit
};

// True when no array or object in the text nests deeper than `limit`.
// Brackets inside strings do not count.
bool nesting_within(std::string_view text, int limit);

// The message, or the error text the page is answered with.
struct ParsedMessage {
  std::optional<BridgeMessage> message;
  std::string error;
};
// A message may come with a text beside it: its "attach" names the member of
// its args that the text fills, so a long text crosses as itself, neither
// escaped into the JSON by the page nor parsed out of it here.
ParsedMessage parse_bridge_message(std::string_view text, std::optional<std::string> attached = std::nullopt);

}  // namespace tessivane::shell
