// Shared between the GTK shell's files; nothing outside src/shell/gtk sees it.
#pragma once
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "config/app_config.hpp"
#include "shell/shell.hpp"

namespace tessivane::shell::gtk {

struct Frame {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Local frames carry the page bridge; a remote page's frame has none.
  bool local = true;
  // Where a hidden frame is to come back, logical pixels (see move_frame).
  std::optional<std::pair<int, int>> place_at_map;
  // When its page was last loaded again after its web process died; 0 never.
  gint64 last_reload_us = 0;
};

extern AppSpec g_spec;
extern const config::AppConfiguration* g_config;

// Frames by label; touched on the event loop only.
std::map<std::string, Frame>& frames();
Frame* find_frame(const std::string& label);

// Runs fn on the loop and waits for its value; inline when already there.
template <class T>
T on_loop(const std::function<T()>& fn) {
  T out{};
  run_on_main([&] { out = fn(); });
  return out;
}

// Single-instance guard. Returns true when this process may go on as the
// first instance; false when it handed its arguments to a running one.
bool claim_single_instance(const std::string& identifier, int argc, char** argv);
void release_single_instance();

// Takes the tray icon down at exit, after its last answer has left.
void release_tray();

// The page bridge of a local frame's content manager.
void install_page_bridge(WebKitUserContentManager* ucm, const std::string& label);
// The pages' font stacks without the families this desktop lacks, as a user
// style sheet of a local frame's content manager; begin_font_stacks starts
// asking the desktop's fonts early, on a thread of its own.
void begin_font_stacks();
void install_font_stacks(WebKitUserContentManager* ucm);

// A long answer held for the page `label` under `id`, taken out; none when
// there is no such answer or another page asks for it.
std::optional<std::string> take_held_answer(const std::string& id, const std::string& label);
// An answer's text this long is held for its page to read from the page
// scheme instead of going in the reply.
inline constexpr size_t kHeldAnswer = 16 * 1024;

// The local page origin's request handler.
void register_page_scheme(WebKitWebContext* context);

// Opens the HTTP library and reads the cookie jar on a thread of its own; a
// request before it is done waits for it.
void warm_http();

// The HTTP fetch operations ("http:fetch" ...) of a page allowed them by the
// capability; answers through `reply`, possibly later from a worker thread.
void http_operation(const std::string& op, const Json& args, const std::string& caller, const ReplyPtr& reply);

// A web context keeping its data under `base` (in memory when that is not a
// private folder). No web context of ours ever downloads: every download is
// cancelled before it has a destination, and an answer that would become one
// is refused (answer_is_download, for the views' response decisions).
WebKitWebContext* new_web_context(const std::string& base);
// The toolkit's dark variant for a select's open list, asked for when the
// view first opens one.
void open_lists_in_dark(WebKitWebView* view);
bool answer_is_download(WebKitPolicyDecision* decision);

// Test-only hook: runs a script file in a frame after its page has loaded.
void maybe_run_test_script(Frame& frame);

}  // namespace tessivane::shell::gtk
