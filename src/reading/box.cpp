#include "reading/box.hpp"

#include "core/state.hpp"

namespace tessivane {

shell::Answer cmd_is_dragging(const CommandContext&, const Args&) { return shell::answer_value(DRAGGING.load()); }

}  // namespace tessivane
