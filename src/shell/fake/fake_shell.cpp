/*
 * Implements the shell's functions over one static Shell object: window calls change a FakeFrame,
 * while events, scripts and requests are recorded for the test to read. Getters such as is_visible
 * and switches such as show look frames up through frame(), so a missing and a broken frame look
 * alike to them. Posted work and tasks wait in queues until drain() runs them. A test that needs
 * the built-in frames calls reset() first, since run() stores the spec and the configuration but
 * makes no frames.
 */
#include "shell/fake/fake_shell.hpp"

#include "config/assets.hpp"

namespace tessivane::shell {

// Passes on one answer at most. If none was sent by the time the last owner lets go, the
// destructor sends an error, so a dropped command still answers. The callback is called unchecked
// and has to be set.
class Reply {
 public:
  explicit Reply(std::function<void(const Answer&)> fn) : fn_(std::move(fn)) {}
  ~Reply() {
    if (!answered_) fn_(answer_error("the command ended without an answer"));
  }
  void send(const Answer& a) {
    if (answered_) return;
    // Set before the call, so a callback that sends again on the same reply returns early.
    answered_ = true;
    fn_(a);
  }

 private:
  std::function<void(const Answer&)> fn_;
  bool answered_ = false;
};

void reply_send(const ReplyPtr& reply, Answer answer) {
  if (reply) reply->send(answer);
}

namespace fake {

Shell& shell() {
  static Shell s;
  return s;
}

// Assigns into the same object, so references from shell() stay valid while pointers to its old
// frames do not. Work still queued is dropped unrun. Handles go up in steps of 0x1000: the first
// window gets 0x1000, the second 0x2000.
void reset() {
  Shell& s = shell();
  s = Shell{};
  s.config = config::build_app_context(config::embedded_assets());
  platform::NativeHandle next = 0x1000;
  for (const auto& d : s.config.windows) {
    FakeFrame f;
    f.handle = next;
    next += 0x1000;
    f.visible = d.visible;
    f.rect = {0, 0, static_cast<std::int32_t>(d.width), static_cast<std::int32_t>(d.height)};
    s.frames[d.label] = f;
  }
}

// Empties the posted work before each task, and goes back to it after each one, so what a task
// posts runs before the next task. Work that always queues itself again would keep this from
// ending.
void drain() {
  Shell& s = shell();
  while (!s.posted.empty() || !s.tasks.empty()) {
    while (!s.posted.empty()) {
      // Taken off the queue before it runs, because the work may add to the same queue.
      auto fn = std::move(s.posted.front());
      s.posted.pop_front();
      fn();
    }
    if (!s.tasks.empty()) {
      auto fn = std::move(s.tasks.front());
      s.tasks.pop_front();
      fn();
    }
  }
}

// The callback shares ownership of the result, so a late answer still has somewhere to go. One
// reply adds at most 1 to count; a count of 2 means two replies were given the same Captured.
ReplyPtr capture_reply(std::shared_ptr<Captured> into) {
  return std::make_shared<Reply>([into](const Answer& a) {
    into->answer = a;
    ++into->count;
  });
}

}  // namespace fake

using fake::shell;

namespace {
fake::FakeFrame* frame(const std::string& label) {
  auto it = shell().frames.find(label);
  if (it == shell().frames.end() || it->second.broken) return nullptr;
  return &it->second;
}
// Logs the operation before carrying it out, so anything fn logs comes after it. A missing or
// broken frame returns false and leaves no log entry.
bool op(const std::string& label, const char* what, const std::function<void(fake::FakeFrame&)>& fn) {
  fake::FakeFrame* f = frame(label);
  if (!f) return false;
  shell().order.push_back(std::string(what) + ":" + label);
  fn(*f);
  return true;
}
}  // namespace

// Returns as soon as the set-up step has run: there is no loop, and the test drives what follows
// with drain().
int run(AppSpec spec, const config::AppConfiguration& config, int, char**) {
  shell().spec = std::move(spec);
  shell().config = config;
  if (shell().spec.on_setup) shell().spec.on_setup();
  return 0;
}

const config::AppConfiguration& configuration() { return shell().config; }
// Records the code and returns to the caller, so the code after the call still runs; a later call
// replaces the code.
void exit_app(int code) { shell().exit_code = code; }
// Always true, so callers that branch on the thread take their direct path.
bool on_main_thread() { return true; }
void post_to_main(std::function<void()> fn) { shell().posted.push_back(std::move(fn)); }
void run_on_main(const std::function<void()>& fn) {
  // Works on a copy, so the work may clear or replace loop_work_first while it runs.
  if (auto first = shell().loop_work_first) first();
  fn();
}
void spawn_task(std::function<void()> work) { shell().tasks.push_back(std::move(work)); }
void spawn_thread(std::function<void()> body, const char*) { shell().threads.push_back(std::move(body)); }
// Shares the queue with spawn_task, so jobs and tasks run in the order they were handed over.
void run_in_order(std::function<void()> job) { shell().tasks.push_back(std::move(job)); }

// Looks in the map directly: a broken frame still counts as a window here, though its getters
// return nothing.
bool has_window(const std::string& label) { return shell().frames.count(label) != 0; }
std::vector<std::string> window_labels() {
  std::vector<std::string> out;
  for (auto& [k, v] : shell().frames) out.push_back(k);
  return out;
}
std::optional<platform::NativeHandle> native_handle(const std::string& label) {
  if (auto* f = frame(label)) return f->handle;
  return std::nullopt;
}
std::optional<bool> is_visible(const std::string& label) {
  if (auto* f = frame(label)) return f->visible;
  return std::nullopt;
}
std::optional<bool> is_minimized(const std::string& label) {
  if (auto* f = frame(label)) return f->minimized;
  return std::nullopt;
}
std::optional<double> scale_factor(const std::string& label) {
  if (auto* f = frame(label)) return f->scale;
  return std::nullopt;
}
std::optional<platform::Rect> window_rect(const std::string& label) {
  if (auto* f = frame(label)) return f->rect;
  return std::nullopt;
}
std::optional<WindowPlace> window_place(const std::string& label) {
  if (auto* f = frame(label)) return WindowPlace{f->handle, f->rect};
  return std::nullopt;
}
std::optional<platform::Monitor> current_monitor(const std::string& label) {
  auto r = window_rect(label);
  // Asks for the monitor under the window's centre: x 100 and width 300 give 250. Without a
  // rectangle, or with no monitor at that point, the primary one is the answer.
  if (r)
    if (auto m = platform::monitor_at(r->x + r->w / 2, r->y + r->h / 2)) return m;
  return platform::primary_monitor();
}

bool show(const std::string& l) {
  return op(l, "show", [](fake::FakeFrame& f) { f.visible = true, ++f.shows; });
}
bool hide(const std::string& l) {
  return op(l, "hide", [](fake::FakeFrame& f) { f.visible = false, ++f.hides; });
}
bool unminimize(const std::string& l) {
  return op(l, "unminimize", [](fake::FakeFrame& f) { f.minimized = false; });
}
bool minimize(const std::string& l) {
  return op(l, "minimize", [](fake::FakeFrame& f) { f.minimized = true; });
}
bool set_always_on_top(const std::string& l, bool on) {
  return op(l, on ? "top-on" : "top-off", [on](fake::FakeFrame& f) { f.always_on_top = on; });
}
bool set_focus(const std::string& l) {
  return op(l, "focus", [](fake::FakeFrame& f) { f.focused = true; });
}
// As on the desktop, a window's page hears of its own moves and resizes.
static void report_moved(const std::string& l, const fake::FakeFrame& f) {
  emit_to(l, "qvx:window-moved", Json{{"x", f.rect.x}, {"y", f.rect.y}});
}
static void report_resized(const std::string& l, const fake::FakeFrame& f) {
  emit_to(l, "qvx:window-resized", Json{{"width", f.rect.w}, {"height", f.rect.h}});
}
bool set_position_logical(const std::string& l, double x, double y) {
  return op(l, "move", [&](fake::FakeFrame& f) {
    // Scaled to physical pixels and cut toward zero: 101 at scale 1.5 is 151.5 and is stored as
    // 151.
    f.rect.x = static_cast<std::int32_t>(x * f.scale);
    f.rect.y = static_cast<std::int32_t>(y * f.scale);
    // Sent after both coordinates are stored, since the event reads them from the frame.
    report_moved(l, f);
  });
}
bool set_position_physical(const std::string& l, std::int32_t x, std::int32_t y) {
  return op(l, "move", [&](fake::FakeFrame& f) { f.rect.x = x, f.rect.y = y, report_moved(l, f); });
}
bool set_size_physical(const std::string& l, std::uint32_t w, std::uint32_t h) {
  return op(l, "resize", [&](fake::FakeFrame& f) {
    f.rect.w = static_cast<std::int32_t>(w), f.rect.h = static_cast<std::int32_t>(h);
    report_resized(l, f);
  });
}
bool set_click_through(const std::string& l, bool passthrough, const std::vector<platform::Rect>& live) {
  return op(l, "click-through", [&](fake::FakeFrame& f) {
    f.click_through = passthrough;
    // Turning click-through off drops the rectangles, so a test does not see those of an earlier
    // call.
    f.live = passthrough ? live : std::vector<platform::Rect>{};
  });
}
// Works on a broken frame too, and adds nothing to the order log.
bool close_window(const std::string& l) { return shell().frames.erase(l) != 0; }

// An empty target stands for every window; emit_to records its event even when no frame has that
// label.
void emit(const std::string& event, const Json& payload) { shell().events.push_back({"", event, payload}); }
void emit_to(const std::string& label, const std::string& event, const Json& payload) {
  shell().events.push_back({label, event, payload});
}

// Replaces any earlier tray, whatever its id. When trays are unavailable an earlier one is left as
// it was.
bool tray_create(const std::string& id, const std::string& tooltip, const std::vector<TrayItem>& items) {
  if (!shell().tray_available) return false;
  shell().tray = fake::Tray{id, tooltip, items};
  return true;
}
bool tray_exists(const std::string& id) { return shell().tray && shell().tray->id == id; }
void tray_set_tooltip(const std::string& id, const std::string& text) {
  if (tray_exists(id)) shell().tray->tooltip = text;
}

// Returns an empty text on success and the reason on failure; a failed build changes and logs
// nothing.
std::string create_remote_window(const RemoteWindowSpec& spec) {
  if (shell().remote_refused) return "the window could not be built";
  if (shell().frames.count(spec.label)) return "a window labelled " + spec.label + " already exists";
  fake::FakeFrame f;
  // Counts from 0x100000, well above the handles reset() gives: with no spec stored yet the window
  // gets that value, with one stored 0x101000.
  f.handle = 0x100000 + static_cast<platform::NativeHandle>(shell().remote.size()) * 0x1000;
  f.visible = false;
  shell().frames[spec.label] = f;
  shell().remote[spec.label] = spec;
  shell().order.push_back("build:" + spec.label);
  return {};
}

bool run_script(const std::string& label, const std::string& script) {
  if (!frame(label)) return false;
  shell().scripts.emplace_back(label, script);
  return true;
}

std::string http_get(const std::string& url, const HttpHeaders& headers,
                     const std::function<bool(const HttpHead&)>& on_head,
                     const std::function<bool(const char*, size_t)>& on_chunk) {
  // Recorded before the server is looked for, so requests that fail are listed too.
  shell().http_gets.push_back(url);
  if (!shell().http_server) return "the server could not be reached";
  return shell().http_server(url, headers, on_head, on_chunk);
}

SaveDialogAnswer save_file_dialog(const std::string& owner_label, const std::string& folder,
                                  const std::string& suggested_name) {
  // The script gets this local copy rather than the logged entry, which could move if the script
  // opened another dialog.
  fake::SaveDialogCall call{owner_label, folder, suggested_name};
  shell().save_dialogs.push_back(call);
  shell().order.push_back("save_dialog:" + owner_label);
  if (shell().save_dialog_script) return shell().save_dialog_script(call);
  return {};
}

}  // namespace tessivane::shell
