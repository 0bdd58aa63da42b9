/*
 * Runs posted tasks one at a time, in posting order, on a single detached thread that the first
 * post starts. Two counters under one mutex tie the sides together: posting raises one, a finished
 * task raises the other, and a drain waits for the second to reach the value the first had on
 * entry. A task must not drain the queue itself, since it counts as finished only after it
 * returns.
 */
#include "commands/side_writes.hpp"

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "logging/panic.hpp"

namespace kestrova::desktop::commands::side_writes {
namespace {

class Queue {
 public:
  void post(std::move_only_function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      if (!started_) {
        std::thread t([this] { loop(); });
        pthread_setname_np(t.native_handle(), "kestrova-edits");
        t.detach();
        started_ = true;
      }
      tasks_.push_back(std::move(task));
      ++posted_;
    }
    changed_.notify_all();
  }

  void drain() {
    std::unique_lock lock(mutex_);
    // With 5 posted and 3 done the target is 5, and a sixth task posted meanwhile leaves it there,
    // so steady posting cannot keep the caller waiting.
    const std::uint64_t target = posted_;
    changed_.wait(lock, [&] { return done_ >= target; });
  }

  bool drain_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    const std::uint64_t target = posted_;
    return changed_.wait_until(lock, deadline, [&] { return done_ >= target; });
  }

 private:
  void loop() {
    for (;;) {
      std::move_only_function<void()> task;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !tasks_.empty(); });
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      try {
        // Runs without the mutex, so a slow write does not hold up callers that post.
        task();
      } catch (...) {
        logging::report_panic(logging::describe_current_exception("edit side writes"));
      }
      {
        std::lock_guard lock(mutex_);
        // Reached after a throw as well; otherwise one failed task would leave later drains
        // waiting forever.
        ++done_;
      }
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::move_only_function<void()>> tasks_;
  std::uint64_t posted_ = 0;
  std::uint64_t done_ = 0;
  bool started_ = false;
};

// Never destroyed: the worker waits on its condition for the life of the process, and
// destroying a condition that a thread waits on blocks. What is queued is written at exit.
Queue& queue() {
  static Queue* q = new Queue;
  static struct DrainAtExit {
    ~DrainAtExit() { q->drain(); }
  } at_exit;
  return *q;
}

}  // namespace

void post(std::move_only_function<void()> task) { queue().post(std::move(task)); }

void drain() { queue().drain(); }

bool drain_until(std::chrono::steady_clock::time_point deadline) { return queue().drain_until(deadline); }

}  // namespace kestrova::desktop::commands::side_writes
