#include "main/app.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "config/app_config.hpp"
#include "config/assets.hpp"
#include "core/links.hpp"
#include "core/state.hpp"
#include "core/screens.hpp"
#include "core/tray.hpp"
#include "core/watcher.hpp"
#include "core/windows.hpp"
#include "hotkeys/hotkeys.hpp"
#include "main/dispatch.hpp"
#include "meme/snip.hpp"
#include "signin/vantil.hpp"

namespace tessivane {
namespace {

// The configuration is built on a thread with an 8 MiB stack; the main thread
// waits for it.
struct ConfigJob {
  const config::AssetTable* assets = nullptr;
  std::optional<config::AppConfiguration> result;
  std::string error;
};

void* build_config_thread(void* p) {
  auto* job = static_cast<ConfigJob*>(p);
  try {
    job->result = config::build_app_context(*job->assets);
  } catch (const std::exception& e) {
    job->error = e.what();
  }
  return nullptr;
}

}  // namespace

LogicalPoint puck_home(const platform::Monitor& m) {
  const double s = m.scale > 0 ? m.scale : 1.0;
  // X11 places monitors anywhere on the desktop, so the monitor's own origin
  // is added; it is 0,0 for a primary monitor at the desktop origin.
  return {m.x / s + m.width / s - 110.0, m.y / s + m.height / s - 160.0};
}

void connect_subsystems() {
  // A return link from a second launch ends a sign-in like the overlay's own.
  set_return_link_hook(handle_vantil_return);
  // The meme key starts the snip.
  set_snip_starter(queue_meme_snip);
}

void setup_app() {
  // 1. Tray icon and menu; a desktop without a tray host simply has none.
  create_tray();

  // 2. No frame offers maximise.
  for (const char* label : {"puck", "box", "flyout", "main"}) drop_maximize_box(label);

  // 3. The puck goes to the bottom right of the primary monitor and shows.
  if (shell::has_window("puck")) {
    if (auto m = platform::primary_monitor()) {
      auto p = puck_home(*m);
      shell::set_position_logical("puck", p.x, p.y);
    }
    shell::show("puck");
  }

  // 4. Hotkeys and the watcher: the talk key is bound before the watcher
  // starts, the other three keys after it.
  bind_default_hotkey(HotkeySlot::Talk);
  start_watcher();
  bind_default_hotkey(HotkeySlot::Translate);
  bind_default_hotkey(HotkeySlot::Hide);
  bind_default_hotkey(HotkeySlot::Snip);
}

void on_run_event(shell::RunEvent& event) {
  if (event.kind != shell::RunEvent::Kind::CloseRequested) return;
  if (event.label == "flyout" || event.label == "puck" || event.label == "box") {
    event.refuse = true;
    shell::hide(event.label);
  }
}

shell::Answer cmd_quit_app(const CommandContext&, const Args&) {
  shell::exit_app(0);
  return shell::answer_null();
}

int run_app(int argc, char** argv) {
  // 1. Services and handlers.
  shell::AppSpec spec;
  spec.on_second_launch = [](std::vector<std::string> args, std::string cwd) { on_second_launch(args, cwd); };
  spec.on_command = dispatch_command;
  spec.on_setup = setup_app;
  spec.on_run_event = on_run_event;
  spec.on_tray_menu = on_tray_menu;
  spec.on_tray_activate = on_tray_icon;
  spec.on_monitors_changed = keep_overlays_on_screen;
  connect_subsystems();
  // The global shortcut service's one handler.
  install_shortcut_handler();

  // 2. The records exist before anything can touch them.
  create_state();

  // 3./4. The configuration, on its own 8 MiB-stack thread.
  ConfigJob job;
  job.assets = &config::embedded_assets();
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_config_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    return 101;
  }
  pthread_join(thread, nullptr);
  if (!job.result) {
    std::fprintf(stderr, "[tessivane] creating the configuration failed: %s\n", job.error.c_str());
    return 101;
  }
  // The configuration lives as long as the process.
  static config::AppConfiguration configuration;
  configuration = std::move(*job.result);

  // 5./6. Build and run.
  return shell::run(std::move(spec), configuration, argc, argv);
}

}  // namespace tessivane
