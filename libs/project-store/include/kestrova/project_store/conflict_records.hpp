#pragma once
// Pending conflict records of a local copy, removing side.

#include <filesystem>
#include <string_view>

#include "kestrova/domain/ids.hpp"

namespace kestrova::project_store::conflicts {

inline constexpr std::string_view kRemoveFailedWarning = "could not remove a resolved conflict record";

// Deletes the image's record (its masks stay). A missing record is nothing; any other failure is
// only logged.
void remove_conflict(const std::filesystem::path& app_data_dir, const domain::ProjectId& project,
                     const domain::ImageId& image);

}  // namespace kestrova::project_store::conflicts
