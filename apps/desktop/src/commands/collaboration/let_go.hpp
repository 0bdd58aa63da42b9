#pragma once
// The end of the process: the leases and presence records it still holds are removed from their
// datasets, so that another device sees an image as free at once rather than when its lease
// expires.

#include <chrono>

#include "state/app_state.hpp"

namespace kestrova::desktop::commands::collaboration {

// Removes what `state.holdings` names (a lease another device took since stays), on a share
// thread waited for until `deadline`. True when it was done in time or nothing was held.
bool let_go_of_holdings(state::AppState& state, std::chrono::steady_clock::time_point deadline);

}  // namespace kestrova::desktop::commands::collaboration
