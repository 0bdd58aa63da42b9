#pragma once
// Removes the chosen storage items one after the other, each guarded by its owner (a sync on a
// copy, a model download, the open project's index), with a "storage-job" event when each item
// starts and ends. The job has no registry entry and is not cancelled: the interface picks its
// id and the command answers when every item is done.

#include <string>
#include <string_view>
#include <vector>

#include "commands/storage/env.hpp"
#include "commands/storage/results.hpp"
#include "run/app_handle.hpp"
#include "state/app_state.hpp"

namespace kestrova::desktop::commands::storage {

inline constexpr std::string_view kCleanupCommand = "storage_cleanup";
inline constexpr std::string_view kCleanupFailedCode = "storage.cleanup_failed";
inline constexpr std::string_view kStorageJobEvent = "storage-job";
inline constexpr std::string_view kItemFinishedInfo = "storage cleanup item finished";

inline constexpr std::string_view kUnknownCategoryReason = "Unknown storage category.";
inline constexpr std::string_view kModelGoneReason = "That model is no longer available.";
inline constexpr std::string_view kModelNotInstalledReason = "The model is no longer installed.";
inline constexpr std::string_view kCopyGoneReason = "This local copy no longer exists.";

// Never fails its caller: a failed emission is logged.
void emit(run::AppHandle& app, const StorageJobEvent& event);

// Removes what the category's plan permits now. Slots of the copies it touches go into
// `claimed`, which the caller releases when the item is done.
CleanupItemResult clean_path_category(std::string_view key, state::AppState& state, const Env& env,
                                      std::vector<SlotGuard>& claimed);

// One item by its id.
CleanupItemResult clean_item(run::AppHandle& app, state::AppState& state, std::string_view id);

// The whole job: repeated ids dropped, the rest in request order.
CleanupResult run_cleanup(run::AppHandle& app, state::AppState& state, const std::vector<std::string>& item_ids,
                          const std::string& job_id);

}  // namespace kestrova::desktop::commands::storage
