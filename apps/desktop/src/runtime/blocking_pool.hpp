#pragma once
// The runtime of the asynchronous commands: a pool of threads "kestrova-rt-{i}", created on
// first use, that runs each task once. A task that throws is reported; the pool carries on.

#include <functional>

namespace kestrova::desktop::runtime {

inline constexpr int kThreadCount = 8;

void spawn(std::move_only_function<void()> task);

}  // namespace kestrova::desktop::runtime
