#pragma once
// Closing the open project; refused while it holds uncommitted edits unless they may be dropped.

#include <expected>
#include <string_view>

#include "kestrova/domain/error.hpp"
#include "state/app_state.hpp"

namespace kestrova::desktop::commands::project {

inline constexpr std::string_view kUncommittedEditsCode = "project.uncommitted_edits";
inline constexpr std::string_view kUncommittedEditsMessage = "this project has edits that have not been committed yet";

// The test and the drop happen under one hold of the open-project lock, so an edit made in
// between cannot be dropped unasked.
std::expected<void, domain::ErrorEnvelope> close_project(state::AppState& state, bool discard_edits);

}  // namespace kestrova::desktop::commands::project
