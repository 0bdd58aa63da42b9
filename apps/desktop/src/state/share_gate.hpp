#pragma once
// Share work that a command begins passes this gate first. The end of the process closes it and
// waits for those inside, so that no share thread starts once the end has begun: the state and
// the log writer may go while a late one would still write.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>

namespace kestrova::desktop::state {

class ShareGate {
 public:
  class Entry {
   public:
    explicit Entry(ShareGate& gate) : gate_(&gate) {}
    Entry(Entry&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    Entry& operator=(Entry&&) = delete;
    ~Entry() {
      if (gate_ == nullptr) return;
      std::lock_guard lock(gate_->mutex_);
      if (--gate_->inside_ == 0) gate_->empty_.notify_all();
    }

   private:
    ShareGate* gate_;
  };

  // None once the gate is closed.
  std::optional<Entry> enter() {
    std::lock_guard lock(mutex_);
    if (closed_) return std::nullopt;
    ++inside_;
    return std::optional<Entry>(std::in_place, *this);
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  // True once nothing is inside, false at the deadline.
  bool wait_empty(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return empty_.wait_until(lock, deadline, [&] { return inside_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable empty_;
  std::size_t inside_ = 0;
  bool closed_ = false;
};

}  // namespace kestrova::desktop::state
