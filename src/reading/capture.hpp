// The native half of a reading: the part of the screen the reading box
// frames, a small brightness signature that tells whether it changed since the
// previous copy, and the crop as a PNG data URL for the box page.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "core/command.hpp"
#include "core/state.hpp"
#include "platform/platform.hpp"

namespace tessivane {

// Box geometry in CSS pixels, equal to the box page's style sheet: the
// transparent gutter around the frame, the border at the left, right and
// bottom, and the title bar that forms the top edge.
constexpr double BOX_GUTTER_CSS = 12;
constexpr double BOX_BORDER_CSS = 3;
constexpr double BOX_BAR_CSS = 28;

// The reading rectangle of a box window whose outer rectangle and scale are
// given (physical pixels): the window less its scaled gutter and border at the
// left, right and bottom, and less its gutter and bar at the top.
std::variant<platform::Rect, std::string> reading_rect_of(const platform::Rect& outer, double scale);
// The same for the window labelled "box".
std::variant<platform::Rect, std::string> reading_rect();

// The 32 x 32 mean-brightness grid of a `w` x `h` RGBA frame. Narrow or short
// frames reuse pixels in neighbouring cells, so every cell holds a value.
FrameSignature frame_signature(std::span<const std::uint8_t> rgba, std::int32_t w, std::int32_t h);
// The same of a copy looked at before it became a frame (either byte order).
FrameSignature view_signature(const platform::PixelView& view);
// Whether the mean absolute difference of two signatures is above 2.
bool frame_changed(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

struct CaptureResult {
  bool changed = false;
  std::optional<std::string> image;  // PNG data URL, exactly when changed
};
// Copies the box's reading rectangle and answers the image when the frame
// changed since the previous capture, or when `force` is true.
std::variant<CaptureResult, std::string> capture_box(bool force);
// Writes the crop to "captures/box-<unix seconds>.png" in the application
// data folder and gives the file's path.
std::variant<std::filesystem::path, std::string> capture_box_to_file();

shell::Answer cmd_capture_box(const CommandContext&, const Args&);
shell::Answer cmd_capture_box_to_file(const CommandContext&, const Args&);

}  // namespace tessivane
