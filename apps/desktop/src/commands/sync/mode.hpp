#pragma once
// Switching the open local copy between sending and fetching and working offline, and giving the
// copy up to work directly in the shared folder once everything here has been sent.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/args.hpp"
#include "kestrova/domain/error.hpp"
#include "kestrova/project_store/mirror.hpp"
#include "state/app_state.hpp"

namespace kestrova::desktop::commands {

// Reads "direct", "mirrored" or "offline"; any other value is refused naming the three.
template <>
struct ArgParser<project_store::mirror::SyncMode> {
  static std::expected<project_store::mirror::SyncMode, std::string> parse(const Json& v);
};

}  // namespace kestrova::desktop::commands

namespace kestrova::desktop::commands::sync {

inline constexpr std::string_view kSetMode = "sync_set_mode";
inline constexpr std::string_view kDemoteToDirect = "sync_demote_to_direct";
inline constexpr std::string_view kUseDemoteCode = "sync.use_demote";
inline constexpr std::string_view kUseDemoteMessage =
    "working directly in the shared folder reopens the project there; use the shared-folder option, which checks "
    "everything was sent first";
inline constexpr std::string_view kModeNotMirroredMessage =
    "this project is open directly, so there is no local copy to work offline from";
inline constexpr std::string_view kDemoteNotMirroredMessage = "this project is already open directly from its own folder";
inline constexpr std::string_view kDemoteConflictsMessage =
    "resolve the conflicts in this project before switching to the shared folder";
inline constexpr std::string_view kDemoteUnreachableMessage =
    "could not reach the shared folder, so there is no way to check that everything here has been sent. Try again "
    "when the connection is back.";
inline constexpr std::string_view kDemoteUnsentMessage =
    "{} image(s) have changes that exist only on this computer. Send them first, or the shared folder would be "
    "missing that work.";
inline constexpr std::string_view kAuditSendFailedCode = "sync.audit_send_failed";
inline constexpr std::string_view kDemoteLaneFailedCode = "sync.demote_failed";
inline constexpr std::string_view kDemoteLaneFailedMessage = "switching to the shared folder ended without an answer";

std::expected<project_store::mirror::SyncMode, domain::ErrorEnvelope> sync_set_mode(state::AppState& state,
                                                                                  project_store::mirror::SyncMode mode);

// The answer {"remoteRoot": …}; no project is open afterwards.
std::expected<nlohmann::ordered_json, domain::ErrorEnvelope> sync_demote_to_direct(
    const std::shared_ptr<state::AppState>& state);

}  // namespace kestrova::desktop::commands::sync
