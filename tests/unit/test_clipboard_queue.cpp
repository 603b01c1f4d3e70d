// The clipboard's job hand-off: a job its caller reported "busy" never runs
// afterwards; a job the serving thread had started is waited for and gives
// its own result.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "shell/clipboard_queue.hpp"

using namespace tessivane::shell;
using namespace std::chrono_literals;

namespace {

const std::string kBusy = "the clipboard was busy \u2014 try again";

std::shared_ptr<ClipboardJob> job_of(const std::string& text) {
  auto j = std::make_shared<ClipboardJob>();
  j->content.bytes = std::make_shared<const std::string>(text);
  return j;
}

std::future<std::optional<std::string>> submit_async(ClipboardQueue& q, std::shared_ptr<ClipboardJob> job,
                                                     std::chrono::milliseconds limit) {
  return std::async(std::launch::async, [&q, job, limit] { return clipboard_submit(q, job, limit, kBusy, nullptr); });
}

// The serving side's view: waits until a job is queued and takes it
// (nothing after a minute, so a broken hand-off fails instead of hanging).
std::shared_ptr<ClipboardJob> take_when_queued(ClipboardQueue& q) {
  for (int i = 0; i < 60000; ++i) {
    if (auto j = clipboard_take(q)) return j;
    std::this_thread::sleep_for(1ms);
  }
  return nullptr;
}

}  // namespace

TEST(ClipboardQueue, AServedJobGivesItsResult) {
  ClipboardQueue q;
  for (const std::optional<std::string>& result : {std::optional<std::string>{}, std::optional<std::string>{"the clipboard refused the text"}}) {
    auto f = submit_async(q, job_of("hi"), 60s);
    auto j = take_when_queued(q);
    ASSERT_NE(j, nullptr);
    ASSERT_TRUE(clipboard_start(q, *j));
    clipboard_finish(q, *j, result);
    EXPECT_EQ(f.get(), result);
  }
}

// The X server does not answer and the serving thread never comes to the
// job: the caller reports "busy" and the job leaves the queue for good.
TEST(ClipboardQueue, AQueuedJobReportedBusyNeverRunsLater) {
  ClipboardQueue q;
  auto job = job_of("old line");
  EXPECT_EQ(clipboard_submit(q, job, 20ms, kBusy, nullptr), kBusy);
  EXPECT_EQ(clipboard_take(q), nullptr) << "the given-up job left the queue";
  EXPECT_FALSE(clipboard_start(q, *job));
}

// The serving thread took the job, then hung on the X server (its time
// stamp) until the caller had answered "busy": the job is not started.
TEST(ClipboardQueue, ATakenJobGivenUpOnIsNotStarted) {
  ClipboardQueue q;
  auto job = job_of("old line");
  auto f = submit_async(q, job, 500ms);
  auto seen = take_when_queued(q);
  ASSERT_EQ(seen, job);
  EXPECT_EQ(f.get(), kBusy);
  EXPECT_FALSE(clipboard_start(q, *seen)) << "what the user copied meanwhile stays";

  // The next job runs as usual.
  auto g = submit_async(q, job_of("new line"), 60s);
  auto next = take_when_queued(q);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(*next->content.bytes, "new line");
  ASSERT_TRUE(clipboard_start(q, *next));
  clipboard_finish(q, *next, std::nullopt);
  EXPECT_EQ(g.get(), std::nullopt);
}

// Started before the limit and finished after it: the effect happened, so
// the caller waits for it and reports its real result instead of "busy".
TEST(ClipboardQueue, AStartedJobIsWaitedForPastTheLimit) {
  ClipboardQueue q;
  auto job = job_of("line");
  auto f = submit_async(q, job, 300ms);
  auto j = take_when_queued(q);
  ASSERT_NE(j, nullptr);
  ASSERT_TRUE(clipboard_start(q, *j));
  std::this_thread::sleep_for(600ms);
  clipboard_finish(q, *j, std::nullopt);
  EXPECT_EQ(f.get(), std::nullopt);
}
