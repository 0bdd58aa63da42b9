#pragma once
// Making a local copy of a shared project: the command that checks the shared folder, the
// copies' budget, the open project and unsent work, then queues the download job, which plans,
// copies, reads the copy back, writes its baseline and marks it complete.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "commands/sync/engine.hpp"
#include "kestrova/domain/ids.hpp"
#include "kestrova/project_store/error.hpp"
#include "kestrova/project_store/mirror.hpp"
#include "kestrova/sync/download.hpp"
#include "jobs/runner.hpp"
#include "run/app_handle.hpp"
#include "state/app_state.hpp"

namespace kestrova::desktop::commands::sync {

inline constexpr std::string_view kPullStart = "sync_pull_start";

inline constexpr std::string_view kNotInitializedCode = "sync.not_initialized";
inline constexpr std::string_view kNotInitializedMessage =
    "{} is not a Kestrova project yet. Open it from the shared folder once to set it up, then make a local copy.";
inline constexpr std::string_view kNeedsRepairCode = "sync.needs_repair";
inline constexpr std::string_view kNeedsRepairMessage =
    "{} needs repairing before it can be copied. Open it from the shared folder, repair it there, then make a local "
    "copy.";
inline constexpr std::string_view kPullUnreachableMessage = "could not reach {}; check the connection and try again";
inline constexpr std::string_view kNotPullableCode = "sync.not_pullable";
inline constexpr std::string_view kNotPullableMessage = "this folder has no project id";
inline constexpr std::string_view kBudgetExceededCode = "sync.mirror_budget_exceeded";
inline constexpr std::string_view kBudgetExceededMessage =
    "this local copy is estimated to need {} more bytes; the {}-byte mirror budget would be exceeded. {} complete "
    "copy/copies with no unsent work can be removed from Settings \u2192 Storage.";
inline constexpr std::string_view kPullProjectOpenMessage = "close this project before downloading a fresh copy of it";
inline constexpr std::string_view kPullRunningMessage = "a download is already running for this project";
inline constexpr std::string_view kUnsentWorkCode = "sync.unsent_work";
inline constexpr std::string_view kUnsentWorkMessage =
    "{} image(s) in this local copy have changes that were never sent. Open the local copy, then use Send or "
    "Refresh, which keeps them.";
inline constexpr std::string_view kBackupFailedCode = "sync.backup_failed";
inline constexpr std::string_view kSetAsideFolder = ".kestrova/backups";
inline constexpr std::string_view kSetAsidePrefix = "before-repair-";

// Progress is reported about this many times per download.
inline constexpr std::uint64_t kProgressReports = 200;

// Copies the earlier copy's workspace into ".kestrova/backups/before-repair-{ULID}" of its
// dataset folder, when that workspace is a folder.
std::expected<void, project_store::IoError> set_aside_workspace(const project_store::mirror::MirrorLink& link);

// Regular files and folders, recursively; links and special files are skipped. Stops at the
// first error, keeping what was copied.
std::expected<void, project_store::IoError> copy_tree(const std::filesystem::path& source,
                                                      const std::filesystem::path& target);

// The download job's body (the engine's download): reports "planned", "progress" and one of
// "completed", "cancelled" or "failed".
void run_pull(jobs::Report& job, const PullRequest& request);

}  // namespace kestrova::desktop::commands::sync
