/*
 * Records on the thread's attached Watch when the running call began, by the steady clock. A Call
 * stamps call_started on construction and sets it back to 0 on destruction; with no Watch attached
 * it does nothing.
 */
#include "kestrova/platform/share_watch.hpp"

#include <chrono>

namespace kestrova::platform::share_watch {
namespace {

thread_local Watch* t_watch = nullptr;

std::int64_t now_ns() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
  return ns == 0 ? 1 : ns;  // 0 means "between calls"
}

}  // namespace

void attach(Watch* watch) noexcept { t_watch = watch; }
Watch* attached() noexcept { return t_watch; }

Call::Call() noexcept : watch_(t_watch) {
  if (watch_ == nullptr) return;
  std::int64_t idle = 0;
  // A nested Call finds a nonzero start and lets go of the watch, so its destructor leaves the
  // outer stamp standing.
  if (!watch_->call_started.compare_exchange_strong(idle, now_ns(), std::memory_order_acq_rel)) watch_ = nullptr;
}

Call::~Call() {
  if (watch_ != nullptr) watch_->call_started.store(0, std::memory_order_release);
}

}  // namespace kestrova::platform::share_watch
