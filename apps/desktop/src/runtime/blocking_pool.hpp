#pragma once
// The runtime of the asynchronous commands: a pool of threads "kestrova-rt-{i}", created on
// first use, that runs each task once. A task that throws is reported; the pool carries on.

#include <chrono>
#include <functional>

namespace kestrova::desktop::runtime {

inline constexpr int kThreadCount = 8;

void spawn(std::move_only_function<void()> task);

// Blocks until no task waits or runs, or until `deadline`; true when the pool is quiet. Tasks
// spawned meanwhile (a lane's next call) are waited for too.
bool wait_idle(std::chrono::steady_clock::time_point deadline);

}  // namespace kestrova::desktop::runtime
