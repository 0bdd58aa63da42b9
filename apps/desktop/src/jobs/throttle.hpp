#pragma once
// How often a job's progress reaches the page: a report goes through when its phase differs from
// the last one sent, when processed equals total, or once both an interval on the monotonic clock
// and a number of items have passed since the last one sent. The first call always goes through.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "kestrova/platform/work.hpp"

namespace kestrova::desktop::jobs {

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

inline constexpr std::chrono::milliseconds kProgressInterval{100};

// steady_clock::now.
std::chrono::steady_clock::time_point monotonic_now();

class ProgressThrottle {
 public:
  // The last report counts as one interval before the first reading of `clock`, in the phase
  // `first_phase`, `step` items back.
  explicit ProgressThrottle(MonotonicClock clock = monotonic_now, std::string first_phase = {},
                            std::chrono::nanoseconds interval = kProgressInterval, std::uint64_t step = 0);

  bool due(std::uint64_t processed, std::uint64_t total) const { return due(last_phase_, processed, total); }
  bool due(std::string_view phase, std::uint64_t processed, std::uint64_t total) const;
  // After reporting: the clock is read again, and that reading is the time of the last report.
  void reported(std::uint64_t processed = 0) { reported(std::string(last_phase_), processed); }
  void reported(std::string_view phase, std::uint64_t processed = 0);
  // The items counted at the last report.
  std::uint64_t last_reported() const { return last_processed_; }

 private:
  MonotonicClock clock_;
  std::chrono::nanoseconds interval_;
  std::uint64_t step_;
  std::string last_phase_;
  std::chrono::steady_clock::time_point last_report_;
  std::uint64_t last_processed_ = 0;
};

using ProgressSink = std::function<void(const platform::work::Progress&)>;

// A progress callable that hands the calls its throttle lets through to `report`.
ProgressSink throttled_progress(ProgressSink report, MonotonicClock clock = monotonic_now);

}  // namespace kestrova::desktop::jobs
