#pragma once
// Share work that its caller can stop waiting for. The work runs on a share thread under the
// per-call deadline (reachability::run_on_share): a share that stops answering ends the wait at
// the deadline, while long but healthy work runs on. Meanwhile the caller's cancel check is
// asked every few milliseconds, so a cancel ends the wait at once even while the share holds a
// call back. A work left behind is told to stop through its `Stop` and is never waited for.
// The caller's own thread does the waiting: no thread is left waiting on the share for it.

#include <atomic>
#include <chrono>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "kestrova/project_store/reachability.hpp"
#include "state/share_gate.hpp"

namespace kestrova::desktop::commands::share_wait {

enum class Ended {
  Unreachable,  // no answer within the deadline, or no thread to run the work on
  Cancelled,    // also once the process began to end
};

// Set once nobody waits for the work any more: it stops at its next step.
using Stop = std::shared_ptr<const std::atomic<bool>>;

inline constexpr auto kCancelPoll = project_store::reachability::kCancelPoll;

// `work` (const Stop&) -> T owns every input it needs: it may outlive the call. `cancelled`
// is asked on the calling thread only. `root` is the share root the work reaches.
template <class T, class Work>
std::expected<T, Ended> run(state::ShareGate& gate, const std::filesystem::path& root, std::chrono::nanoseconds deadline,
                            const std::function<bool()>& cancelled, Work work) {
  namespace reach = project_store::reachability;
  const auto entry = gate.enter();
  if (!entry || (cancelled && cancelled())) return std::unexpected(Ended::Cancelled);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::optional<T> value;
  try {
    value = reach::Flights::process().run<T>(
        reach::Question{{}, root.native(), reach::Measure::per_call, deadline, cancelled ? &cancelled : nullptr},
        [stop, work = std::move(work)]() mutable { return work(Stop(stop)); });
  } catch (const std::exception&) {  // no thread for the work: no answer
  }
  if (value) return std::move(*value);
  stop->store(true);
  if (cancelled && cancelled()) return std::unexpected(Ended::Cancelled);
  return std::unexpected(Ended::Unreachable);
}

}  // namespace kestrova::desktop::commands::share_wait
