#include "import_dispatch/throttle.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace kestrova::desktop::import_dispatch {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A clock that stands still until the test moves it.
struct FakeClock {
  Clock::time_point now{};
  MonotonicClock fn() {
    return [this] { return now; };
  }
};

struct Report {
  std::uint64_t processed, total, annotations;
  friend bool operator==(const Report&, const Report&) = default;
};

TEST(ProgressThrottle, ThousandQuickImagesReportTheFirstAboutEveryHundredMillisecondsAndTheLast) {
  FakeClock clock;
  std::vector<Report> reports;
  auto progress = throttled_progress(
      [&](std::uint64_t p, std::uint64_t t, std::uint64_t a) { reports.push_back({p, t, a}); }, clock.fn());
  for (std::uint64_t i = 1; i <= 1000; ++i) {
    clock.now = Clock::time_point{} + std::chrono::milliseconds(i);  // one image per millisecond
    progress(i, 1000, 2 * i);
  }
  std::vector<Report> expected;
  for (std::uint64_t i = 1; i <= 901; i += 100) expected.push_back({i, 1000, 2 * i});
  expected.push_back({1000, 1000, 2000});
  EXPECT_EQ(reports, expected);
}

TEST(ProgressThrottle, TheIntervalIsMeasuredFromTheEndOfTheLastReportAndABackwardClockCountsAsNoTime) {
  FakeClock clock;
  std::vector<std::uint64_t> reported;
  // Each report takes 30 ms.
  auto progress = throttled_progress(
      [&](std::uint64_t p, std::uint64_t, std::uint64_t) {
        reported.push_back(p);
        clock.now += 30ms;
      },
      clock.fn());
  const auto at = [&](Clock::duration d, std::uint64_t processed) {
    clock.now = Clock::time_point{} + d;
    progress(processed, 100, 0);
  };
  at(0ms, 1);     // the first call reports at once; the last report is at 30 ms
  at(129ms, 2);   // 99 ms after it: not yet
  at(130ms, 3);   // 100 ms: reports; the last report is at 160 ms
  at(100ms, 4);   // earlier than the last report: no time has passed
  at(259ms, 5);
  at(50ms, 100);  // processed = total reports whatever the clock says
  EXPECT_EQ(reported, (std::vector<std::uint64_t>{1, 3, 100}));
}

TEST(ProgressThrottle, EveryCallReportsWhenTheSourceHasOneImage) {
  FakeClock clock;
  ProgressThrottle throttle(clock.fn());
  EXPECT_TRUE(throttle.due(1, 1));
  throttle.reported();
  EXPECT_TRUE(throttle.due(1, 1));
  EXPECT_FALSE(throttle.due(0, 1));
}

}  // namespace
}  // namespace kestrova::desktop::import_dispatch
