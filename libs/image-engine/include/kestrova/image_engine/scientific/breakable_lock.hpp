#pragma once
// A mutex over one value that is given up for good once a holder fails while holding it: the
// caches behind it are then bypassed, never trusted again. (platform::lock::PoisonMutex recovers
// instead, which suits state that must stay reachable.)

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

namespace kestrova::image_engine::scientific {

template <class T>
class BreakableLock {
 public:
  BreakableLock() = default;
  BreakableLock(const BreakableLock&) = delete;
  BreakableLock& operator=(const BreakableLock&) = delete;

  // Runs `f(value)` under the lock and returns true; returns false without running it when the
  // lock is broken. An exception out of `f` breaks the lock and goes on to the caller.
  template <class F>
  bool with(F&& f) {
    std::lock_guard guard(mutex_);
    if (broken_.load(std::memory_order_relaxed)) return false;
    try {
      std::forward<F>(f)(value_);
    } catch (...) {
      broken_.store(true, std::memory_order_relaxed);
      throw;
    }
    return true;
  }

  bool is_broken() const { return broken_.load(std::memory_order_relaxed); }

 private:
  std::mutex mutex_;
  std::atomic<bool> broken_{false};
  T value_{};
};

}  // namespace kestrova::image_engine::scientific
