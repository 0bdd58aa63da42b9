#pragma once
// Share calls left behind by a deadline end once the share answers again: a test waits for them
// before it looks at what they wrote or takes the share down.

#include <chrono>
#include <thread>

#include "kestrova/project_store/reachability.hpp"

namespace kestrova::desktop::test {

inline void drain_share_calls() {
  for (int i = 0; i < 1000 && project_store::reachability::Flights::process().outstanding() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace kestrova::desktop::test
