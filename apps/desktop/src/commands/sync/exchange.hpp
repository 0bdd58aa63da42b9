#pragma once
// Sending and refreshing the open local copy: the commands check and queue; the job runs the
// engine's exchange, reloads the open project when the copy's corpus changed, and ends with one
// of "pushed" or "refreshed", "cancelled" or "failed".

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "commands/dispatcher.hpp"
#include "commands/sync/engine.hpp"
#include "commands/sync/events.hpp"
#include "commands/sync/jobs.hpp"

namespace kestrova::desktop::commands::sync {

inline constexpr std::string_view kPush = "sync_push";
inline constexpr std::string_view kPushNotMirroredMessage =
    "this project is open directly, so there is nothing to send back";
inline constexpr std::string_view kPullRefresh = "sync_pull_refresh";
inline constexpr std::string_view kRefreshNotMirroredMessage =
    "this project is open directly, so there is nothing to bring in";

// The job bodies: "progress" events and one final event.
void push_to_remote(jobs::Report& job, const SyncRequest& request, const RetrySleep& sleep = sleep_between_attempts);
void run_refresh(jobs::Report& job, const SyncRequest& request, const RetrySleep& sleep = sleep_between_attempts);

// The start of a refresh or a send: the open local copy, its mode, its edits and its slot are
// checked in that order, the settings read, and `body` queued as the job.
using ExchangeBody = void (*)(jobs::Report& job, const SyncRequest& request, const RetrySleep& sleep);
std::expected<std::string, domain::ErrorEnvelope> start_exchange(const std::shared_ptr<run::AppHandle>& app,
                                                                 const std::shared_ptr<state::AppState>& state,
                                                                 std::string_view not_mirrored_message,
                                                                 ExchangeBody body);
Outcome handle_exchange(Invocation& in, std::string_view not_mirrored_message, ExchangeBody body);

}  // namespace kestrova::desktop::commands::sync
