/*
 * Opens or rebuilds a project's index database in the app-data folder and then seeds its
 * review-set membership. The generation id of the dataset is read first, because the index is
 * matched against it. Callers with all annotations in one span use the form that reads the
 * generation itself; the other form takes a known generation and a source that delivers the
 * annotations in lists.
 */
#include "commands/project/local_index.hpp"

#include <fmt/format.h>

#include "commands/project/summary.hpp"
#include "kestrova/platform/log.hpp"
#include "kestrova/project_store/workspace.hpp"

namespace kestrova::desktop::commands::project {
namespace fs = std::filesystem;
using project_store::index::ProjectIndex;

fs::path index_path(const fs::path& app_data_dir, const domain::ProjectId& project) {
  return app_data_dir / "indexes" / fmt::format("{}.sqlite", project.to_string());
}

std::expected<ProjectIndex, domain::ErrorEnvelope> local_project_index(
    const state::AppState& state, const fs::path& dataset_root, const project_store::project::ProjectFile& project,
    std::span<const domain::ImageRecord> images, std::span<const domain::Annotation> annotations,
    const project_store::review_sets::ReviewSets& review_sets) {
  auto generation = index_generation(dataset_root);
  if (!generation) return std::unexpected(std::move(generation.error()));
  // Presents the whole span as a single list, so both forms share one path for opening, seeding
  // and error handling. The lambda refers to the caller's span without copying it, and so must not
  // be used after this call.
  return local_project_index_from_lists(
      state, *generation, project, images,
      [&](const project_store::index::AnnotationVisit& visit) { visit(annotations); }, review_sets);
}

std::expected<std::string, domain::ErrorEnvelope> index_generation(const fs::path& dataset_root) {
  auto manifest = project_store::workspace::read_generation_manifest(dataset_root);
  if (!manifest)
    return std::unexpected(
        domain::ErrorEnvelope::make(std::string(kGenerationReadFailedCode), manifest.error().to_string()));
  // There are two layers here: a failed read has already returned an error above, while a
  // successful read without a manifest falls back to the fixed legacy id. An unreadable manifest
  // is thus never taken for a legacy dataset.
  return *manifest ? (*manifest)->generation_id : std::string(kLegacyGeneration);
}

std::expected<ProjectIndex, domain::ErrorEnvelope> local_project_index_from_lists(
    const state::AppState& state, const std::string& generation, const project_store::project::ProjectFile& project,
    std::span<const domain::ImageRecord> images, const project_store::index::AnnotationListsSource& annotations,
    const project_store::review_sets::ReviewSets& review_sets) {
  // The file name comes from the project id alone, so a new generation of the same project meets
  // the same database file rather than getting one of its own.
  const fs::path path = index_path(state.app_data_dir, project.project_id);
  auto handle = ProjectIndex::open_or_rebuild_from_lists(path, project.project_id, generation, project.classes, images,
                                                         annotations);
  if (!handle)
    return std::unexpected(domain::ErrorEnvelope::make(std::string(kIndexBuildFailedCode), handle.error().to_string()));
  // Seeding addresses the database by path, so it has to follow the open or rebuild. A failure
  // here is only logged and the index is still returned, so a caller cannot take success as proof
  // that the membership is up to date.
  if (auto seeded = ProjectIndex::set_review_set_membership(path, review_sets.membership()); !seeded)
    platform::log::warn(kLogTarget, kSeedWarning, {{"error", seeded.error().to_string()}});
  return std::move(*handle);
}

}  // namespace kestrova::desktop::commands::project
