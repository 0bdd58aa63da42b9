/*
 * Empties the open-project slot; a refusal returns before the slot is touched, and closing with
 * nothing open succeeds.
 */
#include "commands/project/close.hpp"

#include <optional>

namespace kestrova::desktop::commands::project {

std::expected<void, domain::ErrorEnvelope> close_project(state::AppState& state, bool discard_edits) {
  std::optional<editing::OpenProject> dropped;
  {
    auto slot = state.open_project.lock_recover();
    if (!discard_edits && slot->has_value() && (*slot)->has_uncommitted_changes)
      return std::unexpected(domain::ErrorEnvelope::make(std::string(kUncommittedEditsCode),
                                                       std::string(kUncommittedEditsMessage)));
    dropped = std::move(*slot);
    // A moved-from optional still holds a value, so without this reset the slot would go on
    // reading as an open project.
    slot->reset();
  }
  // The project's memory is released after the lock is let go.
  return {};
}

}  // namespace kestrova::desktop::commands::project
