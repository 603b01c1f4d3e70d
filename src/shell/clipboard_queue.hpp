// The hand-off between the callers that put something on the clipboard and
// the thread that serves it. A caller waits a bounded time for its job and
// then reports the clipboard busy; a job given up on that way is never
// carried out afterwards, so it cannot replace what the user copied since.
#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tessivane::shell {

struct ClipboardContent {
  bool png = false;
  std::shared_ptr<const std::string> bytes;
};

struct ClipboardJob {
  enum class Stage { Queued, Taken, Started, Done, GivenUp };
  ClipboardContent content;
  Stage stage = Stage::Queued;
  std::optional<std::string> error;
};

struct ClipboardQueue {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::shared_ptr<ClipboardJob>> jobs;
};

// Caller side: queues the job (`wake` tells the serving thread) and waits up
// to `limit` for it. Its result; `busy` when the limit passed before the job
// was started, which then never happens. A job already started is waited
// for to its end: its effect is under way and its result is the truth.
std::optional<std::string> clipboard_submit(ClipboardQueue& q, const std::shared_ptr<ClipboardJob>& job,
                                            std::chrono::milliseconds limit, const std::string& busy,
                                            void (*wake)());

// Serving side: the next job, or nothing when none waits.
std::shared_ptr<ClipboardJob> clipboard_take(ClipboardQueue& q);
// Right before the job's effect: false when its caller has given up on it;
// nothing may be done then.
bool clipboard_start(ClipboardQueue& q, ClipboardJob& job);
void clipboard_finish(ClipboardQueue& q, ClipboardJob& job, std::optional<std::string> error);

}  // namespace tessivane::shell
