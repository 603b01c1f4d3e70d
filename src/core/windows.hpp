// Small window operations the other native parts share.
#pragma once
#include <string>

namespace tessivane {

// The window's manager stops offering it maximise. Nothing without a window.
void drop_maximize_box(const std::string& label);

}  // namespace tessivane
