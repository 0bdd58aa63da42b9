#pragma once
// The local index of a project taken up with its committed corpus: reused when it was built from
// the same generation and holds no edits, else rebuilt; its review-set membership seeded.

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "kestrova/domain/error.hpp"
#include "kestrova/domain/annotation.hpp"
#include "kestrova/domain/image.hpp"
#include "kestrova/project_store/index.hpp"
#include "kestrova/project_store/project.hpp"
#include "kestrova/project_store/review_sets.hpp"
#include "state/app_state.hpp"

namespace kestrova::desktop::commands::project {

inline constexpr std::string_view kGenerationReadFailedCode = "project.generation_read_failed";
inline constexpr std::string_view kIndexBuildFailedCode = "project.index_build_failed";
inline constexpr std::string_view kLegacyGeneration = "legacy-materialized-v1";
inline constexpr std::string_view kSeedWarning = "could not seed review-set membership into the local index";

// indexes/{projectId}.sqlite in the app-data folder.
std::filesystem::path index_path(const std::filesystem::path& app_data_dir, const domain::ProjectId& project);

std::expected<project_store::index::ProjectIndex, domain::ErrorEnvelope> local_project_index(
    const state::AppState& state, const std::filesystem::path& dataset_root,
    const project_store::project::ProjectFile& project, std::span<const domain::ImageRecord> images,
    std::span<const domain::Annotation> annotations, const project_store::review_sets::ReviewSets& review_sets);
// The committed generation the index is built from: the manifest's, or the legacy one without a
// manifest. It reads the dataset folder, perhaps a share.
std::expected<std::string, domain::ErrorEnvelope> index_generation(const std::filesystem::path& dataset_root);
// The same as local_project_index for that generation, the annotations handed over list by
// list; it reads only the app-data folder.
std::expected<project_store::index::ProjectIndex, domain::ErrorEnvelope> local_project_index_from_lists(
    const state::AppState& state, const std::string& generation, const project_store::project::ProjectFile& project,
    std::span<const domain::ImageRecord> images,
    const project_store::index::AnnotationListsSource& annotations,
    const project_store::review_sets::ReviewSets& review_sets);

}  // namespace kestrova::desktop::commands::project
