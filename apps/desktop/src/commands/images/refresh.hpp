#pragma once
// Writes edited images of the open project into its local index. The caller takes the snapshot
// under the open-project lock and calls these after letting go; a failure is only logged.

#include <optional>
#include <string_view>

#include "kestrova/editing/open_project.hpp"

namespace kestrova::desktop::commands::images {

inline constexpr std::string_view kLogTarget = "desktop::commands::images";
inline constexpr std::string_view kRefreshAfterEditWarning = "failed to refresh local project index after edit";
inline constexpr std::string_view kRefreshAfterCommitWarning = "failed to refresh local project index after commit";

void refresh_projection(std::optional<editing::ProjectionSnapshot> snapshot);
void refresh_projection_many(std::optional<editing::DirtyProjectionSnapshot> snapshot);

// The same writes queued behind the edits' side writes. Call them under the open-project lock:
// the index then takes the changes in the order memory made them, and an older row never lands
// over a newer one. Readers of the index drain the queue first.
void post_refresh(std::optional<editing::ProjectionSnapshot> snapshot);
void post_refresh_many(std::optional<editing::DirtyProjectionSnapshot> snapshot);

}  // namespace kestrova::desktop::commands::images
