#include "platform/fake/fake_keyboard.hpp"

#include "platform/fake/fake_keys.hpp"
#include "platform/platform.hpp"

namespace tessivane::platform {
namespace fake {

Keyboard& keyboard() {
  static Keyboard k;
  return k;
}

void reset_keyboard() { keyboard() = Keyboard{}; }

}  // namespace fake

bool press_key(std::uint32_t key, bool ctrl) {
  auto& k = fake::keyboard();
  std::string name = key == kKeyEnter ? "Enter" : std::string(1, static_cast<char>(key));
  k.log.push_back(std::string("key:") + (ctrl ? "ctrl+" : "") + name);
  if (k.refuse_keys.count(key)) return false;
  // A plain key of ours takes the press, as a grab on the desktop would.
  if (!ctrl && fake::typed_key_taken(name)) k.log.push_back("taken:" + name);
  return true;
}

bool type_character(char32_t c) {
  auto& k = fake::keyboard();
  if (k.accept_chars && k.typed.size() >= *k.accept_chars) {
    k.log.push_back("refused:" + std::to_string(static_cast<std::uint32_t>(c)));
    return false;
  }
  // Keys of ours in the tests are ASCII characters.
  if (c > U' ' && c < 0x7F && fake::typed_key_taken(std::string(1, static_cast<char>(c)))) {
    k.log.push_back("taken:" + std::to_string(static_cast<std::uint32_t>(c)));
    return true;
  }
  k.typed += c;
  k.log.push_back("char:" + std::to_string(static_cast<std::uint32_t>(c)));
  return true;
}

void finish_typing() { fake::keyboard().log.push_back("finish"); }

}  // namespace tessivane::platform
