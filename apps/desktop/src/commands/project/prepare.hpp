#pragma once
// The first half of initialising or repairing a project: the folder's checks, the pose schema
// and the whole import, in memory. Nothing is written; the commit writes the project.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/project/initialize_request.hpp"
#include "kestrova/domain/error.hpp"
#include "kestrova/domain/project.hpp"
#include "kestrova/platform/work.hpp"
#include "kestrova/formats/import_result.hpp"
#include "kestrova/project_store/project.hpp"
#include "state/app_state.hpp"

namespace kestrova::desktop::commands::project {

inline constexpr std::string_view kInvalidPath = "project.invalid_path";
inline constexpr std::string_view kOpenFailed = "project.open_failed";
inline constexpr std::string_view kAlreadyInitialized = "project.already_initialized";
inline constexpr std::string_view kAlreadyInitializedMessage = "project is already initialized";
inline constexpr std::string_view kNotInitialized = "project.not_initialized";
inline constexpr std::string_view kNotInitializedMessage = "project is not initialized";
inline constexpr std::string_view kMaterializedReadFailed = "project.materialized_read_failed";
inline constexpr std::string_view kRepairNonEmpty = "project.repair_non_empty";
inline constexpr std::string_view kRepairNonEmptyMessage = "Repair refuses to overwrite a non-empty workspace.";
inline constexpr std::string_view kNoSupportedImages = "import.no_supported_images";
inline constexpr std::string_view kNoSupportedImagesMessage =
    "No supported images were found; persistent project files were left unchanged.";
// What follows that message when the import said why: the first error's file and text.
inline constexpr std::string_view kNoSupportedImagesBecause = "{} The first problem was in {}: {}";

// What the preparation hands to the commit; the mode is passed to the commit again.
struct PreparedProjectImport {
  project_store::project::ProjectSource source;                         // root "."
  std::optional<project_store::project::ProjectFile> existing_project;  // present exactly for repair
  std::string dataset_root;                                             // the request's path text, unchanged
  std::filesystem::path root;
  formats::ImportResult imported;
  std::optional<domain::PoseSchema> pose_schema;  // present exactly for "yolo_pose"
};

// The steps shared by the synchronous commands and the import job: the checks in order, the
// pose schema, the identity copied under its lock, and the import with `controls`. The result
// may be cancelled or hold no image: the caller decides (see no_supported_images).
std::expected<PreparedProjectImport, domain::ErrorEnvelope> prepare_project_import_with_progress(
    InitializeProjectRequest request, state::AppState& state, bool repair, const platform::work::Controls& controls);

// The synchronous preparation: never reports progress, never cancelled, and refuses an import
// that produced no image record.
std::expected<PreparedProjectImport, domain::ErrorEnvelope> prepare_project_import(InitializeProjectRequest request,
                                                                                 state::AppState& state, bool repair);

// "import.no_supported_images", naming the first error among `diagnostics` (a file that could not
// be read or parsed, say) when there is one.
domain::ErrorEnvelope no_supported_images(const std::vector<formats::ImportDiagnostic>& diagnostics);

}  // namespace kestrova::desktop::commands::project
