// The event loop, main-thread hand-off, tasks and the reply channel.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <pthread.h>

#include "shell/gtk/internal.hpp"

namespace tessivane::shell {

namespace gtk {
std::thread::id g_main_thread = std::this_thread::get_id();
}

bool on_main_thread() { return std::this_thread::get_id() == gtk::g_main_thread; }

namespace {
gboolean run_posted(gpointer p) {
  auto* fn = static_cast<std::function<void()>*>(p);
  (*fn)();
  return G_SOURCE_REMOVE;
}
void free_posted(gpointer p) { delete static_cast<std::function<void()>*>(p); }
}  // namespace

void post_to_main(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), free_posted);
}

void run_on_main(const std::function<void()>& fn) {
  if (on_main_thread()) {
    fn();
    return;
  }
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  post_to_main([&] {
    fn();
    std::lock_guard<std::mutex> g(m);
    done = true;
    cv.notify_one();
  });
  std::unique_lock<std::mutex> lk(m);
  cv.wait(lk, [&] { return done; });
}

void spawn_task(std::function<void()> work) { std::thread(std::move(work)).detach(); }
void spawn_thread(std::function<void()> body, const char* name) {
  std::thread t(std::move(body));
  pthread_setname_np(t.native_handle(), name);
  t.detach();
}

void run_in_order(std::function<void()> job) {
  // Started with the first job and never joined; it waits while nothing is queued.
  struct Queue {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
  };
  static Queue* q = [] {
    auto* made = new Queue;
    std::thread([made] {
      for (;;) {
        std::function<void()> next;
        {
          std::unique_lock<std::mutex> lk(made->m);
          made->cv.wait(lk, [&] { return !made->jobs.empty(); });
          next = std::move(made->jobs.front());
          made->jobs.pop_front();
        }
        next();
      }
    }).detach();
    return made;
  }();
  {
    std::lock_guard<std::mutex> g(q->m);
    q->jobs.push_back(std::move(job));
  }
  q->cv.notify_one();
}

namespace {

// An answer of kHeldAnswer or more (a capture's picture, the snip's frame)
// would hold the loop for milliseconds while WebKit copies it into one
// message. It is held here instead, the reply names it, and the asking page
// reads it from the page scheme, which WebKit streams in small pieces, one
// per loop pass.
// A held answer that its page never asked for (the page went away) is dropped.
constexpr unsigned kHeldAnswerSecs = 60;

struct HeldAnswer {
  std::string label;
  std::string text;
};
// Touched on the loop only.
std::map<std::string, HeldAnswer>& held_answers() {
  static auto* held = new std::map<std::string, HeldAnswer>;
  return *held;
}

std::string hold_answer(const std::string& label, std::string text) {
  static std::random_device random;
  std::string id;
  for (int i = 0; i < 4; ++i) {
    char part[9];
    std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(random()));
    id += part;
  }
  held_answers()[id] = HeldAnswer{label, std::move(text)};
  g_timeout_add_seconds_full(
      G_PRIORITY_LOW, kHeldAnswerSecs,
      [](gpointer p) -> gboolean {
        held_answers().erase(*static_cast<std::string*>(p));
        return G_SOURCE_REMOVE;
      },
      new std::string(id), [](gpointer p) { delete static_cast<std::string*>(p); });
  return id;
}

}  // namespace

// One page call's answer channel: answered once, on the event loop.
class Reply {
 public:
  Reply(WebKitScriptMessageReply* r, JSCContext* ctx, std::string label)
      : reply_(webkit_script_message_reply_ref(r)), ctx_(JSC_CONTEXT(g_object_ref(ctx))), label_(std::move(label)) {}
  ~Reply() {
    if (!answered_.exchange(true)) {
      finish(reply_, ctx_, label_, R"({"ok":false,"error":"the command ended without an answer"})");
      return;
    }
    auto drop = [r = reply_, c = ctx_] {
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    };
    if (on_main_thread()) drop();
    else post_to_main(drop);
  }
  void send(const Answer& a) {
    if (answered_.exchange(true)) return;
    Json out = a.ok ? Json{{"ok", true}, {"value", a.value}} : Json{{"ok", false}, {"error", a.error}};
    std::string text = out.dump(-1, ' ', false, Json::error_handler_t::replace);
    // Keep a reference for the trip to the loop; the destructor drops ours.
    finish(webkit_script_message_reply_ref(reply_), JSC_CONTEXT(g_object_ref(ctx_)), label_, std::move(text));
  }

 private:
  // JavaScript objects belong to the loop thread: they are made and dropped there.
  static void finish(WebKitScriptMessageReply* r, JSCContext* ctx, const std::string& label, std::string text) {
    auto deliver = [r, ctx, label, text = std::move(text)]() mutable {
      if (text.size() >= gtk::kHeldAnswer) text = Json{{"held", hold_answer(label, std::move(text))}}.dump();
      // The answer travels as JSON text, made in the message's own context.
      // From bytes, JavaScriptCore takes ASCII text in one copy; from a C
      // string it would decode it through a scratch buffer first.
      GBytes* bytes = g_bytes_new_static(text.data(), text.size());
      JSCValue* v = jsc_value_new_string_from_bytes(ctx, bytes);
      g_bytes_unref(bytes);
      webkit_script_message_reply_return_value(r, v);
      g_object_unref(v);
      g_object_unref(ctx);
      webkit_script_message_reply_unref(r);
    };
    if (on_main_thread()) deliver();
    else post_to_main(std::move(deliver));
  }
  WebKitScriptMessageReply* reply_;
  JSCContext* ctx_;
  const std::string label_;
  std::atomic<bool> answered_{false};
};

void reply_send(const ReplyPtr& reply, Answer answer) {
  if (reply) reply->send(answer);
}

namespace gtk {
ReplyPtr make_reply(WebKitScriptMessageReply* r, JSCContext* ctx, const std::string& label) {
  return std::make_shared<Reply>(r, ctx, label);
}

std::optional<std::string> take_held_answer(const std::string& id, const std::string& label) {
  auto& held = held_answers();
  auto it = held.find(id);
  if (it == held.end() || it->second.label != label) return std::nullopt;
  std::string text = std::move(it->second.text);
  held.erase(it);
  return text;
}
}  // namespace gtk

}  // namespace tessivane::shell
