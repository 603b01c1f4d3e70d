// In-memory shell for the unit tests. Work handed to the "event loop" or to a
// task is queued and runs when the test drains it, so timing is the test's.
#pragma once
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/app_config.hpp"
#include "shell/shell.hpp"

namespace tessivane::shell::fake {

struct FakeFrame {
  platform::NativeHandle handle = 0;
  bool visible = false;
  bool minimized = false;
  bool always_on_top = true;
  bool focused = false;
  double scale = 1.0;
  platform::Rect rect;  // physical
  bool click_through = false;
  std::vector<platform::Rect> live;
  int shows = 0, hides = 0;
  // Operations on this frame fail (return false / nothing) while set.
  bool broken = false;
};

struct SentEvent {
  std::string target;  // empty: every window
  std::string event;
  Json payload;
};

struct Tray {
  std::string id, tooltip;
  std::vector<TrayItem> items;
};

struct SaveDialogCall {
  std::string owner, folder, suggested;
};

struct Shell {
  AppSpec spec;
  config::AppConfiguration config;
  std::map<std::string, FakeFrame> frames;
  std::vector<SentEvent> events;
  std::deque<std::function<void()>> posted;
  std::deque<std::function<void()>> tasks;
  std::vector<std::function<void()>> threads;  // spawn_thread bodies, never run by drain()
  std::optional<int> exit_code;
  std::optional<Tray> tray;
  bool tray_available = true;
  std::vector<std::string> order;  // log of window operations, "show:box"
  // Remote-page windows: their specs (the tests call their rules), every
  // script run in a window, and a switch that makes building one fail.
  std::map<std::string, RemoteWindowSpec> remote;
  std::vector<std::pair<std::string, std::string>> scripts;  // label, script
  bool remote_refused = false;
  // Native GETs: every address asked for, and the test's stand-in server
  // that answers them (none: "the server could not be reached").
  std::vector<std::string> http_gets;
  std::function<std::string(const std::string& url, const HttpHeaders& headers,
                            const std::function<bool(const HttpHead&)>& on_head,
                            const std::function<bool(const char*, size_t)>& on_chunk)>
      http_server;
  // Save As dialogs: every request, and the test's script that answers it
  // (none: the user cancels).
  std::vector<SaveDialogCall> save_dialogs;
  std::function<SaveDialogAnswer(const SaveDialogCall&)> save_dialog_script;
  // Loop work that every run_on_main finds ahead of its own, as a real loop
  // may run a command while another thread waits for it.
  std::function<void()> loop_work_first;
};

Shell& shell();
// A fresh shell with the five frames of the built-in configuration.
void reset();
// Runs queued loop work / tasks until none is left.
void drain();

// A reply whose answer the test reads.
struct Captured {
  std::optional<Answer> answer;
  int count = 0;
};
ReplyPtr capture_reply(std::shared_ptr<Captured> into);

}  // namespace tessivane::shell::fake
