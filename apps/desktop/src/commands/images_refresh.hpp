#pragma once
// Writing an edited image's current record and annotations into the local index, after the
// open-project lock is let go. A failure is only a warning.

#include <optional>
#include <string_view>

#include "project/open_project.hpp"

namespace kestrova::desktop::commands::images {

inline constexpr std::string_view kTarget = "desktop::commands::images";
inline constexpr std::string_view kRefreshAfterEditFailed = "failed to refresh local project index after edit";

void refresh_projection(const std::optional<state::ProjectionSnapshot>& snapshot);

}  // namespace kestrova::desktop::commands::images
