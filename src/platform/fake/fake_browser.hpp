// The fake desktop's default browser: it records what it was asked to open,
// or refuses with a scripted error text.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace tessivane::platform::fake {

struct Browser {
  std::vector<std::string> opened;
  std::optional<std::string> refusal;  // set: every open fails with it
};

Browser& browser();  // reset by assigning Browser{}

}  // namespace tessivane::platform::fake
