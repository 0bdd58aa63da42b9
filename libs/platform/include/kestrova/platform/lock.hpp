#pragma once
// A mutex over one value that tolerates a holder which left by an exception: the lock is
// marked poisoned, and every later taker gets the guard anyway, with an error logged.

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

namespace kestrova::platform::lock {

inline constexpr const char* kPoisonTarget = "kestrova_desktop_lib::state";
inline constexpr const char* kPoisonMessage =
    "recovered a poisoned lock: an earlier operation panicked while holding it, so the state behind it may be "
    "inconsistent";

// Logs the recovery event; out of line so this header needs no logging include.
void report_poison_recovered();

template <typename T>
class PoisonMutex;

template <typename T>
class [[nodiscard]] Guard {
 public:
  Guard(Guard&& other) noexcept
      : owner_(std::exchange(other.owner_, nullptr)), unwinding_at_take_(other.unwinding_at_take_) {}
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  Guard& operator=(Guard&&) = delete;
  ~Guard() { release(); }

  T& operator*() const { return owner_->value_; }
  T* operator->() const { return &owner_->value_; }
  T& get() const { return owner_->value_; }

  // Releases early; the guard is empty afterwards.
  void release() {
    if (owner_ == nullptr) return;
    // A holder that starts failing while it holds the guard leaves the state suspect.
    if (std::uncaught_exceptions() > unwinding_at_take_) owner_->poisoned_.store(true, std::memory_order_relaxed);
    owner_->mutex_.unlock();
    owner_ = nullptr;
  }

 private:
  friend class PoisonMutex<T>;
  Guard(PoisonMutex<T>* owner, int unwinding) : owner_(owner), unwinding_at_take_(unwinding) {}
  PoisonMutex<T>* owner_;
  int unwinding_at_take_;
};

template <typename T>
class PoisonMutex {
 public:
  PoisonMutex() = default;
  template <typename... Args>
  explicit PoisonMutex(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  explicit PoisonMutex(T value) : value_(std::move(value)) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // Never refuses: a poisoned lock is taken anyway and the recovery is logged at level error.
  Guard<T> lock_recover() {
    mutex_.lock();
    Guard<T> guard(this, std::uncaught_exceptions());
    if (poisoned_.load(std::memory_order_relaxed)) report_poison_recovered();
    return guard;
  }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_relaxed); }

 private:
  friend class Guard<T>;
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace kestrova::platform::lock
