#pragma once
// The recent-projects list: recent-projects.json in the app-data folder. The store reads and
// writes the whole list as given; ordering, deduplication and pin rules belong to the callers.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/domain/ids.hpp"
#include "kestrova/domain/timestamp_json.hpp"
#include "kestrova/platform/json_record.hpp"
#include "kestrova/platform/time.hpp"
#include "kestrova/project_store/error.hpp"

namespace kestrova::project_store::recents {

inline constexpr std::string_view kRecentsFileName = "recent-projects.json";
inline constexpr std::uint32_t kRecentsSchemaVersion = 3;
inline constexpr std::string_view kLogTarget = "kestrova_project_store::recents";
inline constexpr std::string_view kParseWarning = "could not parse recent-projects.json; starting an empty list";
inline constexpr std::string_view kNewerVersionWarning = "recent-projects.json is from a newer version; ignoring it";

struct RecentProject {
  domain::ProjectId project_id;
  std::string dataset_root;  // as the caller recorded it; entries are told apart by it, byte for byte
  std::string name;
  std::string format;
  std::uint64_t image_count = 0;
  std::uint64_t annotation_count = 0;
  std::uint64_t class_count = 0;
  platform::time::Timestamp last_opened_at;
  bool pinned = false;
  std::optional<domain::ProjectId> mirror_project_id;  // the local copy serving a shared-folder dataset
  friend bool operator==(const RecentProject&, const RecentProject&) = default;
};

struct RecentsFile {
  std::uint32_t schema_version = kRecentsSchemaVersion;
  std::vector<RecentProject> entries;
};

// The entries in file order. Never fails: a missing, unreadable, unparsable or newer file reads
// as the empty list (the last two with a warning).
std::vector<RecentProject> read_recents(const std::filesystem::path& app_data_dir);

// Replaces the file with exactly `entries`, in the given order, at the current version.
std::expected<void, ProjectStoreError> write_recents(const std::filesystem::path& app_data_dir,
                                                    const std::vector<RecentProject>& entries);

// Empties the list; writes nothing when it already reads as empty.
std::expected<void, ProjectStoreError> clear_recents(const std::filesystem::path& app_data_dir);

}  // namespace kestrova::project_store::recents

namespace kestrova::platform::json {

template <>
struct Record<project_store::recents::RecentProject> {
  using R = project_store::recents::RecentProject;
  static constexpr std::string_view name = "RecentProject";
  static constexpr auto fields =
      std::tuple{field("projectId", &R::project_id),
                 field("datasetRoot", &R::dataset_root),
                 field("name", &R::name),
                 field("format", &R::format),
                 field("imageCount", &R::image_count),
                 field("annotationCount", &R::annotation_count),
                 field("classCount", &R::class_count),
                 field("lastOpenedAt", &R::last_opened_at),
                 field("pinned", &R::pinned).with_default(),
                 optional_field("mirrorProjectId", &R::mirror_project_id, Absent::omit)};
};

template <>
struct Record<project_store::recents::RecentsFile> {
  using F = project_store::recents::RecentsFile;
  static constexpr std::string_view name = "RecentsFile";
  static constexpr auto fields =
      std::tuple{field("schemaVersion", &F::schema_version), field("entries", &F::entries).with_default()};
};

}  // namespace kestrova::platform::json
