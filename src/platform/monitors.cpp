// What every backend derives from its monitor list the same way.
#include "platform/platform.hpp"

namespace tessivane::platform {

std::optional<Monitor> primary_monitor() {
  for (auto& m : monitors())
    if (m.primary) return m;
  return std::nullopt;
}

std::optional<Monitor> monitor_at(std::int32_t x, std::int32_t y) {
  for (auto& m : monitors())
    if (x >= m.x && y >= m.y && x < m.x + static_cast<std::int64_t>(m.width) &&
        y < m.y + static_cast<std::int64_t>(m.height))
      return m;
  return std::nullopt;
}

}  // namespace tessivane::platform
