/*
 * Decides whether a sync may start, answering each refusal with an error envelope that carries a
 * code and a message. Two of the checks read the open project under its lock, which each holds
 * only until it returns, so the project can change between one check and the next. The offline
 * check reads the stored link record instead and takes no lock here.
 */
#include "commands/sync/guards.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <string>

#include "commands/workspace/commit.hpp"
#include "kestrova/project_store/mirror.hpp"

namespace kestrova::desktop::commands::sync {

std::expected<MirrorTarget, domain::ErrorEnvelope> open_mirror_target(state::AppState& state,
                                                                   std::string_view not_mirrored_message) {
  auto open = state.open_project.lock_recover();
  if (!*open)
    return std::unexpected(domain::ErrorEnvelope::make(std::string(kNoProjectOpenCode), std::string(kNoProjectOpenMessage)));
  const editing::OpenProject& project = **open;
  if (!project.remote_root)
    return std::unexpected(domain::ErrorEnvelope::make(std::string(kNotMirroredCode), std::string(not_mirrored_message)));
  // The id and both folders are copied while the lock is still held, so the caller can use them
  // after the project is closed or replaced.
  return MirrorTarget{project.project.project_id, project.root, *project.remote_root};
}

std::expected<void, domain::ErrorEnvelope> guard_network_allowed(const std::filesystem::path& app_data_dir,
                                                               const domain::ProjectId& project) {
  auto link = project_store::mirror::mirror_for_project(app_data_dir, project);
  if (link && link->sync_mode == project_store::mirror::SyncMode::Offline)
    return std::unexpected(
        domain::ErrorEnvelope::make(std::string(kWorkingOfflineCode), std::string(kWorkingOfflineMessage)));
  return {};
}

std::expected<void, domain::ErrorEnvelope> guard_no_unsaved_edits(state::AppState& state) {
  auto open = state.open_project.lock_recover();
  if (!*open) return {};
  const editing::OpenProject& project = **open;
  // Tested before the count so that a project with both problems is told about its conflicts
  // first.
  if (workspace::has_commit_conflicts(project))
    return std::unexpected(
        domain::ErrorEnvelope::make(std::string(kUnresolvedConflictsCode), std::string(kUnresolvedConflictsMessage)));
  std::size_t unsaved = 0;
  // Edited images with a pending conflict record are not counted: with A, B and C edited and a
  // record for B, unsaved is 2.
  for (const auto& id : project.dirty_images)
    if (!project.pending_conflicts.contains(id)) ++unsaved;
  if (unsaved > 0)
    return std::unexpected(domain::ErrorEnvelope::make(std::string(kUnsavedChangesCode),
                                                     fmt::format(fmt::runtime(kUnsavedChangesMessage), unsaved)));
  return {};
}

}  // namespace kestrova::desktop::commands::sync
