#pragma once
// The checks that come before a sync starts: the open project is a local copy, it is not set to
// work offline, and it holds no unsaved edits or unresolved conflicts.

#include <expected>
#include <filesystem>
#include <string_view>

#include "kestrova/domain/error.hpp"
#include "kestrova/domain/ids.hpp"
#include "state/app_state.hpp"

namespace kestrova::desktop::commands::sync {

inline constexpr std::string_view kNoProjectOpenCode = "sync.no_project_open";
inline constexpr std::string_view kNoProjectOpenMessage = "no project is open";
inline constexpr std::string_view kNotMirroredCode = "sync.not_mirrored";
inline constexpr std::string_view kWorkingOfflineCode = "sync.working_offline";
inline constexpr std::string_view kWorkingOfflineMessage =
    "this project is set to work offline, so it is not reaching the shared folder. Switch it to Local copy in "
    "Settings to send or bring in changes.";
inline constexpr std::string_view kUnresolvedConflictsCode = "sync.unresolved_conflicts";
inline constexpr std::string_view kUnresolvedConflictsMessage = "resolve the conflicts in this project, save, then sync";
inline constexpr std::string_view kUnsavedChangesCode = "sync.unsaved_changes";
inline constexpr std::string_view kUnsavedChangesMessage =
    "{} image(s) have edits that have not been saved yet \u2014 save them, then sync";

// The open local copy, as a sync needs it.
struct MirrorTarget {
  domain::ProjectId project_id;
  std::filesystem::path dataset_root;
  std::filesystem::path remote_root;
};

// Copies the open project's id and folders; "sync.no_project_open" without a project and
// "sync.not_mirrored" with `not_mirrored_message` for a project opened directly.
std::expected<MirrorTarget, domain::ErrorEnvelope> open_mirror_target(state::AppState& state,
                                                                   std::string_view not_mirrored_message);

// Refuses a local copy set to work offline; no link record, or one that cannot be read, passes.
std::expected<void, domain::ErrorEnvelope> guard_network_allowed(const std::filesystem::path& app_data_dir,
                                                               const domain::ProjectId& project);

// Refuses an open project with commit-blocking conflicts, or with edited images that have no
// pending conflict record. No open project passes.
std::expected<void, domain::ErrorEnvelope> guard_no_unsaved_edits(state::AppState& state);

}  // namespace kestrova::desktop::commands::sync
