#pragma once
// Bringing the shared folder's newer committed work into the open local copy: the command checks
// and queues; the job probes, carries the review sets and export history, merges against the
// baseline, adopts the merge, rewrites the baseline and the link, and reloads the open project.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "commands/sync/events.hpp"
#include "commands/sync/jobs.hpp"
#include "commands/sync/retry.hpp"
#include "kestrova/domain/ids.hpp"

namespace kestrova::desktop::commands::sync {

inline constexpr std::string_view kPullRefresh = "sync_pull_refresh";
inline constexpr std::string_view kRefreshNotMirroredMessage =
    "this project is open directly, so there is nothing to bring in";
inline constexpr std::string_view kRefreshUnreachableMessage =
    "could not reach the shared folder; the local copy is unchanged";

// One attempt; none when it stopped for a cancel. Sets `write_started` (through its "publishing"
// report) once it writes the corpus.
Attempt<RefreshOutcome> refresh_once(const std::shared_ptr<run::AppHandle>& app,
                                     const std::shared_ptr<state::AppState>& state, const std::string& job_id,
                                     const state::CancelFlag& cancel, const SyncRequest& request,
                                     const std::shared_ptr<std::atomic<bool>>& write_started);

// The job body: "progress" events and one of "refreshed", "cancelled" or "failed".
void run_refresh(jobs::Report& job, const SyncRequest& request, const RetrySleep& sleep = sleep_between_attempts);

}  // namespace kestrova::desktop::commands::sync
