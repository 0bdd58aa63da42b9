#pragma once
// Reset to a fresh install: removes what the application keeps of its own (local copies,
// indexes, caches, models, logs, recent projects, settings, identity) and makes a new identity.
// The datasets and their project folders are never touched.

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "kestrova/domain/error.hpp"
#include "state/app_state.hpp"

namespace kestrova::desktop::commands::reset {

inline constexpr std::string_view kCommand = "app_reset_to_fresh_install";
inline constexpr std::string_view kProjectOpenCode = "app.project_open";
inline constexpr std::string_view kProjectOpenMessage = "close the open project before resetting Kestrova";
inline constexpr std::string_view kSyncActiveCode = "app.sync_active";
inline constexpr std::string_view kSyncActiveMessage = "wait for running downloads or uploads to complete before resetting";
inline constexpr std::string_view kIncompleteCode = "app.reset_incomplete";
inline constexpr std::string_view kIncompleteMessage = "Kestrova's data was removed, but the reset could not finish: {}";
inline constexpr std::string_view kResetDone = "Kestrova was reset to a fresh install state";
inline constexpr std::string_view kResetIncompleteWarning = "the reset to a fresh install did not finish";

// The app-data folders removed whole, in this order.
inline constexpr std::string_view kRemovedFolders[] = {"mirrors", "indexes", "asset-cache", "embeddings", "models"};

// The command's body. `log_dir` is the window layer's log folder, none when it names none.
std::expected<void, domain::ErrorEnvelope> reset_to_fresh_install(state::AppState& state, bool discard_unsent,
                                                                const std::optional<std::filesystem::path>& log_dir);

}  // namespace kestrova::desktop::commands::reset
