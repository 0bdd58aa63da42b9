#include "jobs/throttle.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace kestrova::desktop::jobs {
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
      [&](const platform::work::Progress& p) { reports.push_back({p.done, p.total, p.annotations}); },
      clock.fn());
  for (std::uint64_t i = 1; i <= 1000; ++i) {
    clock.now = Clock::time_point{} + std::chrono::milliseconds(i);  // one image per millisecond
    progress({.done = i, .total = 1000, .annotations = 2 * i});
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
      [&](const platform::work::Progress& p) {
        reported.push_back(p.done);
        clock.now += 30ms;
      },
      clock.fn());
  const auto at = [&](Clock::duration d, std::uint64_t processed) {
    clock.now = Clock::time_point{} + d;
    progress({.done = processed, .total = 100});
  };
  at(0ms, 1);    // the first call reports at once; the last report is at 30 ms
  at(129ms, 2);  // 99 ms after it: not yet
  at(130ms, 3);  // 100 ms: reports; the last report is at 160 ms
  at(100ms, 4);  // earlier than the last report: no time has passed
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

TEST(ProgressThrottle, PhaseChangesPhaseEndsAndOneEventPerHundredMilliseconds) {
  Clock::time_point now{10s};
  ProgressThrottle throttle([&] { return now; }, "hashing");
  struct Step {
    std::chrono::nanoseconds advance;
    const char* phase;
    std::uint64_t processed, total;
    bool sent;
  };
  const Step steps[] = {
      {0ns, "hashing", 25, 100, true},           // the first one: the last counts as 100 ms back
      {99'999'999ns, "hashing", 50, 100, false},  // 1 ns short of the interval
      {1ns, "hashing", 50, 100, true},            // exactly 100 ms
      {0ns, "hashing", 100, 100, true},           // the phase's end
      {0ns, "masks", 25, 50, true},               // a new phase
      {50ms, "masks", 40, 50, false},
      {-1s, "masks", 45, 50, false},              // a clock that went back sends nothing
      {0ns, "rules", 0, 1, true},
      {0ns, "rules", 1, 1, true},
  };
  for (const Step& s : steps) {
    now += s.advance;
    const bool due = throttle.due(s.phase, s.processed, s.total);
    EXPECT_EQ(due, s.sent) << s.phase << " " << s.processed;
    if (due) throttle.reported(s.phase, s.processed);
  }
}

// A job that counts items alone: one report per step, and the last one.
TEST(ProgressThrottle, EveryStepItemsWithoutAClockAndTheLast) {
  ProgressThrottle throttle(monotonic_now, "copying", {}, 5);
  std::vector<std::uint64_t> reported;
  for (std::uint64_t done : {1, 4, 5, 6, 9, 10, 12, 13}) {
    if (!throttle.due("copying", done, 13)) continue;
    reported.push_back(done);
    throttle.reported("copying", done);
  }
  EXPECT_EQ(reported, (std::vector<std::uint64_t>{5, 10, 13}));
  EXPECT_EQ(throttle.last_reported(), 13u);
  EXPECT_TRUE(throttle.due("planning", 0, 13)) << "a new phase";
}

}  // namespace
}  // namespace kestrova::desktop::jobs
