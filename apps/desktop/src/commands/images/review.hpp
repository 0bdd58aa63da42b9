#pragma once
// Reading one image and setting its review status or QC tags. A change is made in memory under
// the open-project lock; the image's index row and its change-log line are written after the
// lock is let go, and a failure there is only logged.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "commands/call.hpp"
#include "kestrova/domain/error.hpp"
#include "kestrova/domain/image.hpp"
#include "kestrova/platform/json.hpp"
#include "state/app_state.hpp"

namespace kestrova::desktop::commands::images {

inline constexpr std::string_view kGet = "images_get";
inline constexpr std::string_view kSetWorkflowStatus = "images_set_workflow_status";
inline constexpr std::string_view kSetQcTags = "images_set_qc_tags";
// With the tag error's own text as the message.
inline constexpr std::string_view kInvalidTagCode = "images.invalid_tag";

// An argument read with the strict JSON reader; its message is the refusal's reason.
template <class T>
std::expected<T, std::string> json_arg(const Json& value) {
  auto read = platform::json::from_value<T>(value);
  if (!read) return std::unexpected(read.error().text());
  return std::move(*read);
}

// From the local index when the project has one (after letting go of the lock), else from memory.
std::expected<domain::ImageRecord, domain::ErrorEnvelope> images_get(state::AppState& state, std::string_view image_id);

// Raises the revision and writes a change event also when the status stays the same.
std::expected<domain::ImageRecord, domain::ErrorEnvelope> images_set_workflow_status(state::AppState& state,
                                                                                   std::string_view image_id,
                                                                                   domain::WorkflowStatus status);

// Replaces the tags with the cleaned list; an unchanged list answers the record as it was.
std::expected<domain::ImageRecord, domain::ErrorEnvelope> images_set_qc_tags(state::AppState& state,
                                                                           std::string_view image_id,
                                                                           std::vector<domain::QcTag> tags);

}  // namespace kestrova::desktop::commands::images
