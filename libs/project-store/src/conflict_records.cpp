/*
 * Keeps one pretty-printed JSON file per image with a pending conflict, inside the project's
 * conflicts folder. Writing creates the folder, then replaces the image's file; removal deletes
 * that same file. Both build the path through record_path, so the image id alone ties a record to
 * its file.
 */
#include "kestrova/project_store/conflict_records.hpp"

#include <unistd.h>

#include <cerrno>

#include "kestrova/platform/json.hpp"
#include "kestrova/platform/log.hpp"
#include "kestrova/platform/utf8.hpp"
#include "kestrova/project_store/atomic.hpp"
#include "kestrova/project_store/conflicts.hpp"
#include "kestrova/project_store/error.hpp"

namespace kestrova::project_store::conflicts {

namespace {
std::filesystem::path record_path(const std::filesystem::path& app_data_dir, const domain::ProjectId& project,
                                  const domain::ImageId& image) {
  // The ".json" ending is what read_conflicts looks for when it lists this folder; a record with
  // another ending would not be read back.
  return conflicts_dir(app_data_dir, project) / (image.to_string() + ".json");
}
}  // namespace

std::string serialize(const PendingConflict& conflict) { return platform::json::to_pretty(conflict); }

std::expected<void, ProjectStoreError> write_conflict(const std::filesystem::path& app_data_dir,
                                                      const domain::ProjectId& project,
                                                      const PendingConflict& conflict) {
  const std::filesystem::path folder = conflicts_dir(app_data_dir, project);
  if (auto made = atomic::create_dir_all(folder); !made)
    return std::unexpected(ProjectStoreError(ProjectStoreError::CreateDir{folder, std::move(made.error())}));
  // The file name comes from the conflict's own image id, so a second conflict for the same image
  // replaces the first.
  auto written = atomic::write_replacing(record_path(app_data_dir, project, conflict.image.id), serialize(conflict),
                                         atomic::Durability::durable);
  if (!written) return std::unexpected(ProjectStoreError(std::move(written.error())));
  return {};
}

void remove_conflict(const std::filesystem::path& app_data_dir, const domain::ProjectId& project,
                     const domain::ImageId& image) {
  const std::filesystem::path path = record_path(app_data_dir, project, image);
  // A record that is already gone counts as removed, so a repeated call returns quietly.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
  platform::log::warn(kLogTarget, kRemoveFailedWarning,
                      {{"error", IoError::last().text()}, {"path", platform::utf8::lossy(path.native())}});
}

}  // namespace kestrova::project_store::conflicts
