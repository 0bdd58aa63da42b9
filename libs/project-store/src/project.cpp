#include "kestrova/project_store/project.hpp"

#include "file_io.hpp"
#include "kestrova/domain/class_name_limit.hpp"
#include "kestrova/platform/json.hpp"
#include "kestrova/project_store/atomic.hpp"

namespace kestrova::project_store::project {

namespace fs = std::filesystem;
namespace json = platform::json;

fs::path project_folder(const fs::path& dataset_root) { return dataset_root / kProjectFolderName; }

fs::path project_file_path(const fs::path& dataset_root) { return project_folder(dataset_root) / kProjectFileName; }

namespace {

// The layout version a document declares: a non-negative JSON integer under "schemaVersion",
// else 0. Versions beyond 32 bits saturate so they are still refused as newer.
std::uint32_t declared_version(const json::Value& document) {
  if (!document.is_object()) return 0;
  const auto it = document.find("schemaVersion");
  if (it == document.end()) return 0;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    return v > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(v);
  }
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    if (v < 0) return 0;
    return v > static_cast<std::int64_t>(UINT32_MAX) ? UINT32_MAX : static_cast<std::uint32_t>(v);
  }
  return 0;
}

}  // namespace

std::expected<std::optional<ProjectFile>, ProjectStoreError> open_project(const fs::path& dataset_root) {
  const fs::path path = project_file_path(dataset_root);
  // Read beneath the dataset folder, never waiting on a pipe: a share's project file is written
  // by others. Only a file that is not there is no project; a folder or a pipe in its place is an
  // error that names it.
  auto text = detail::read_dataset_text_if_present(dataset_root, path, kMaxProjectFileBytes);
  if (!text) return std::unexpected(ProjectStoreError::Read{path, std::move(text.error())});
  if (!*text) return std::optional<ProjectFile>{};
  auto document = json::parse(**text);
  if (!document) return std::unexpected(ProjectStoreError::ParseJson{path, std::move(document.error())});

  const std::uint32_t version = declared_version(*document);
  if (version != kProjectSchemaVersion)
    return std::unexpected(ProjectStoreError::UnsupportedProjectSchema{version, kProjectSchemaVersion});

  auto project = json::from_value<ProjectFile>(*document);
  if (!project) return std::unexpected(ProjectStoreError::ParseJson{path, std::move(project.error())});
  for (const domain::ClassDef& c : project->classes)
    if (c.name.size() > domain::project::kMaxClassNameBytes)
      return std::unexpected(
          ProjectStoreError::ParseJson{path, json::Error(std::string(domain::project::kClassNameTooLong))});
  return std::optional<ProjectFile>(std::move(*project));
}

std::expected<void, ProjectStoreError> write_project_file(const fs::path& dataset_root, const ProjectFile& project) {
  const fs::path path = project_file_path(dataset_root);
  const std::string text = json::to_pretty(project);
  // A project file that open_project would refuse is never written.
  if (text.size() > kMaxProjectFileBytes) return std::unexpected(ProjectStoreError::TooLarge{path, kMaxProjectFileBytes});
  auto written = atomic::write_replacing(path, text, atomic::Durability::durable);
  if (!written) return std::unexpected(ProjectStoreError(std::move(written.error())));
  return {};
}

bool is_initialized(const fs::path& dataset_root) {
  auto presence = detail::probe(project_file_path(dataset_root));
  return presence && *presence == detail::Presence::regular_file;
}

}  // namespace kestrova::project_store::project
