/*
 * Drives with_operation_retry with scripted answers and checks how often the operation runs, which
 * waits are asked for and what comes back. Script supplies the callbacks: an operation that
 * replays answers, a cancel query, and a sleep that records the wait instead of taking it, so the
 * tests lose no time. The write flag and the cancel flag live in Script, so the `during` hook can
 * raise either in the middle of an attempt.
 */
#include <gtest/gtest.h>

#include "kestrova/sync/retry.hpp"

namespace kestrova::sync {
namespace {
using namespace std::chrono_literals;

struct Script {
  std::vector<Attempt<int>> answers;  // one per attempt, the last repeated
  int runs = 0;
  std::vector<std::chrono::milliseconds> slept;
  std::atomic<bool> write_started{false};
  std::atomic<bool> cancel{false};
  std::function<void(int)> during;  // called with the attempt's number before it answers

  Attempt<int> run(std::uint32_t attempts) {
    return with_operation_retry<int>(
        attempts,
        [&]() -> Attempt<int> {
          ++runs;
          if (during) during(runs);
          // `runs` is already counted up, so attempt 1 reads answers[0]; with a single answer,
          // attempt 3 reads min(2, 0) = 0. `answers` must not be empty, or size() - 1 wraps.
          return answers[std::min<std::size_t>(runs - 1, answers.size() - 1)];
        },
        write_started, [&] { return cancel.load(); }, [&](std::chrono::milliseconds wait) { slept.push_back(wait); });
  }
};

Attempt<int> failure(std::string_view code) { return std::unexpected(sync_error(code, "x")); }

TEST(OperationRetry, TransientFailuresAreRetriedWithDoublingWaits) {
  struct Case {
    const char* name;
    std::uint32_t attempts;
    std::vector<Attempt<int>> answers;
    int runs;
    std::vector<std::chrono::milliseconds> slept;
    // Whether the result holds a value; an empty optional from a cancelled attempt counts as one.
    bool succeeded;
  };
  // Waits fall only between attempts: three attempts give two waits, and none follows the last
  // failure.
  const Case cases[] = {
      {"unreachable three times", 3, {failure(kUnreachableCode)}, 3, {250ms, 500ms}, false},
      {"attempts 0 behave like 1", 0, {failure(kUnreachableCode)}, 1, {}, false},
      {"read failure, then success", 3, {failure(kRemoteReadFailedCode), 7}, 2, {250ms}, true},
      {"four attempts", 4, {failure(kUnreachableCode)}, 4, {250ms, 500ms, 1000ms}, false},
      {"another code is final", 3, {failure("sync.local_read_failed")}, 1, {}, false},
      {"a cancelled attempt ends the loop", 3, {std::optional<int>{}}, 1, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    s.answers = c.answers;
    const auto result = s.run(c.attempts);
    EXPECT_EQ(s.runs, c.runs);
    EXPECT_EQ(s.slept, c.slept);
    EXPECT_EQ(result.has_value(), c.succeeded);
  }
}

TEST(OperationRetry, NoRetryOnceWritingBeganOrACancelArrived) {
  Script written;
  written.answers = {failure(kUnreachableCode)};
  // Raised inside the attempt because a value set before the run would be cleared.
  written.during = [&](int) { written.write_started = true; };
  EXPECT_FALSE(written.run(3));
  EXPECT_EQ(written.runs, 1);

  // A cancel after a transient failure ends with that failure.
  Script cancelled;
  cancelled.answers = {failure(kRemoteReadFailedCode)};
  cancelled.during = [&](int) { cancelled.cancel = true; };
  const auto result = cancelled.run(3);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, kRemoteReadFailedCode);
  EXPECT_EQ(cancelled.runs, 1);
  EXPECT_TRUE(cancelled.slept.empty());

  // The flag is cleared before the first attempt.
  Script stale;
  stale.write_started = true;
  stale.answers = {failure(kUnreachableCode), 1};
  EXPECT_TRUE(stale.run(3));
  EXPECT_EQ(stale.runs, 2);
}

}  // namespace
}  // namespace kestrova::sync
