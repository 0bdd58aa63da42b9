#pragma once
// Pending conflict records of a local copy, reading side: mirrors/{projectId}/conflicts/
// {imageId}.json in the app-data folder, and the folder of the other side's masks beside them.

#include <filesystem>
#include <string_view>
#include <vector>

#include "kestrova/domain/annotation.hpp"
#include "kestrova/domain/ids.hpp"
#include "kestrova/domain/image.hpp"
#include "kestrova/platform/json_record.hpp"

namespace kestrova::project_store::conflicts {

inline constexpr std::string_view kConflictsFolder = "conflicts";
inline constexpr std::string_view kMasksFolder = "masks";
inline constexpr std::string_view kLogTarget = "kestrova_project_store::conflicts";
inline constexpr std::string_view kUnreadableWarning = "skipping an unreadable conflict record";

// The other side's version of one image.
struct PendingConflict {
  domain::ImageRecord image;
  std::vector<domain::Annotation> annotations;
  bool masks_complete = false;
  friend bool operator==(const PendingConflict&, const PendingConflict&) = default;
};

std::filesystem::path conflicts_dir(const std::filesystem::path& app_data_dir, const domain::ProjectId& project);
std::filesystem::path conflict_masks_dir(const std::filesystem::path& app_data_dir, const domain::ProjectId& project);

// Every readable record, sorted by image id (stable). Never fails: an unlistable folder gives
// none, unreadable files are skipped silently, unparsable ones with a warning.
std::vector<PendingConflict> read_conflicts(const std::filesystem::path& app_data_dir,
                                            const domain::ProjectId& project);

}  // namespace kestrova::project_store::conflicts

namespace kestrova::platform::json {

template <>
struct Record<project_store::conflicts::PendingConflict> {
  using C = project_store::conflicts::PendingConflict;
  static constexpr std::string_view name = "PendingConflict";
  static constexpr auto fields = std::tuple{field("image", &C::image), field("annotations", &C::annotations),
                                            field("masksComplete", &C::masks_complete)};
};

}  // namespace kestrova::platform::json
