#pragma once
// The workspace commands: undo and redo of the open project's edits.

#include <expected>
#include <string_view>

#include "kestrova/domain/error.hpp"
#include "kestrova/editing/apply.hpp"
#include "kestrova/editing/history.hpp"
#include "state/app_state.hpp"

namespace kestrova::desktop::commands::workspace {

inline constexpr std::string_view kUndo = "workspace_undo";
inline constexpr std::string_view kRedo = "workspace_redo";
inline constexpr std::string_view kNoProjectCode = "workspace.no_project_open";
inline constexpr std::string_view kNoProjectMessage = "no project is open";

// One step back or forward, then its change event and index refresh after the lock is let go.
std::expected<editing::ApplyResult, domain::ErrorEnvelope> step(state::AppState& state, editing::Direction direction);

}  // namespace kestrova::desktop::commands::workspace
