#pragma once
// A work scheduler with every worker busy and every waiting place taken, until release() or the
// end of the scope: the next job offered to it is refused.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "scheduler/work_scheduler.hpp"

namespace kestrova::desktop::test {

class FullQueue {
 public:
  explicit FullQueue(scheduler::WorkScheduler& scheduler) : scheduler_(scheduler) {
    for (int i = 0; i < scheduler::kWorkerCount; ++i)
      EXPECT_TRUE(scheduler.schedule_detached(scheduler::JobPriority::Interactive,
                                              [this, released = released_](const auto&) {
                                                ++busy_;
                                                released.wait();
                                              }));
    while (busy_.load() < scheduler::kWorkerCount) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (std::size_t i = 0; i < scheduler::kMaxWaiting; ++i)
      EXPECT_TRUE(scheduler.schedule_detached(scheduler::JobPriority::Bulk, [](const auto&) {}));
  }
  FullQueue(const FullQueue&) = delete;
  FullQueue& operator=(const FullQueue&) = delete;
  ~FullQueue() { release(); }

  // Lets the workers go, and returns once nothing waits.
  void release() {
    if (released_once_) return;
    released_once_ = true;
    gate_.set_value();
    while (scheduler_.waiting() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

 private:
  scheduler::WorkScheduler& scheduler_;
  std::promise<void> gate_;
  std::shared_future<void> released_ = gate_.get_future().share();
  std::atomic<int> busy_{0};
  bool released_once_ = false;
};

}  // namespace kestrova::desktop::test
