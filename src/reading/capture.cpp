#include "reading/capture.hpp"
#include "core/errors.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "config/app_config.hpp"
#include "core/files.hpp"
#include "core/pagelog.hpp"
#include "core/png.hpp"

namespace tessivane {
namespace {

constexpr const char* kBox = "box";

// Nearest integer with halves away from zero, saturating at the 32-bit
// limits; NaN gives 0.
std::int64_t scaled_inset(double css, double scale) {
  double v = std::round(css * scale);
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int64_t>(v);
}

std::int32_t saturate(std::int64_t v) {
  if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

// Copies the box's crop into `frame`; the text of the first step that failed.
std::optional<std::string> copy_box(platform::RgbaFrame& frame) {
  auto rect = reading_rect();
  if (auto* e = std::get_if<std::string>(&rect)) return *e;
  const auto& r = std::get<platform::Rect>(rect);
  return platform::capture_screen_rect_into(frame, r.x, r.y, r.w, r.h);
}

// Brightness with weights that add up to 256, truncated per pixel; `r` and
// `b` are the bytes of red and blue (0 and 2, or 2 and 0 for B, G, R, X).
inline std::uint32_t brightness(const std::uint8_t* p, int r, int b) { return (77u * p[r] + 150u * p[1] + 29u * p[b]) >> 8; }

// Adds the brightness of each of the `n` pixels of a row to `sums`. With
// AVX2, eight pixels at a time: bytes 0 and 2, then 1 and 3, as pairs of
// 16-bit lanes that one multiply-add each weighs. Elsewhere a plain loop
// that the compiler turns into vector code of its own.
__attribute__((optimize("O3"))) void add_row_brightness_plain(const std::uint8_t* __restrict row,
                                                             std::uint32_t* __restrict sums, std::int64_t n, bool bgrx) {
  const int r = bgrx ? 2 : 0, b = bgrx ? 0 : 2;
  for (std::int64_t x = 0; x < n; ++x) sums[x] += brightness(row + x * 4, r, b);
}
#if defined(__x86_64__)
__attribute__((target("avx2"))) void add_row_brightness_avx2(const std::uint8_t* row, std::uint32_t* sums,
                                                             std::int64_t n, bool bgrx) {
  const __m256i low = _mm256_set1_epi32(0x00ff00ff);
  const __m256i rb = _mm256_set1_epi32(bgrx ? (77 << 16) | 29 : (29 << 16) | 77), ga = _mm256_set1_epi32(150);
  const auto weigh = [&](__m256i p) __attribute__((target("avx2"))) {
    const __m256i y = _mm256_add_epi32(_mm256_madd_epi16(_mm256_and_si256(p, low), rb),
                                       _mm256_madd_epi16(_mm256_and_si256(_mm256_srli_epi32(p, 8), low), ga));
    return _mm256_srli_epi32(y, 8);
  };
  std::int64_t x = 0;
  for (; x + 8 <= n; x += 8) {
    const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + x * 4));
    auto* at = reinterpret_cast<__m256i*>(sums + x);
    _mm256_storeu_si256(at, _mm256_add_epi32(_mm256_loadu_si256(at), weigh(p)));
  }
  if (x == n) return;
  // The last pixels through masked lanes, not the plain loop: its 128-bit
  // code straight after 256-bit code waits on the vector state.
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n - x)), lanes);
  const __m256i p = _mm256_maskload_epi32(reinterpret_cast<const int*>(row + x * 4), mask);
  auto* at = reinterpret_cast<int*>(sums + x);
  _mm256_maskstore_epi32(at, mask, _mm256_add_epi32(_mm256_maskload_epi32(at, mask), weigh(p)));
}
const bool kAvx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
#endif
void add_row_brightness(const std::uint8_t* row, std::uint32_t* sums, std::int64_t n, bool bgrx) {
#if defined(__x86_64__)
  if (kAvx2) return add_row_brightness_avx2(row, sums, n, bgrx);
#endif
  add_row_brightness_plain(row, sums, n, bgrx);
}

