#pragma once
// Sending the local copy's committed work to its shared folder: the command checks and queues;
// the job merges against the baseline (or fast-forwards), sends masks, publishes the merge as the
// shared folder's new generation, takes it into the local copy, carries the side files and
// records the send.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "commands/sync/events.hpp"
#include "commands/sync/jobs.hpp"
#include "commands/sync/retry.hpp"

namespace kestrova::desktop::commands::sync {

inline constexpr std::string_view kPush = "sync_push";
inline constexpr std::string_view kPushNotMirroredMessage =
    "this project is open directly, so there is nothing to send back";
inline constexpr std::string_view kPushUnreachableMessage =
    "could not reach the shared folder; your work is safe in the local copy and can be sent when the connection is "
    "back";
inline constexpr std::string_view kMaskCopyFailedCode = "sync.mask_copy_failed";
inline constexpr std::string_view kMaskCopyFailedMessage =
    "some masks could not be sent, so nothing was published; try again";
inline constexpr std::string_view kRemoteWriteFailedCode = "sync.remote_write_failed";
inline constexpr std::string_view kLostRaceMessage = "another device sent changes at the same time; send again";
inline constexpr std::string_view kAuditSendWarning = "could not send this device's change log";
// A send that finds the shared folder moved under it starts over this many more times.
inline constexpr int kRaceRestarts = 3;

// One attempt; none when it stopped for a cancel. `publishing` is set once it starts writing.
Attempt<PushOutcome> push_once(const std::shared_ptr<run::AppHandle>& app, const std::shared_ptr<state::AppState>& state,
                               const std::string& job_id, const state::CancelFlag& cancel, const SyncRequest& request,
                               const std::shared_ptr<std::atomic<bool>>& publishing);

// The job body: "progress" events and one of "pushed", "cancelled" or "failed".
void push_to_remote(jobs::Report& job, const SyncRequest& request, const RetrySleep& sleep = sleep_between_attempts);

}  // namespace kestrova::desktop::commands::sync
