#include "platform/fake/fake_keyboard.hpp"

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
  return k.refuse_keys.count(key) == 0;
}

bool type_character(char32_t c) {
  auto& k = fake::keyboard();
  if (k.accept_chars && k.typed.size() >= *k.accept_chars) {
    k.log.push_back("refused:" + std::to_string(static_cast<std::uint32_t>(c)));
    return false;
  }
  k.typed += c;
  k.log.push_back("char:" + std::to_string(static_cast<std::uint32_t>(c)));
  return true;
}

void finish_typing() { fake::keyboard().log.push_back("finish"); }

}  // namespace tessivane::platform
