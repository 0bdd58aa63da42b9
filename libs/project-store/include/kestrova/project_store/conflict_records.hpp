#pragma once
// Pending conflict records of a local copy, writing and removing side.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "kestrova/domain/ids.hpp"
#include "kestrova/project_store/conflicts.hpp"
#include "kestrova/project_store/error.hpp"

namespace kestrova::project_store::conflicts {

inline constexpr std::string_view kRemoveFailedWarning = "could not remove a resolved conflict record";

// The record's file text: pretty JSON with two-space indents and no final line feed, the image
// and annotations in their domain forms.
std::string serialize(const PendingConflict& conflict);

// Writes "{imageId}.json" (the id of the record's image) in the conflicts folder durably,
// creating the folder first and replacing an earlier record of the same image.
std::expected<void, ProjectStoreError> write_conflict(const std::filesystem::path& app_data_dir,
                                                      const domain::ProjectId& project,
                                                      const PendingConflict& conflict);

// Deletes the image's record (its masks stay). A missing record is nothing; any other failure is
// only logged.
void remove_conflict(const std::filesystem::path& app_data_dir, const domain::ProjectId& project,
                     const domain::ImageId& image);

}  // namespace kestrova::project_store::conflicts
