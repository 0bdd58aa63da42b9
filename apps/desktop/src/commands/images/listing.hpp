#pragma once
// The image-list commands of the open project: each runs on the index when the project has
// one (after letting go of the open-project lock), else on the in-memory records under it.

#include <expected>
#include <string_view>
#include <vector>

#include "commands/images/filters.hpp"
#include "commands/images/source_path.hpp"
#include "error/command_error.hpp"
#include "state/app_state.hpp"

namespace kestrova::desktop::commands::images {

inline constexpr std::string_view kListIds = "images_list_ids";
inline constexpr std::string_view kIndexQueryFailedCode = "images.index_query_failed";

std::expected<std::vector<domain::ImageId>, error::CommandError> list_ids(state::AppState& state,
                                                                          const ImageListFilters& filters);

}  // namespace kestrova::desktop::commands::images
