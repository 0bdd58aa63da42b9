#pragma once
// The change-activity list: the newest change events of the open project, from the change logs
// of every device, optionally of one image, newest first.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "kestrova/domain/error.hpp"
#include "kestrova/domain/ids.hpp"
#include "kestrova/project_store/events.hpp"
#include "state/app_state.hpp"

namespace kestrova::desktop::commands::collaboration {

inline constexpr std::string_view kAuditListEvents = "audit_list_events";
inline constexpr std::string_view kNoProjectOpenCode = "audit.no_project_open";
inline constexpr std::string_view kNoProjectOpenMessage = "no project is open";
inline constexpr std::string_view kReadFailedCode = "audit.read_failed";
inline constexpr std::uint64_t kDefaultLimit = 100;

// Newest first: descending timestamp, then descending event id.
std::expected<std::vector<project_store::events::ChangeEvent>, domain::ErrorEnvelope> audit_list_events(
    state::AppState& state, const std::optional<domain::ImageId>& image_id, std::optional<std::uint64_t> limit);

}  // namespace kestrova::desktop::commands::collaboration
