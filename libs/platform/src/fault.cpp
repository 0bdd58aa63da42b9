/*
 * Counts the operations that report here and can make a chosen one end the process or return an
 * error code, so a test can break work at an exact step. A test calls arm, runs the work and reads
 * steps_seen; counted_operation compares each step with the armed target. The settings are
 * process-wide atomics, while the observer is a plain function that must be set before arming.
 */
#include "kestrova/platform/fault.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "kestrova/platform/fault_injection.hpp"

namespace kestrova::platform::fault {
namespace detail {

std::atomic<bool> g_armed{false};

namespace {
std::atomic<std::uint64_t> g_seen{0};
std::atomic<std::uint64_t> g_nth{0};
std::atomic<testing::Action> g_action{testing::Action::Count};
std::atomic<int> g_error{EIO};
std::function<void()> g_observer;  // set by tests before they arm
thread_local bool t_observing = false;
}  // namespace

int counted_operation() noexcept {
  // An operation made by the observer itself is neither counted nor observed, which also stops
  // endless recursion.
  if (t_observing) return 0;
  if (g_observer) {
    t_observing = true;
    g_observer();
    t_observing = false;
  }
  // Steps count from 1, so arming with nth 3 strikes the third operation, and nth 0 only counts.
  const std::uint64_t step = g_seen.fetch_add(1, std::memory_order_relaxed) + 1;
  if (step != g_nth.load(std::memory_order_relaxed)) return 0;
  switch (g_action.load(std::memory_order_relaxed)) {
    case testing::Action::Count: return 0;
    case testing::Action::Kill: ::kill(::getpid(), SIGKILL); ::_exit(137);
    case testing::Action::FailWithIoError: return g_error.load(std::memory_order_relaxed);
  }
  return 0;
}

}  // namespace detail

namespace testing {

void arm(Action action, std::uint64_t nth, int error) {
  detail::g_seen.store(0);
  detail::g_error.store(error);
  detail::g_nth.store(nth);
  detail::g_action.store(action);
  // The flag goes up last, once counter, error, target and action are in place.
  detail::g_armed.store(true);
}

void disarm() { detail::g_armed.store(false); }

void observe(std::function<void()> observer) { detail::g_observer = std::move(observer); }

std::uint64_t steps_seen() { return detail::g_seen.load(); }

}  // namespace testing
}  // namespace kestrova::platform::fault