// Pixel bounds [lo, hi) of cell k of 32 over n pixels; never empty.
inline void cell_bounds(std::int64_t k, std::int64_t n, std::int64_t& lo, std::int64_t& hi) {
  lo = (k * n) >> 5;
  hi = std::min(std::max(((k + 1) * n) >> 5, lo + 1), n);
}

}  // namespace

std::variant<platform::Rect, std::string> reading_rect_of(const platform::Rect& outer, double scale) {
  const std::int64_t b = scaled_inset(BOX_GUTTER_CSS, scale);
  const std::int64_t p = scaled_inset(BOX_BORDER_CSS, scale);
  const std::int64_t t = scaled_inset(BOX_BAR_CSS, scale);
  const std::int64_t w = std::int64_t{outer.w} - 2 * (b + p);
  if (w < 8) return std::string("the box is too small to read");
  const std::int64_t h = std::int64_t{outer.h} - (2 * b + p + t);
  if (h < 8) return std::string("the box is too small to read");
  return platform::Rect{saturate(std::int64_t{outer.x} + b + p), saturate(std::int64_t{outer.y} + b + t),
                        saturate(w), saturate(h)};
}

std::variant<platform::Rect, std::string> reading_rect() {
  if (!shell::has_window(kBox)) return std::string("the box is not open");
  auto outer = shell::window_rect(kBox);
  if (!outer) return std::string("could not read the box window's position and size");
  auto scale = shell::scale_factor(kBox);
  if (!scale) return std::string("could not read the box window's scale factor");
  return reading_rect_of(*outer, *scale);
}

FrameSignature frame_signature(std::span<const std::uint8_t> rgba, std::int32_t w, std::int32_t h) {
  // A buffer shorter than its stated size would be read past its end; such a
  // frame has nothing to measure.
  if (w <= 0 || h <= 0 || rgba.size() / 4 / static_cast<size_t>(w) < static_cast<size_t>(h)) return FrameSignature{};
  return view_signature({rgba.data(), w, h, false});
}

// Per cell row, each column's brightness is summed down the rows first (one
// vector pass along every row), then the columns of each cell are added up.
// Narrow or short frames reuse rows or columns in neighbouring cells. A view
// of tiles is summed tile by tile; black adds nothing.
FrameSignature view_signature(const platform::PixelView& view) {
  FrameSignature sig{};
  const std::int64_t W = view.width, H = view.height;
  if (W <= 0 || H <= 0 || (!view.pixels && view.tiles.empty())) return sig;
  const platform::PixelTile whole{view.pixels, 0, 0, view.width, view.height};
  const std::span<const platform::PixelTile> tiles = view.pixels ? std::span(&whole, 1) : view.tiles;
  const bool bgrx = view.pixels ? view.bgrx : true;
  std::int64_t col_lo[32], col_hi[32];
  for (int j = 0; j < 32; ++j) cell_bounds(j, W, col_lo[j], col_hi[j]);
  std::vector<std::uint32_t> columns(static_cast<size_t>(W));
  for (int i = 0; i < 32; ++i) {
    std::int64_t r0, r1;
    cell_bounds(i, H, r0, r1);
    std::fill(columns.begin(), columns.end(), 0u);
    for (const platform::PixelTile& t : tiles) {
      const std::int64_t x0 = std::max<std::int64_t>(t.x, 0), x1 = std::min<std::int64_t>(std::int64_t{t.x} + t.width, W);
      const std::int64_t y0 = std::max<std::int64_t>(r0, t.y), y1 = std::min<std::int64_t>(r1, std::int64_t{t.y} + t.height);
      for (std::int64_t r = y0; r < y1 && x0 < x1; ++r)
        add_row_brightness(t.pixels + static_cast<size_t>((r - t.y) * t.width + (x0 - t.x)) * 4,
                           columns.data() + x0, x1 - x0, bgrx);
    }
    for (int j = 0; j < 32; ++j) {
      std::uint64_t sum = 0;
      for (std::int64_t c = col_lo[j]; c < col_hi[j]; ++c) sum += columns[static_cast<size_t>(c)];
      const std::uint64_t count = static_cast<std::uint64_t>(r1 - r0) * static_cast<std::uint64_t>(col_hi[j] - col_lo[j]);
      sig[static_cast<size_t>(32 * i + j)] = static_cast<std::uint8_t>(count ? sum / count : 0);
    }
  }
  return sig;
}

