/*
 * Limits how often progress goes out. due only judges a call; reported, called after a send, moves
 * the phase, count and time that the next call is measured against.
 */
#include "jobs/throttle.hpp"

#include <memory>
#include <utility>

namespace kestrova::desktop::jobs {

std::chrono::steady_clock::time_point monotonic_now() { return std::chrono::steady_clock::now(); }

ProgressThrottle::ProgressThrottle(MonotonicClock clock, std::string first_phase, std::chrono::nanoseconds interval,
                                   std::uint64_t step)
    : clock_(std::move(clock)), interval_(interval), step_(step), last_phase_(std::move(first_phase)) {
  if (interval_.count() > 0) last_report_ = clock_() - interval_;
}

bool ProgressThrottle::due(std::string_view phase, std::uint64_t processed, std::uint64_t total) const {
  if (phase != last_phase_ || processed == total) return true;
  // With a step of 50 and 100 items at the last report, 149 is held back and 150 goes on to the
  // interval check.
  if (step_ != 0 && processed - last_processed_ < step_) return false;
  if (interval_.count() <= 0) return true;
  const auto now = clock_();
  // A reading earlier than the last report counts as no time passed.
  return now > last_report_ && now - last_report_ >= interval_;
}

void ProgressThrottle::reported(std::string_view phase, std::uint64_t processed) {
  last_phase_ = std::string(phase);
  last_processed_ = processed;
  // Read after the send, so a slow send does not use up the next interval.
  if (interval_.count() > 0) last_report_ = clock_();
}

ProgressSink throttled_progress(ProgressSink report, MonotonicClock clock) {
  // Copies of the returned std::function share this one throttle. No lock is taken, so calls must
  // not overlap.
  auto throttle = std::make_shared<ProgressThrottle>(std::move(clock));
  return [throttle, report = std::move(report)](const platform::work::Progress& p) {
    if (!throttle->due(p.phase, p.done, p.total)) return;
    report(p);
    throttle->reported(p.phase, p.done);
  };
}

}  // namespace kestrova::desktop::jobs
