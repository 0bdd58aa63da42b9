#pragma once
// Test-only control of the file-operation fault point. Product code never includes this.

#include <cstdint>
#include <functional>

namespace kestrova::platform::fault::testing {

enum class Action {
  Count,              // only count the steps
  Kill,               // SIGKILL the process at the n-th step, before it runs
  FailWithIoError,    // the n-th step fails with `error` (EIO unless given); later steps run
};

// Counts steps from 1 again; at step `nth` applies `action` (Count never acts). `error` is the
// errno a failing step reports (ENOSPC, EROFS …).
void arm(Action action, std::uint64_t nth = 0, int error = 5 /* EIO */);
void disarm();
// Runs `observer` before every step while armed (it may do file work of its own: the fault point
// is off while it runs). An empty function removes it.
void observe(std::function<void()> observer);
// Steps counted since the last arm.
std::uint64_t steps_seen();

}  // namespace kestrova::platform::fault::testing
