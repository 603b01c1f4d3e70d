// The webview application shell: the event loop, the frames and their
// webviews, the page bridge, events, tasks and the services the program
// configures. Two backends implement it: gtk/ (GTK 3 + WebKitGTK) and fake/
// (in memory, for the unit tests).
//
// Threads: the event loop runs on the main thread. Window questions asked from
// another thread wait for the loop's answer; switches and moves are handed to
// the loop without waiting. Both are handled inside these functions.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/platform.hpp"

namespace tessivane::config {
struct AppConfiguration;
}

namespace tessivane::shell {

// Insertion-ordered: results and payloads keep the key order their producer
// wrote, which pages and peers may rely on.
using Json = nlohmann::ordered_json;

// What a command answers: a JSON value, or a plain-text error for the user.
struct Answer {
  bool ok = true;
  Json value;         // meaningful when ok
  std::string error;  // meaningful when !ok
};
inline Answer answer_value(Json v) { return Answer{true, std::move(v), {}}; }
inline Answer answer_null() { return Answer{true, nullptr, {}}; }
inline Answer answer_error(std::string e) { return Answer{false, nullptr, std::move(e)}; }

// One-shot answer channel of a page call. Answering twice is ignored;
// dropping it unanswered answers an error so a page never waits forever.
class Reply;
using ReplyPtr = std::shared_ptr<Reply>;
void reply_send(const ReplyPtr& reply, Answer answer);

// One call of a program command from a page.
struct CommandRequest {
  std::string name;
  Json args;            // always an object
  std::string window;   // label of the calling window
  ReplyPtr reply;
};

// A run event the program may react to.
struct RunEvent {
  enum class Kind { CloseRequested, ExitRequested, Ready };
  Kind kind = Kind::Ready;
  std::string label;  // the window, for CloseRequested
  // Set by the handler to keep a window open on CloseRequested.
  bool refuse = false;
};

// Services and handlers the program configures before the application is built.
struct AppSpec {
  // The command handler; returns false when the name is not a command (the
  // shell then answers "Command <name> not found").
  std::function<bool(CommandRequest&)> on_command;
  // Run once on the event loop after the frames exist.
  std::function<void()> on_setup;
  // Called on the event loop for every run event.
  std::function<void(RunEvent&)> on_run_event;
  // Single-instance guard: a later launch's arguments and working folder.
  std::function<void(std::vector<std::string> args, std::string cwd)> on_second_launch;
  // Tray menu item chosen (id), and tray icon clicks.
  std::function<void(const std::string& id)> on_tray_menu;
  std::function<void()> on_tray_activate;
  // Called on the event loop after monitors were added, removed, moved or
  // resized.
  std::function<void()> on_monitors_changed;
};

// Builds the application from the configuration and runs the event loop.
// Returns the exit code. A second launch returns 0 after handing over its
// arguments, before any window exists. A build failure returns 101 after
// writing "error while building Tessivane: <why>" to stderr.
int run(AppSpec spec, const config::AppConfiguration& config, int argc, char** argv);

// The configuration the running application was built from.
const config::AppConfiguration& configuration();

// Ends the event loop with an exit code after the current step.
void exit_app(int code);

// Main-loop hand-off.
bool on_main_thread();
void post_to_main(std::function<void()> fn);          // never waits
void run_on_main(const std::function<void()>& fn);    // waits (runs inline on the loop)

// Asynchronous task runtime: runs `work` on a worker thread.
void spawn_task(std::function<void()> work);
// The ordered worker: jobs run one at a time on one thread of their own, in
// the order they were handed over, so their answers keep the callers' order.
// The fake keeps them with the tasks.
void run_in_order(std::function<void()> job);
// A plain thread of the program's own that runs `body` and is never joined;
// `name` (at most 15 bytes) is what the system's thread lists show for it.
// The fake keeps the body for the test to run.
void spawn_thread(std::function<void()> body, const char* name);

// ---- windows, by label ----------------------------------------------------
// Every function is a no-op or gives nothing for a label without a window.
bool has_window(const std::string& label);
std::vector<std::string> window_labels();
std::optional<platform::NativeHandle> native_handle(const std::string& label);
std::optional<bool> is_visible(const std::string& label);
std::optional<bool> is_minimized(const std::string& label);
std::optional<double> scale_factor(const std::string& label);
// Outer position and inner size, physical pixels.
std::optional<platform::Rect> window_rect(const std::string& label);
// The same place with the window's handle, from one visit to the loop.
struct WindowPlace {
  platform::NativeHandle handle = 0;
  platform::Rect rect;
};
std::optional<WindowPlace> window_place(const std::string& label);
std::optional<platform::Monitor> current_monitor(const std::string& label);

bool show(const std::string& label);
bool hide(const std::string& label);
bool unminimize(const std::string& label);
bool minimize(const std::string& label);
bool set_always_on_top(const std::string& label, bool on);
bool set_focus(const std::string& label);
// Logical pixels, as the window definitions speak.
bool set_position_logical(const std::string& label, double x, double y);
// Physical pixels, for the core's own placement.
bool set_position_physical(const std::string& label, std::int32_t x, std::int32_t y);
bool set_size_physical(const std::string& label, std::uint32_t w, std::uint32_t h);
// Makes the whole window let clicks pass, except the given rectangles
// (physical pixels from the window's top-left); `passthrough` false restores it.
bool set_click_through(const std::string& label, bool passthrough, const std::vector<platform::Rect>& live);
// Destroys a window that is allowed to close ("main", "snip", "vantil").
bool close_window(const std::string& label);

// ---- dialogs -------------------------------------------------------------------
// What a Save As dialog gave: a path, nothing when the user cancelled, or an
// error text when the dialog could not be shown.
struct SaveDialogAnswer {
  std::optional<std::string> path;
  std::string error;  // non-empty: the dialog failed
};
// A modal Save As dialog over the window `owner_label`, opened in `folder`
// with `suggested_name` filled in, offering "PNG image" (*.png) and asking
// before it replaces an existing file. Runs on the event loop: inline when
// called there, otherwise the caller waits for it.
SaveDialogAnswer save_file_dialog(const std::string& owner_label, const std::string& folder,
                                  const std::string& suggested_name);

// ---- events -----------------------------------------------------------------
// To every window's page / to one window's page.
void emit(const std::string& event, const Json& payload);
void emit_to(const std::string& label, const std::string& event, const Json& payload);

// ---- tray ---------------------------------------------------------------------
// Creates the tray icon with its menu; false when no tray host can show one.
struct TrayItem {
  std::string id;
  std::string text;
};
bool tray_create(const std::string& id, const std::string& tooltip, const std::vector<TrayItem>& items);
bool tray_exists(const std::string& id);
void tray_set_tooltip(const std::string& id, const std::string& text);

// ---- a window for a remote page ---------------------------------------------------
// The sign-in overlay shows the account service's own page. Such a window gets
// no page API and no command access, runs in a web process of its own apart
// from the program's pages, and receives no events.
struct RemoteWindowSpec {
  std::string label, title, url;  // url: an absolute https address
  // Asked on the event loop for every navigation of the page; false refuses it.
  std::function<bool(const std::string& url)> allow_navigation;
  // Told on the event loop when the page asks for a new window; none is ever opened.
  std::function<void(const std::string& url)> on_new_window;
  // Told on the event loop when a page could not be loaded at all (no
  // network, refused, a certificate not trusted); not for a load that the
  // navigation rule or a newer navigation stopped.
  std::function<void(const std::string& error)> on_load_failed;
};
// Builds the window hidden: borderless, transparent (window and page
// background), always on top, no taskbar button, no shadow; then starts
// loading `url`. The error text, empty when built. Waits for the event loop.
std::string create_remote_window(const RemoteWindowSpec& spec);
// Runs a script in the window's current page without waiting for it; false
// when there is no such window.
bool run_script(const std::string& label, const std::string& script);

// ---- native HTTP GET --------------------------------------------------------------
// For the core's own downloads (the updater), with the rules of the pages'
// fetch: only addresses inside the capability's fetch scope, https only,
// certificates verified, redirects followed only within the scope, connect
// and stall time-outs. Blocks the calling thread: never call it on the loop.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;
struct HttpHead {
  long status = 0;
  HttpHeaders headers;
};
// on_head is called once with the final answer's head, on_chunk for every
// piece of its body; either returning false ends the transfer (the result is
// then "the request was cancelled" unless the callback's owner knows better).
// The error text, empty when the whole answer arrived.
std::string http_get(const std::string& url, const HttpHeaders& headers,
                     const std::function<bool(const HttpHead&)>& on_head,
                     const std::function<bool(const char* data, size_t len)>& on_chunk);

// ---- clipboard --------------------------------------------------------------------
// Puts text (UTF-8) or a PNG image on the desktop's clipboard, where it stays
// until another program puts something there or the program ends. Served by
// a thread of its own, so a paste into another program is answered even while
// a command holds the event loop. Any thread. Nothing, or the error text:
// "the clipboard was busy — try again", "could not allocate for the
// clipboard", "could not lock the clipboard buffer" or "the clipboard refused
// the text" (the last one also for an image).
std::optional<std::string> set_clipboard_text(const std::string& text);
std::optional<std::string> set_clipboard_png(const std::vector<std::uint8_t>& png);

}  // namespace tessivane::shell
