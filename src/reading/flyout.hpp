// The flyout's two commands: where it goes beside the box, and showing it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/command.hpp"
#include "platform/platform.hpp"

namespace tessivane {

// Physical pixels between the box and the flyout, not scaled: the point is
// only that the two never touch.
inline constexpr std::int32_t kFlyoutGap = 8;

// One side considered for the flyout, with the pixels it has to spare.
struct PlacementCandidate {
  std::string side;
  std::int32_t x = 0, y = 0;
  std::int32_t room = 0;
};

struct FlyoutPlacement {
  std::int32_t x = 0, y = 0;
  std::string side;                  // "right", "left", "below", "above" or "clamped"
  std::vector<std::string> options;  // sides with room, roomiest first
};

// The sides of the box (outer rectangle) with room for a flyout of fw x fh on
// the monitor's full bounds; `prefer` wins when it is one of them. With no
// room anywhere the flyout is clamped onto the monitor, over the box.
FlyoutPlacement choose_flyout_place(const platform::Rect& box, std::int32_t fw, std::int32_t fh,
                                    const platform::Monitor& monitor, const std::optional<std::string>& prefer);

shell::Json placement_json(const FlyoutPlacement& p);

shell::Answer cmd_place_flyout(const CommandContext&, const Args&);
shell::Answer cmd_show_flyout(const CommandContext&, const Args&);

}  // namespace tessivane
