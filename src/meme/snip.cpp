#include "meme/snip.hpp"

#include <limits>

#include "core/png.hpp"
#include "core/state.hpp"
#include "core/windows.hpp"
#include "shell/shell.hpp"

namespace tessivane {
namespace {

constexpr const char* kSnip = "snip";
constexpr const char* kPuck = "puck";

// Clears `capturing` on every way out of a start.
struct CapturingScope {
  ~CapturingScope() { state().snip.capturing.store(false); }
};

std::variant<platform::Rect, std::string> attached_rect(platform::NativeHandle window) {
  if (!platform::window_exists(window)) return std::string("the attached window is no longer open");
  if (platform::window_minimized(window)) return std::string("bring the game back on screen to snip it");
  auto r = platform::window_rect(window);
  if (!r) return std::string("could not read the attached window");
  if (r->w < 8 || r->h < 8) return std::string("the attached window is too small to snip");
  return *r;
}

std::variant<platform::Rect, std::string> puck_monitor_rect() {
  if (!shell::has_window(kPuck)) return std::string("the puck is missing");
  auto m = shell::current_monitor(kPuck);
  if (!m) return std::string("no monitor for the puck");
  if (m->width < 8 || m->height < 8) return std::string("no monitor to capture");
  constexpr std::uint32_t kMax = std::numeric_limits<std::int32_t>::max();
  // The full bounds, taskbars and panels included, not the work area.
  return platform::Rect{m->x, m->y, static_cast<std::int32_t>(std::min(m->width, kMax)),
                        static_cast<std::int32_t>(std::min(m->height, kMax))};
}

}  // namespace

std::variant<platform::Rect, std::string> snip_rect() {
  std::optional<WindowEntry> attached;
  {
    auto a = hold(state().attached);
    if (!a) return std::string("attach state unreadable");
    attached = *a;
  }
  if (attached) return attached_rect(attached->hwnd);
  return puck_monitor_rect();
}

namespace {

// Puts the picture of the rectangle, as a PNG data URL, in `url`; the copy's
// or the encoder's error. Off the loop: a whole screen takes tens of ms.
std::optional<std::string> photograph(const platform::Rect& r, std::string& url) {
  auto frame = platform::capture_screen_rect(r.x, r.y, r.w, r.h);
  if (auto* e = std::get_if<std::string>(&frame)) return *e;
  const auto& f = std::get<platform::RgbaFrame>(frame);
  auto png = encode_png(f.rgba.data(), f.rgba.size(), f.width, f.height);
  if (auto* e = std::get_if<std::string>(&png)) return *e;
  url = png_data_url(std::get<std::vector<std::uint8_t>>(png));
  return std::nullopt;
}

// Lays the overlay over the rectangle and tells the pages; on the loop.
std::optional<std::string> open_overlay(const platform::Rect& r) {
  if (!shell::set_position_physical(kSnip, r.x, r.y)) return std::string("could not move the snip window");
  if (!shell::set_size_physical(kSnip, static_cast<std::uint32_t>(r.w), static_cast<std::uint32_t>(r.h)))
    return std::string("could not size the snip window");
  // A Save As dialog may have taken always-on-top away while the overlay was
  // hidden; nothing else gives it back to a hidden frame.
  if (!TOPMOST_SUSPENDED.load()) shell::set_always_on_top(kSnip, true);
  if (!shell::show(kSnip)) return std::string("could not show the snip window");
  if (!TOPMOST_SUSPENDED.load()) pin_topmost(kSnip);
  shell::set_focus(kSnip);

  state().snip.overlay_open.store(true);
  shell::emit("qvx:snip-go", shell::Json::object());
  return std::nullopt;
}

}  // namespace

std::optional<std::string> begin_meme_snip() {
  SnipFrame& snip = state().snip;
  if (snip.capturing.exchange(true)) return std::nullopt;
  CapturingScope scope;

  // A start while the overlay is open closes it.
  if (snip.overlay_open.load() || shell::is_visible(kSnip).value_or(false)) {
    snip.capturing.store(false);
    shell::run_on_main(cancel_meme_snip);
    return std::nullopt;
  }

  auto rect = snip_rect();
  if (auto* e = std::get_if<std::string>(&rect)) return *e;
  const platform::Rect r = std::get<platform::Rect>(rect);
  if (!shell::has_window(kSnip)) return std::string("the snip window is missing");

  // The overlay must not photograph itself; the other frames stay in the
  // picture, as the player sees them. Asking for the handle sends what the
  // loop queued (the unmap) to the server before the copy.
  shell::run_on_main([] {
    shell::hide(kSnip);
    (void)shell::native_handle(kSnip);
  });
  std::string url;
  if (auto e = photograph(r, url)) return e;
  {
    auto held = hold(snip.frame);
    if (!held) return std::string("snip state unreadable");
    *held = std::move(url);
  }

  std::optional<std::string> error;
  shell::run_on_main([&] { error = open_overlay(r); });
  return error;
}

std::optional<std::string> queue_meme_snip() {
  shell::run_in_order([] { (void)begin_meme_snip(); });
  return std::nullopt;
}

void cancel_meme_snip() {
  SnipFrame& snip = state().snip;
  snip.overlay_open.store(false);
  snip.capturing.store(false);
  {
    auto held = hold(snip.frame);
    if (held) held->reset();
  }
  if (shell::has_window(kSnip)) {
    shell::emit("qvx:snip-cancel", shell::Json::object());
    shell::hide(kSnip);
  }
}

shell::Answer cmd_start_meme_snip(const CommandContext&, const Args&) {
  if (auto e = begin_meme_snip()) return shell::answer_error(*e);
  return shell::answer_null();
}

shell::Answer cmd_take_snip_frame(const CommandContext&, const Args&) {
  auto held = hold(state().snip.frame);
  if (!held) return shell::answer_error("snip state unreadable");
  std::optional<std::string> frame = std::move(*held);
  held->reset();
  if (!frame) return shell::answer_null();
  return shell::answer_value(std::move(*frame));
}

shell::Answer cmd_end_meme_snip(const CommandContext&, const Args&) {
  shell::run_on_main(cancel_meme_snip);
  return shell::answer_null();
}

}  // namespace tessivane
