// The fake desktop's keyboard: every synthetic key in order, and switches
// that make keys fail. Tests reset it in their set-up.
#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tessivane::platform::fake {

struct Keyboard {
  // "key:Enter", "key:ctrl+V", "char:233" (the code point), "finish";
  // "taken:233" / "taken:T" after a key that a registered shortcut of ours
  // took instead of the focused window (see fake::typed_key_taken); tests
  // may add their own entries (pauses) to see the order.
  std::vector<std::string> log;
  std::u32string typed;  // every character the focused window got, in order
  // Keys ('A'..'Z', kKeyEnter) whose presses fail, with or without Ctrl.
  std::set<std::uint32_t> refuse_keys;
  // Only this many characters are accepted; the next one fails.
  std::optional<size_t> accept_chars;
};

Keyboard& keyboard();
void reset_keyboard();

}  // namespace tessivane::platform::fake
