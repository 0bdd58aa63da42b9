#pragma once
// Progress of a long import, reported at most once per interval on the monotonic clock: the
// first call reports at once, and a call with processed equal to total always reports.

#include <chrono>
#include <cstdint>
#include <functional>

namespace kestrova::desktop::import_dispatch {

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

inline constexpr std::chrono::milliseconds kProgressInterval{100};

// steady_clock::now.
std::chrono::steady_clock::time_point monotonic_now();

class ProgressThrottle {
 public:
  // The last report counts as one interval before the first reading of `clock`.
  explicit ProgressThrottle(MonotonicClock clock = monotonic_now);

  // Whether this call is to be reported: an interval has passed since the last report, or
  // processed equals total.
  bool due(std::uint64_t processed, std::uint64_t total) const;
  // After reporting: the clock is read again, and that reading is the time of the last report.
  void reported();

 private:
  MonotonicClock clock_;
  std::chrono::steady_clock::time_point last_report_;
};

using ProgressSink = std::function<void(std::uint64_t processed, std::uint64_t total, std::uint64_t annotations)>;

// A progress callable that hands the calls its throttle lets through to `report`.
ProgressSink throttled_progress(ProgressSink report, MonotonicClock clock = monotonic_now);

}  // namespace kestrova::desktop::import_dispatch
