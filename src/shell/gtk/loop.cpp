// The event loop, main-thread hand-off, tasks and the reply channel.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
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

// One page call's answer channel: answered once, on the event loop.
class Reply {
 public:
  Reply(WebKitScriptMessageReply* r, JSCContext* ctx)
      : reply_(webkit_script_message_reply_ref(r)), ctx_(JSC_CONTEXT(g_object_ref(ctx))) {}
  ~Reply() {
    if (!answered_.exchange(true)) {
      finish(reply_, ctx_, R"({"ok":false,"error":"the command ended without an answer"})");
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
    finish(webkit_script_message_reply_ref(reply_), JSC_CONTEXT(g_object_ref(ctx_)), std::move(text));
  }

 private:
  // JavaScript objects belong to the loop thread: they are made and dropped there.
  static void finish(WebKitScriptMessageReply* r, JSCContext* ctx, std::string text) {
    auto deliver = [r, ctx, text = std::move(text)] {
      // The answer travels as JSON text, made in the message's own context.
      // From bytes, JavaScriptCore takes ASCII text (a capture's picture) in
      // one copy; from a C string it would decode it through a scratch
      // buffer twice its size first, on the loop.
      GBytes* bytes = g_bytes_new_static(text.data(), text.size());
      JSCValue* v = jsc_value_new_string_from_bytes(ctx, bytes);
      g_bytes_unref(bytes);
      webkit_script_message_reply_return_value(r, v);
      g_object_unref(v);
      g_object_unref(ctx);
      webkit_script_message_reply_unref(r);
    };
    if (on_main_thread()) deliver();
    else post_to_main(deliver);
  }
  WebKitScriptMessageReply* reply_;
  JSCContext* ctx_;
  std::atomic<bool> answered_{false};
};

void reply_send(const ReplyPtr& reply, Answer answer) {
  if (reply) reply->send(answer);
}

namespace gtk {
ReplyPtr make_reply(WebKitScriptMessageReply* r, JSCContext* ctx) { return std::make_shared<Reply>(r, ctx); }
}  // namespace gtk

}  // namespace tessivane::shell
