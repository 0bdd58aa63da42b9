/*
 * Runs tasks on detached threads that share one first-in, first-out queue. A single count covers
 * queued and running work: a push raises it, a worker lowers it once the task is destroyed, and
 * waiting for quiet means waiting for zero. The first spawn builds the pool and publishes its
 * pointer, so that a wait can look for the pool without creating it.
 */
#include "runtime/blocking_pool.hpp"

#include <pthread.h>

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>

#include "logging/panic.hpp"

namespace kestrova::desktop::runtime {
namespace {

class Pool {
 public:
  Pool() {
    for (int i = 0; i < kThreadCount; ++i) {
      std::thread t([this] { loop(); });
      pthread_setname_np(t.native_handle(), fmt::format("kestrova-rt-{}", i).c_str());
      t.detach();
    }
  }

  void push(std::move_only_function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
      // Counted before the task runs, so a task that spawns another takes the count from 1 to 2
      // and back to 1, and a waiter never sees zero between the two.
      ++unfinished_;
    }
    wake_.notify_one();
  }

  bool wait_idle(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return quiet_.wait_until(lock, deadline, [&] { return unfinished_ == 0; });
  }

 private:
  void loop() {
    for (;;) {
      std::move_only_function<void()> task;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !tasks_.empty(); });
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      try {
        task();
      } catch (...) {
        logging::report_panic(logging::describe_current_exception("asynchronous command"));
      }
      // The task and what it captured are gone before it counts as finished.
      task = nullptr;
      {
        std::lock_guard lock(mutex_);
        --unfinished_;
      }
      quiet_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable quiet_;
  std::deque<std::move_only_function<void()>> tasks_;
  std::size_t unfinished_ = 0;  // queued or running
};

std::atomic<Pool*> g_pool{nullptr};

// Never destroyed: its threads run until the process ends.
Pool& pool() {
  static Pool* made = [] {
    // Left allocated because the detached threads keep using its mutex and queue.
    auto* p = new Pool();
    g_pool.store(p);
    return p;
  }();
  return *made;
}

}  // namespace

void spawn(std::move_only_function<void()> task) { pool().push(std::move(task)); }

bool wait_idle(std::chrono::steady_clock::time_point deadline) {
  Pool* p = g_pool.load();
  return p == nullptr || p->wait_idle(deadline);
}

}  // namespace kestrova::desktop::runtime
