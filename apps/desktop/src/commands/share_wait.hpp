#pragma once
// Share work that its caller can stop waiting for. The work runs on a share thread under the
// per-call deadline (reachability::run_on_share): a share that stops answering ends the wait at
// the deadline, while long but healthy work runs on. Meanwhile the caller's cancel check is
// asked every few milliseconds, so a cancel ends the wait at once even while the share holds a
// call back. A work left behind is told to stop through its `Stop` and is never waited for.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "kestrova/project_store/reachability.hpp"

namespace kestrova::desktop::commands::share_wait {

enum class Ended {
  Unreachable,  // no answer within the deadline, or no thread to run the work on
  Cancelled,
};

// Set once nobody waits for the work any more: it stops at its next step.
using Stop = std::shared_ptr<const std::atomic<bool>>;

inline constexpr std::chrono::milliseconds kCancelPoll{20};

namespace detail {

template <class T>
struct Box {
  std::mutex mutex;
  std::condition_variable settled;
  bool done = false;
  std::optional<T> value;  // none: the deadline passed, or the work failed
};

}  // namespace detail

// `work` (const Stop&) -> T owns every input it needs: it may outlive the call. `cancelled`
// is asked on the calling thread only.
template <class T, class Work>
std::expected<T, Ended> run(std::chrono::nanoseconds deadline, const std::function<bool()>& cancelled, Work work) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto box = std::make_shared<detail::Box<T>>();
  try {
    // The share thread is the reachability facility's, counted and bounded there; this one
    // only waits for it, so that the caller can leave first.
    std::thread([box, stop, deadline, work = std::move(work)]() mutable {
      std::optional<T> value;
      try {
        value = project_store::reachability::run_on_share<T>(
            deadline, [stop, work = std::move(work)]() mutable { return work(Stop(stop)); });
      } catch (...) {  // no thread for the work: no answer
      }
      {
        std::lock_guard lock(box->mutex);
        box->value = std::move(value);
        box->done = true;
      }
      box->settled.notify_all();
    }).detach();
  } catch (const std::exception&) {
    return std::unexpected(Ended::Unreachable);
  }
  std::unique_lock lock(box->mutex);
  while (!box->done) {
    if (cancelled && cancelled()) {
      stop->store(true);
      return std::unexpected(Ended::Cancelled);
    }
    box->settled.wait_for(lock, kCancelPoll);
  }
  if (!box->value) {
    stop->store(true);
    return std::unexpected(Ended::Unreachable);
  }
  return std::move(*box->value);
}

}  // namespace kestrova::desktop::commands::share_wait
