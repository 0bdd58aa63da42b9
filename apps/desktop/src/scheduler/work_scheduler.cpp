/*
 * Keeps accepted jobs in a heap behind one mutex and has detached workers run them outside it.
 * Enqueueing pushes an entry and wakes one worker, which pops the top entry, lists its token as
 * running, and delists it once the job and its captures are destroyed. The cancel flag is shared
 * by the queue entry, the running list and the caller that asked for it. For a lasting idle state,
 * stop() has to come before wait_idle(), which does not look at waiting jobs.
 */
#include "scheduler/work_scheduler.hpp"

#include <pthread.h>

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "kestrova/platform/log.hpp"
#include "logging/panic.hpp"

namespace kestrova::desktop::scheduler {
namespace detail {
namespace {

// Heap order: higher priority is greater; at equal priority the earlier acceptance is greater.
bool less(const QueueEntry& a, const QueueEntry& b) {
  // An Interactive job with sequence 9 beats a Background one with sequence 2; of two Background
  // jobs numbered 4 and 7, 4 goes first.
  if (a.priority != b.priority) return a.priority < b.priority;
  return a.sequence > b.sequence;
}

}  // namespace

void worker_loop(std::shared_ptr<SchedulerInner> inner) {
  for (;;) {
    QueueEntry entry;
    CancelToken token;
    {
      std::unique_lock lock(inner->mutex);
      inner->wake.wait(lock, [&] { return !inner->heap.empty(); });
      std::pop_heap(inner->heap.begin(), inner->heap.end(), &less);
      entry = std::move(inner->heap.back());
      inner->heap.pop_back();
      token = entry.token;
      // Done under the same lock as the pop, so stop() finds a job either in the heap or in this
      // list, never in neither.
      inner->running.push_back(token);
    }
    try {
      entry.job(entry.token);
    } catch (...) {
      logging::report_panic(logging::describe_current_exception("scheduled job"));
      platform::log::error(kTarget, kJobPanicked);
    }
    // Releasing the job here also releases an unsent result channel: its waiter is told. The
    // job counts as running until what it captured is gone.
    entry = QueueEntry{};
    {
      std::lock_guard lock(inner->mutex);
      // Compares pointers, not flag values, and each job has its own token, so only this job's
      // entry goes.
      std::erase(inner->running, token);
    }
    inner->settled.notify_all();
  }
}

}  // namespace detail

std::expected<WorkScheduler, std::string> WorkScheduler::create() {
  auto inner = std::make_shared<detail::SchedulerInner>();
  for (int i = 0; i < kWorkerCount; ++i) {
    try {
      // Each worker holds its own reference to the shared state, which therefore outlives the
      // WorkScheduler object.
      std::thread worker(&detail::worker_loop, inner);
      std::string name = fmt::format("{}{}", kWorkerNamePrefix, i);
      pthread_setname_np(worker.native_handle(), name.c_str());
      worker.detach();
    } catch (const std::system_error& e) {
      return std::unexpected(fmt::format("{}: {}", kStartFailure, e.what()));
    }
  }
  return WorkScheduler(std::move(inner));
}

std::expected<void, SchedulerError> WorkScheduler::enqueue(JobPriority priority,
                                                           std::move_only_function<void(const CancelToken&)> job,
                                                           CancelToken* token_out) {
  {
    std::unique_lock lock(inner_->mutex);
    // Running jobs do not count towards the limit: with 255 waiting one more is accepted, with 256
    // it is refused.
    if (inner_->stopped || inner_->heap.size() >= kMaxWaiting) {
      lock.unlock();
      job = nullptr;  // released without running, outside the lock
      return std::unexpected(SchedulerError{SchedulerError::Kind::QueueFull});
    }
    auto token = std::make_shared<std::atomic<bool>>(false);
    if (token_out != nullptr) *token_out = token;
    // Numbered while the lock is held, so sequence order is the order of insertion.
    std::uint64_t sequence = inner_->next_sequence.fetch_add(1);
    inner_->heap.push_back(detail::QueueEntry{sequence, std::move(job), priority, std::move(token)});
    std::push_heap(inner_->heap.begin(), inner_->heap.end(), &detail::less);
  }
  inner_->wake.notify_one();
  return {};
}

std::expected<void, SchedulerError> WorkScheduler::schedule_detached(
    JobPriority priority, std::move_only_function<void(const CancelToken&)> job) {
  return enqueue(priority, std::move(job), nullptr);
}

std::size_t WorkScheduler::waiting() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->heap.size();
}

std::size_t WorkScheduler::running() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->running.size();
}

void WorkScheduler::stop() {
  std::vector<detail::QueueEntry> unrun;
  {
    std::lock_guard lock(inner_->mutex);
    inner_->stopped = true;
    // Leaves the heap empty, so workers find nothing more to take and a second call has nothing to
    // release.
    unrun.swap(inner_->heap);
    for (const CancelToken& token : inner_->running) token->store(true);
  }
  for (detail::QueueEntry& entry : unrun) entry.token->store(true);
  // Released outside the lock: a job's captures may schedule or wait on a result themselves.
  unrun.clear();
}

bool WorkScheduler::wait_idle(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(inner_->mutex);
  return inner_->settled.wait_until(lock, deadline, [&] { return inner_->running.empty(); });
}

}  // namespace kestrova::desktop::scheduler
