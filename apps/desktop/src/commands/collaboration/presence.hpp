#pragma once
// The presence commands: this device's heartbeat, the live records of everyone on the dataset,
// and this device's record removed. Each waits on the dataset folder at most the share deadline
// per call.

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "kestrova/domain/error.hpp"
#include "kestrova/domain/ids.hpp"
#include "kestrova/project_store/presence.hpp"
#include "state/app_state.hpp"

namespace kestrova::desktop::commands::collaboration {

inline constexpr std::string_view kPresenceHeartbeat = "presence_heartbeat";
inline constexpr std::string_view kPresenceList = "presence_list";
inline constexpr std::string_view kPresenceClear = "presence_clear";
inline constexpr std::string_view kPresenceNoProjectOpenCode = "presence.no_project_open";
inline constexpr std::string_view kPresenceNoProjectOpenMessage = "no project is open";
inline constexpr std::string_view kHeartbeatFailedCode = "presence.heartbeat_failed";
inline constexpr std::string_view kHeartbeatNoAnswerMessage =
    "could not write {}: the shared folder did not answer in time";

std::expected<void, domain::ErrorEnvelope> presence_heartbeat(state::AppState& state,
                                                            const std::optional<domain::ImageId>& active_image);
// Empty also when the folder gave no answer in time.
std::expected<std::vector<project_store::presence::PresenceRecord>, domain::ErrorEnvelope> presence_list(
    state::AppState& state);
// Nothing without a project; every failure is ignored.
void presence_clear(state::AppState& state);
// Deletes this device's record file in the dataset at `root`; true when one was deleted. Run on
// a share thread: the folder may not answer.
bool remove_own_presence(const std::filesystem::path& root, const domain::DeviceId& device);

// After a change of display name: this device's record written again with the new name and the
// image it held (none when it cannot be read). Nothing without a project; a failure is dropped.
void rewrite_own_presence(state::AppState& state);

}  // namespace kestrova::desktop::commands::collaboration
