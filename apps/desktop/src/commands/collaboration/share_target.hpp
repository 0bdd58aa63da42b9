#pragma once
// What a lease or presence command needs of the open project, copied out so that its share
// work runs without the open project's lock: the dataset root, this device's identity and the
// share deadline read afresh.

#include <chrono>
#include <filesystem>
#include <optional>

#include "commands/lanes.hpp"
#include "kestrova/project_store/identity.hpp"
#include "state/app_state.hpp"

namespace kestrova::desktop::commands::collaboration {

struct ShareTarget {
  std::filesystem::path root;
  project_store::identity::UserIdentity identity;
  std::chrono::nanoseconds deadline;
};

// None when no project is open.
std::optional<ShareTarget> share_target(state::AppState& state);

// Runs `work` (AppState& -> Outcome) on the collaboration lane, in call order: the dataset
// folder may be a share that stopped answering.
template <class Work>
Outcome on_collaboration_lane(Invocation& in, Work work) {
  return answer_on(collaboration_lane(), in, Json(nullptr), true,
                   [state = in.state(), work = std::move(work)](LaneSpan& span) mutable -> Outcome {
                     if (!state) return state.error();
                     span.enter();
                     return work(**state);
                   });
}

}  // namespace kestrova::desktop::commands::collaboration
