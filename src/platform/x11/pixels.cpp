#include "platform/x11/pixels.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tessivane::platform::x11 {
namespace {

// The usual layout, B, G, R, X in memory, to R, G, B, 255. Where the
// processor has AVX2 one byte shuffle turns eight pixels at a time; elsewhere
// a plain loop over 32-bit words without aliasing, which the compiler turns
// into vector code of its own. A row's last pixels are turned by one more
// vector over its last eight rather than by the plain loop: straight after
// 256-bit code the plain loop's 128-bit code waited on the vector state,
// and in a profile of the default box those few pixels took a third of the
// conversion.
__attribute__((optimize("O3"))) void bgrx_to_rgba_plain(const std::uint32_t* __restrict src,
                                                        std::uint32_t* __restrict dst, int n) {
  for (int x = 0; x < n; ++x) {
    const std::uint32_t p = src[x];
    dst[x] = ((p >> 16) & 0xffu) | (p & 0xff00u) | ((p & 0xffu) << 16) | 0xff000000u;
  }
}
#if defined(__x86_64__)
__attribute__((target("avx2"))) void bgrx_to_rgba_avx2(const std::uint32_t* __restrict src,
                                                       std::uint32_t* __restrict dst, int n) {
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15, 2, 1, 0, 3, 6, 5, 4, 7,
                                         10, 9, 8, 11, 14, 13, 12, 15);
  const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xff000000u));
  const auto turn = [&](int x) __attribute__((target("avx2"))) {
    const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + x));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + x), _mm256_or_si256(_mm256_shuffle_epi8(p, order), alpha));
  };
  if (n < 8) {
    _mm256_zeroupper();
    return bgrx_to_rgba_plain(src, dst, n);
  }
  int x = 0;
  for (; x + 8 <= n; x += 8) turn(x);
  // Source and destination never overlap, so turning a pixel twice is harmless.
  if (x < n) turn(n - 8);
}
const bool kAvx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
#endif

}  // namespace

void bgrx_to_rgba(const std::uint32_t* src, std::uint32_t* dst, int n) {
#if defined(__x86_64__)
  if (kAvx2) return bgrx_to_rgba_avx2(src, dst, n);
#endif
  bgrx_to_rgba_plain(src, dst, n);
}

}  // namespace tessivane::platform::x11
