/*
 * Keeps the recent-projects list as one versioned JSON file in the application data folder.
 * Reading returns an empty list rather than an error, so a caller cannot tell a missing file from
 * an unusable one; writing replaces the whole list and reports failures.
 */
#include "kestrova/project_store/recents.hpp"

#include "file_io.hpp"
#include "kestrova/platform/json.hpp"
#include "kestrova/platform/log.hpp"
#include "kestrova/project_store/atomic.hpp"

namespace kestrova::project_store::recents {

namespace fs = std::filesystem;

std::vector<RecentProject> read_recents(const fs::path& app_data_dir) {
  auto text = detail::read_text_file(app_data_dir / kRecentsFileName);
  if (!text) return {};
  auto parsed = platform::json::from_text<RecentsFile>(*text);
  if (!parsed) {
    platform::log::warn(kLogTarget, kParseWarning, {{"error", parsed.error().text()}});
    return {};
  }
  // An older version is accepted as it stands; a newer one is refused because its entries may mean
  // something else.
  if (parsed->schema_version > kRecentsSchemaVersion) {
    platform::log::warn(kLogTarget, kNewerVersionWarning, {{"version", parsed->schema_version}});
    return {};
  }
  return std::move(parsed->entries);
}

std::expected<void, ProjectStoreError> write_recents(const fs::path& app_data_dir,
                                                    const std::vector<RecentProject>& entries) {
  if (auto made = atomic::create_dir_all(app_data_dir); !made)
    return std::unexpected(ProjectStoreError::CreateDir{app_data_dir, std::move(made.error())});
  const RecentsFile file{kRecentsSchemaVersion, entries};
  auto written = atomic::write_atomic_json(app_data_dir / kRecentsFileName, file);
  if (!written) return std::unexpected(ProjectStoreError(std::move(written.error())));
  return {};
}

std::expected<void, ProjectStoreError> clear_recents(const fs::path& app_data_dir) {
  // Nothing to clear means no write, so clearing never creates the folder or the file.
  if (read_recents(app_data_dir).empty()) return {};
  return write_recents(app_data_dir, {});
}

}  // namespace kestrova::project_store::recents
