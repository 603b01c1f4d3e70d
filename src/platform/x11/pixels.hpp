// Turning the X server's usual pixels into the frames' R, G, B, A.
#pragma once

#include <cstdint>

namespace tessivane::platform::x11 {

// `n` pixels of B, G, R, X in memory to R, G, B, 255. The two buffers
// never overlap; `dst` is written only within its `n` pixels.
void bgrx_to_rgba(const std::uint32_t* src, std::uint32_t* dst, int n);

}  // namespace tessivane::platform::x11
