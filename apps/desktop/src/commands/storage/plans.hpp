#pragma once
// What each path category may remove now: scattered leftovers, minus the files still in use
// (the log being written, the newest backup, the open project's index, copies being synced).
// Plans only list folders and read types and times; they change nothing on disk.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/storage/env.hpp"
#include "kestrova/project_store/mirror.hpp"

namespace kestrova::desktop::commands::storage {

inline constexpr std::string_view kPartialDownloads = "partialDownloads";
inline constexpr std::string_view kStaleIndexes = "staleIndexes";
inline constexpr std::string_view kRepairBackups = "repairBackups";
inline constexpr std::string_view kLogs = "logs";
inline constexpr std::string_view kOrtProfiles = "ortProfiles";
// In the order the summary lists them.
inline constexpr std::string_view kPathCategories[] = {kPartialDownloads, kStaleIndexes, kRepairBackups, kLogs,
                                                       kOrtProfiles};

inline constexpr std::string_view kDownloadRunningReason = "A download is running. Try again when it finishes.";
inline constexpr std::string_view kIndexesFolder = "indexes";
inline constexpr std::string_view kLogFilePrefix = "kestrova.log";
inline constexpr std::string_view kCopyPartSuffix = ".kestrova-part";
inline constexpr std::string_view kModelPartSuffix = ".part";
inline constexpr std::string_view kBackupPrefix = "repair-";

inline constexpr std::int64_t kProfileAgeSeconds = 600;
inline constexpr std::int64_t kLeftoverAgeSeconds = 3600;
inline constexpr std::int64_t kIndexAgeSeconds = 2592000;

struct PlanEntry {
  std::filesystem::path path;
  std::optional<std::string> owner;  // the key of the local copy the path lies in
};

struct Plan {
  std::vector<PlanEntry> entries;
  std::vector<std::filesystem::path> roots;  // nothing outside these is ever removed
  std::optional<std::string> blocked_reason;
};

// None exactly when `key` is not a path category.
std::optional<Plan> plan_category(std::string_view key, const Env& env,
                                  const std::vector<project_store::mirror::MirrorLink>& mirrors);
Plan plan_logs(const Env& env);
Plan plan_indexes(const Env& env);

// Regular files under `folder` whose name ends in `suffix`, depth first; links are not entered.
void walk_files(const std::filesystem::path& folder, std::string_view suffix, const std::optional<std::string>& owner,
                std::vector<PlanEntry>& entries);

// The path's own modification time (a final link is not followed); none when it cannot be read.
std::optional<platform::time::Timestamp> modified_at(const std::filesystem::path& path);

// `at` is not after `now` and at least `limit_seconds` whole seconds before it.
bool old_enough(std::optional<platform::time::Timestamp> at, platform::time::Timestamp now, std::int64_t limit_seconds);

// A folder a plan may look in and remove from: a real folder, or nothing there yet. A link or a
// file in its place makes the whole folder off limits.
bool usable_root(const std::filesystem::path& folder);

}  // namespace kestrova::desktop::commands::storage
