#pragma once
// The project file: ".kestrova/project.json" in a dataset root makes the folder a project.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/domain/ids.hpp"
#include "kestrova/domain/project.hpp"
#include "kestrova/domain/timestamp_json.hpp"
#include "kestrova/platform/json_record.hpp"
#include "kestrova/platform/time.hpp"
#include "kestrova/project_store/error.hpp"

namespace kestrova::project_store::project {

inline constexpr std::string_view kProjectFolderName = ".kestrova";
inline constexpr std::string_view kProjectFileName = "project.json";
inline constexpr std::uint32_t kProjectSchemaVersion = 1;
// A project file is refused above this size before it is parsed: the file of a project with a
// hundred thousand classes holds about 10 MiB, and a share can hold a file of any size.
inline constexpr std::size_t kMaxProjectFileBytes = std::size_t{16} << 20;

// Where the dataset came from: a plain value of the domain, so that importers below the store can take it.
using ProjectSource = domain::ProjectSource;

struct ProjectFile {
  std::uint32_t schema_version = kProjectSchemaVersion;
  domain::ProjectId project_id;
  platform::time::Timestamp created_at;
  ProjectSource source;
  std::vector<domain::ClassDef> classes;
  std::vector<domain::Capability> capabilities;
  std::optional<domain::PoseSchema> pose_schema;
  domain::UserId created_by;
  friend bool operator==(const ProjectFile&, const ProjectFile&) = default;
};

// The folder ".kestrova" of a dataset root.
std::filesystem::path project_folder(const std::filesystem::path& dataset_root);
std::filesystem::path project_file_path(const std::filesystem::path& dataset_root);

// None when the root holds no project file. Only a missing file means none: a failure to look at
// it (an unreachable shared folder) is an error. Never writes.
std::expected<std::optional<ProjectFile>, ProjectStoreError> open_project(const std::filesystem::path& dataset_root);

// Replaces the project file durably, creating ".kestrova" when missing.
std::expected<void, ProjectStoreError> write_project_file(const std::filesystem::path& dataset_root,
                                                         const ProjectFile& project);

// Whether the project file exists as a regular file (links followed); false when the file
// system cannot be asked.
bool is_initialized(const std::filesystem::path& dataset_root);

}  // namespace kestrova::project_store::project

namespace kestrova::platform::json {

template <>
struct Record<project_store::project::ProjectSource> {
  using S = project_store::project::ProjectSource;
  static constexpr std::string_view name = "ProjectSource";
  static constexpr auto fields = std::tuple{field("root", &S::root),
                                            field("format", &S::format),
                                            field("imagesPath", &S::images_path),
                                            optional_field("labelsPath", &S::labels_path, Absent::omit),
                                            optional_field("cocoPath", &S::coco_path, Absent::omit),
                                            optional_field("yamlPath", &S::yaml_path, Absent::omit)};
};

template <>
struct Record<project_store::project::ProjectFile> {
  using P = project_store::project::ProjectFile;
  static constexpr std::string_view name = "ProjectFile";
  static constexpr auto fields = std::tuple{field("schemaVersion", &P::schema_version),
                                            field("projectId", &P::project_id),
                                            field("createdAt", &P::created_at),
                                            field("source", &P::source),
                                            field("classes", &P::classes),
                                            field("capabilities", &P::capabilities),
                                            optional_field("poseSchema", &P::pose_schema, Absent::omit),
                                            field("createdBy", &P::created_by)};
};

}  // namespace kestrova::platform::json