bool frame_changed(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return true;
  if (a.empty()) return false;
  std::uint64_t sum = 0;
  for (size_t k = 0; k < a.size(); ++k) sum += static_cast<std::uint64_t>(std::abs(int{a[k]} - int{b[k]}));
  return static_cast<double>(sum) / static_cast<double>(a.size()) > 2.0;
}

std::variant<CaptureResult, std::string> capture_box(bool force) {
  // A frame being dragged would be read in mid-flight: answer unchanged and
  // leave the screen and the last signature alone.
  if (DRAGGING.load()) return CaptureResult{};
  // The frame buffer is kept for the next capture: an automatic read comes
  // every few seconds, and fresh pages for it each time cost more than the
  // copy itself. It holds one box's pixels, never more.
  thread_local platform::RgbaFrame frame;
  auto rect = reading_rect();
  if (auto* e = std::get_if<std::string>(&rect)) return *e;
  const auto& r = std::get<platform::Rect>(rect);
  // The signature is taken from the copy as the server left it; only a frame
  // that is sent becomes R, G, B, A.
  bool changed = false, unreadable = false;
  auto copied = platform::capture_screen_rect_view(frame, r.x, r.y, r.w, r.h, [&](const platform::PixelView& v) {
    const FrameSignature sig = view_signature(v);
    {
      auto last = hold(state().last_frame);
      if (!last) {
        unreadable = true;
        return;
      }
      // Each capture is compared with the one just before it, so a slow drift
      // never adds up to a change.
      changed = !last->has_value() || frame_changed(**last, sig);
      *last = sig;
    }
    if (changed || force) platform::frame_from_view(v, frame);
  });
  if (copied) return *copied;
  if (unreadable) return std::string("frame state unreadable");
  if (!changed && !force) return CaptureResult{};
  shell::emit("qvx:activity", shell::Json::object());
  auto png = encode_png(frame.rgba.data(), frame.rgba.size(), frame.width, frame.height);
  if (auto* e = std::get_if<std::string>(&png)) return *e;
  return CaptureResult{true, png_data_url(std::get<std::vector<std::uint8_t>>(png))};
}

std::variant<std::filesystem::path, std::string> capture_box_to_file() {
  platform::RgbaFrame frame;
  if (auto e = copy_box(frame)) return *e;
  auto png = encode_png(frame.rgba.data(), frame.rgba.size(), frame.width, frame.height);
  if (auto* e = std::get_if<std::string>(&png)) return *e;
  const auto& bytes = std::get<std::vector<std::uint8_t>>(png);

  const std::string& data = shell::configuration().folders.app_data;
  if (data.empty()) return std::string("the application data folder is not known");
  const std::string folder = data + "/captures";
  errno = 0;
  if (!config::make_private_dir(folder)) return io_error_text(errno ? errno : ENOTDIR);
  const std::string path = folder + "/box-" + std::to_string(unix_seconds()) + ".png";
  if (auto e = write_private_file(path, bytes.data(), bytes.size())) return *e;
  return std::filesystem::path(path);
}

shell::Answer cmd_capture_box(const CommandContext&, const Args& a) {
  auto r = capture_box(a.opt_flag(0).value_or(false));
  if (auto* e = std::get_if<std::string>(&r)) return shell::answer_error(*e);
  const auto& c = std::get<CaptureResult>(r);
  shell::Json out = shell::Json::object();
  out["changed"] = c.changed;
  out["image"] = c.image ? shell::Json(*c.image) : shell::Json(nullptr);
  return shell::answer_value(std::move(out));
}

shell::Answer cmd_capture_box_to_file(const CommandContext&, const Args&) {
  auto r = capture_box_to_file();
  if (auto* e = std::get_if<std::string>(&r)) return shell::answer_error(*e);
  return shell::answer_value(path_text(std::get<std::filesystem::path>(r).string()));
}

}  // namespace tessivane
