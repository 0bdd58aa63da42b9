/*
 * Gives back at exit what lease and presence calls recorded in state.holdings. The whole batch
 * runs as one share task under one time limit, and the result tells whether it finished, not
 * whether each removal succeeded.
 */
#include "commands/collaboration/let_go.hpp"

#include <exception>
#include <optional>

#include "commands/collaboration/presence.hpp"
#include "kestrova/platform/time.hpp"
#include "kestrova/project_store/leases.hpp"
#include "kestrova/project_store/reachability.hpp"

namespace kestrova::desktop::commands::collaboration {
namespace reach = project_store::reachability;

bool let_go_of_holdings(state::AppState& state, std::chrono::steady_clock::time_point deadline) {
  std::vector<state::Holdings::Held> held = state.holdings.take();
  if (held.empty()) return true;
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return false;
  const domain::DeviceId device = state.identity.lock_recover()->device_id;
  // One wait for all of it: the time left is the bound, whatever the share deadline says.
  std::optional<bool> done;
  try {
    // The task captures everything by value, since it may outlive this wait and the caller's
    // state.
    done = reach::Flights::process().run<bool>(
      {}, reach::Measure::whole, left, [held = std::move(held), device, asked = platform::time::now()] {
        for (const state::Holdings::Held& h : held) {
          for (const std::string& key : h.lease_keys) project_store::leases::release(h.root, key, device, asked);
          if (h.presence) (void)remove_own_presence(h.root, device);
        }
        return true;
      });
  } catch (const std::exception&) {  // no thread to run it on
  }
  // A timeout and an exception from run both leave this empty and give false.
  return done.has_value();
}

}  // namespace kestrova::desktop::commands::collaboration
