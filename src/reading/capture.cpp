#include "reading/capture.hpp"
#include "core/errors.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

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

// Brightness with weights that add up to 256, truncated per pixel.
inline std::uint32_t brightness(const std::uint8_t* p) { return (77u * p[0] + 150u * p[1] + 29u * p[2]) >> 8; }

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
  FrameSignature sig{};
  // A buffer shorter than its stated size would be read past its end; such a
  // frame has nothing to measure.
  if (w <= 0 || h <= 0 || rgba.size() / 4 / static_cast<size_t>(w) < static_cast<size_t>(h)) return sig;
  const std::int64_t W = w, H = h;
  std::int64_t col_lo[32], col_hi[32];
  for (int j = 0; j < 32; ++j) cell_bounds(j, W, col_lo[j], col_hi[j]);
  const bool cols_tile = W >= 32;  // each pixel in exactly one cell column
  std::uint64_t sums[32];
  for (int i = 0; i < 32; ++i) {
    std::int64_t r0, r1;
    cell_bounds(i, H, r0, r1);
    std::fill(std::begin(sums), std::end(sums), 0);
    for (std::int64_t r = r0; r < r1; ++r) {
      const std::uint8_t* row = rgba.data() + static_cast<size_t>(r * W) * 4;
      if (cols_tile) {
        // One pass along the row, moving to the next cell at each bound.
        std::int64_t c = 0;
        for (int j = 0; j < 32; ++j) {
          std::uint64_t s = 0;
          for (; c < col_hi[j]; ++c) s += brightness(row + c * 4);
          sums[j] += s;
        }
      } else {
        for (int j = 0; j < 32; ++j)
          for (std::int64_t c = col_lo[j]; c < col_hi[j]; ++c) sums[j] += brightness(row + c * 4);
      }
    }
    for (int j = 0; j < 32; ++j) {
      const std::uint64_t count = static_cast<std::uint64_t>(r1 - r0) * static_cast<std::uint64_t>(col_hi[j] - col_lo[j]);
      sig[static_cast<size_t>(32 * i + j)] = static_cast<std::uint8_t>(count ? sums[j] / count : 0);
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
  if (auto e = copy_box(frame)) return *e;
  const FrameSignature sig = frame_signature(frame.rgba, frame.width, frame.height);
  bool changed;
  {
    auto last = hold(state().last_frame);
    if (!last) return std::string("frame state unreadable");
    // Each capture is compared with the one just before it, so a slow drift
    // never adds up to a change.
    changed = !last->has_value() || frame_changed(**last, sig);
    *last = sig;
  }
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
