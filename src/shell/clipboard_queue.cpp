/*
 * Moves each job through its stages under the queue's one mutex, so a caller giving up and the
 * server starting the job cannot both win. The server calls clipboard_take, then clipboard_start,
 * and after the effect clipboard_finish, which wakes the waiting callers.
 */
#include "shell/clipboard_queue.hpp"

#include <algorithm>

namespace tessivane::shell {

using Stage = ClipboardJob::Stage;

std::optional<std::string> clipboard_submit(ClipboardQueue& q, const std::shared_ptr<ClipboardJob>& job,
                                            std::chrono::milliseconds limit, const std::string& busy,
                                            void (*wake)()) {
  {
    std::lock_guard<std::mutex> g(q.mutex);
    q.jobs.push_back(job);
  }
  // Called with the mutex free, so wake may itself reach clipboard_take without a deadlock.
  if (wake) wake();
  std::unique_lock<std::mutex> lock(q.mutex);
  if (q.changed.wait_for(lock, limit, [&job] { return job->stage == Stage::Done; })) return job->error;
  if (job->stage == Stage::Queued || job->stage == Stage::Taken) {
    job->stage = Stage::GivenUp;
    // A Taken job has already left the deque and nothing is erased; the GivenUp stage is what
    // makes clipboard_start refuse it.
    q.jobs.erase(std::remove(q.jobs.begin(), q.jobs.end(), job), q.jobs.end());
    return busy;
  }
  q.changed.wait(lock, [&job] { return job->stage == Stage::Done; });
  return job->error;
}

std::shared_ptr<ClipboardJob> clipboard_take(ClipboardQueue& q) {
  std::lock_guard<std::mutex> g(q.mutex);
  if (q.jobs.empty()) return nullptr;
  auto job = q.jobs.front();
  q.jobs.pop_front();
  job->stage = Stage::Taken;
  return job;
}

bool clipboard_start(ClipboardQueue& q, ClipboardJob& job) {
  std::lock_guard<std::mutex> g(q.mutex);
  if (job.stage != Stage::Taken) return false;
  job.stage = Stage::Started;
  return true;
}

void clipboard_finish(ClipboardQueue& q, ClipboardJob& job, std::optional<std::string> error) {
  std::lock_guard<std::mutex> g(q.mutex);
  job.error = std::move(error);
  job.stage = Stage::Done;
  // Callers share one condition variable, so all are woken and each checks its own job; waking
  // just one could pick the wrong caller.
  q.changed.notify_all();
}

}  // namespace tessivane::shell
