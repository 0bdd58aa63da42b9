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

#include "commands/sync/remote_checks.hpp"
#include "error/command_error.hpp"
#include "kestrova/domain/ids.hpp"
#include "kestrova/project_store/error.hpp"
#include "kestrova/project_store/mirror.hpp"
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

inline constexpr std::string_view kMirrorConflictCode = "sync.mirror_conflict";
inline constexpr std::string_view kPlanFailedCode = "sync.plan_failed";
inline constexpr std::string_view kCopyFailedCode = "sync.copy_failed";
inline constexpr std::string_view kCopyUnreadableCode = "sync.copy_unreadable";
inline constexpr std::string_view kCopyUnreadableMessage =
    "the local copy could not be opened after downloading ({}). Nothing was lost; try making the copy again.";
inline constexpr std::string_view kNoImageList = "the copy has no image list";
inline constexpr std::string_view kImageCountDiffers = "the copy holds {} images but the shared folder lists {}";
inline constexpr std::string_view kBaselineWriteFailedCode = "sync.baseline_write_failed";
inline constexpr std::string_view kMirrorWriteFailedCode = "sync.mirror_write_failed";
// Progress is reported about this many times per download.
inline constexpr std::uint64_t kProgressReports = 200;

// Copies the earlier copy's workspace into ".kestrova/backups/before-repair-{ULID}" of its
// dataset folder, when that workspace is a folder.
std::expected<void, project_store::IoError> set_aside_workspace(const project_store::mirror::MirrorLink& link);

// Regular files and folders, recursively; links and special files are skipped. Stops at the
// first error, keeping what was copied.
std::expected<void, project_store::IoError> copy_tree(const std::filesystem::path& source,
                                                      const std::filesystem::path& target);

struct PullRequest {
  domain::ProjectId project;
  std::string remote_root;
  std::filesystem::path local_root;
  bool deep = false;
  std::uint32_t attempts = 3;
};

// The download job's body: reports "planned", "progress" and one of "completed", "cancelled" or
// "failed".
void run_pull(jobs::Report& job, const PullRequest& request);

}  // namespace kestrova::desktop::commands::sync
