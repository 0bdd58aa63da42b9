/*
 * Thins out import progress calls: one gets through when kProgressInterval has passed since the
 * last report, or when processed equals total.
 */
#include "import_dispatch/throttle.hpp"

#include <memory>
#include <utility>

namespace kestrova::desktop::import_dispatch {

std::chrono::steady_clock::time_point monotonic_now() { return std::chrono::steady_clock::now(); }

ProgressThrottle::ProgressThrottle(MonotonicClock clock) : clock_(std::move(clock)) {
  // Starting one interval in the past makes the first call due at once.
  last_report_ = clock_() - kProgressInterval;
}

bool ProgressThrottle::due(std::uint64_t processed, std::uint64_t total) const {
  if (processed == total) return true;
  const auto now = clock_();
  // A reading earlier than the last report counts as no time passed.
  return now > last_report_ && now - last_report_ >= kProgressInterval;
}

void ProgressThrottle::reported() { last_report_ = clock_(); }

ProgressSink throttled_progress(ProgressSink report, MonotonicClock clock) {
  // Shared, so copies of the returned sink keep one common time of last report.
  auto throttle = std::make_shared<ProgressThrottle>(std::move(clock));
  return [throttle, report = std::move(report)](std::uint64_t processed, std::uint64_t total,
                                                std::uint64_t annotations) {
    if (!throttle->due(processed, total)) return;
    report(processed, total, annotations);
    // Noted after report returns, so a slow receiver still gets a full interval before the next
    // call.
    throttle->reported();
  };
}

}  // namespace kestrova::desktop::import_dispatch
