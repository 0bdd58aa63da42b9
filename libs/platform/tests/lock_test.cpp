/*
 * Exercises a mutex that remembers when a holder was left by an exception, yet still hands out the
 * lock and its value. A helper thread poisons the mutex, and the tests then take it again and read
 * the captured log. The capture must exist before the lock is taken, or the events would be
 * missed.
 */
#include "kestrova/platform/lock.hpp"
#include "kestrova/platform/log.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace lk = kestrova::platform::lock;
namespace klog = kestrova::platform::log;

namespace {
void fail_while_holding(lk::PoisonMutex<int>& m) {
  // The exception is caught inside the thread, as one leaving a thread function ends the process.
  // Unwinding destroys the guard before the handler runs, and that poisons the mutex.
  std::thread([&] {
    try {
      auto g = m.lock_recover();
      *g = 7;
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
  }).join();
}
}  // namespace

TEST(PoisonMutex, CleanLockLogsNothing) {
  klog::ScopedCapture capture;
  lk::PoisonMutex<int> m{0};
  for (int i = 0; i < 3; ++i) *m.lock_recover() += 1;
  EXPECT_EQ(*m.lock_recover(), 3);
  EXPECT_TRUE(capture.events().empty());
  EXPECT_FALSE(m.is_poisoned());
}

TEST(PoisonMutex, FailedHolderPoisonsAndEveryTakingLogsAgain) {
  klog::ScopedCapture capture;
  lk::PoisonMutex<int> m{0};
  fail_while_holding(m);
  ASSERT_TRUE(m.is_poisoned());
  EXPECT_EQ(*m.lock_recover(), 7);  // the value as the failed holder left it
  { auto g = m.lock_recover(); }
  auto events = capture.sink().find(lk::kPoisonMessage);
  // Two takings follow the failure, so two events; the failing holder itself took a clean lock.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, klog::Level::Error);
  EXPECT_EQ(events[0].target, lk::kPoisonTarget);
}

TEST(PoisonMutex, GuardTakenDuringUnwindingDoesNotPoison) {
  lk::PoisonMutex<int> m{0};
  struct TakesInDestructor {
    lk::PoisonMutex<int>& m;
    ~TakesInDestructor() { auto g = m.lock_recover(); }
  };
  try {
    TakesInDestructor t{m};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(m.is_poisoned());
}

TEST(PoisonMutex, FilteredLoggingTakesThePoisonedLockSilently) {
  klog::ScopedCapture capture(klog::Level::Off);
  lk::PoisonMutex<int> m{0};
  fail_while_holding(m);
  { auto g = m.lock_recover(); }
  EXPECT_TRUE(capture.events().empty());
}
