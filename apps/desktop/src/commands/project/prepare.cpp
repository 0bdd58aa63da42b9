/*
 * Checks a dataset folder and imports it into memory, so that a later commit has everything it
 * needs. The checks run from cheap to costly: the path, then the project file and workspace
 * through check_mode, then the pose schema, and last the import of the whole folder. The first
 * failure ends the preparation with its own error code. Both entry points share these steps;
 * prepare_project_import adds silent controls and turns an import without images into an error.
 */
#include "commands/project/prepare.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "commands/project/repair_workspace.hpp"
#include "kestrova/formats/import/dispatch.hpp"
#include "kestrova/platform/quote.hpp"
#include "kestrova/project_store/workspace.hpp"

namespace kestrova::desktop::commands::project {
namespace {

namespace fs = std::filesystem;
using domain::ErrorEnvelope;

ErrorEnvelope prepare_failure(std::string_view code, std::string message) {
  return ErrorEnvelope::make(std::string(code), std::move(message));
}

// Steps 2 to 4: the project file, and for repair an empty workspace.
std::expected<std::optional<project_store::project::ProjectFile>, ErrorEnvelope> check_mode(const fs::path& root,
                                                                                           bool repair) {
  auto existing = project_store::project::open_project(root);
  if (!existing) return std::unexpected(prepare_failure(kOpenFailed, existing.error().to_string()));
  // Setup and repair need opposite states: setup passes on an empty optional, repair a project
  // file that exists.
  if (!repair) {
    if (*existing) return std::unexpected(prepare_failure(kAlreadyInitialized, std::string(kAlreadyInitializedMessage)));
    return std::move(*existing);
  }
  if (!*existing) return std::unexpected(prepare_failure(kNotInitialized, std::string(kNotInitializedMessage)));
  auto corpus = project_store::workspace::read_materialized(root);
  if (!corpus) return std::unexpected(prepare_failure(kMaterializedReadFailed, corpus.error().to_string()));
  // No materialized corpus at all passes, and so does one whose image and annotation lists are
  // both empty; a single entry in either refuses the repair. The files on disk are then checked
  // separately.
  if (*corpus && (!(*corpus)->images.empty() || !(*corpus)->annotations.empty()))
    return std::unexpected(prepare_failure(kRepairNonEmpty, std::string(kRepairNonEmptyMessage)));
  auto nonempty = repair_workspace_is_nonempty(root);
  if (!nonempty) return std::unexpected(std::move(nonempty.error()));
  if (*nonempty) return std::unexpected(prepare_failure(kRepairNonEmpty, std::string(kRepairNonEmptyMessage)));
  return std::move(*existing);
}

}  // namespace

ErrorEnvelope no_supported_images(const std::vector<formats::ImportDiagnostic>& diagnostics) {
  // Picks by severity, not by position: with a warning followed by errors A and B, the message
  // names A.
  const auto first = std::find_if(diagnostics.begin(), diagnostics.end(), [](const formats::ImportDiagnostic& d) {
    return d.severity == formats::ImportSeverity::Error;
  });
  if (first == diagnostics.end()) return prepare_failure(kNoSupportedImages, std::string(kNoSupportedImagesMessage));
  return prepare_failure(kNoSupportedImages, fmt::format(fmt::runtime(kNoSupportedImagesBecause), kNoSupportedImagesMessage,
                                              platform::quote::cut(first->file), platform::quote::cut(first->message)));
}

std::expected<PreparedProjectImport, ErrorEnvelope> prepare_project_import_with_progress(
    InitializeProjectRequest request, state::AppState& state, bool repair, const platform::work::Controls& controls) {
  PreparedProjectImport prepared;
  // The path is taken before the request is moved into recorded_source, which must therefore not
  // rely on request.path.
  prepared.dataset_root = std::move(request.path);
  prepared.root = fs::path(prepared.dataset_root);
  // With the error code overload, a path that cannot be examined is answered as an invalid path
  // instead of throwing.
  std::error_code ec;
  if (!fs::is_directory(prepared.root, ec))
    return std::unexpected(prepare_failure(kInvalidPath, fmt::format("not a directory: {}", prepared.dataset_root)));

  auto existing = check_mode(prepared.root, repair);
  if (!existing) return std::unexpected(std::move(existing.error()));
  prepared.existing_project = std::move(*existing);

  prepared.source = recorded_source(std::move(request));
  // Done before the import, so that a schema error is returned without reading the whole dataset
  // first.
  auto schema = formats::import::pose_schema_for(prepared.root, prepared.source);
  if (!schema) return std::unexpected(std::move(schema.error()));
  prepared.pose_schema = std::move(*schema);

  // The id is copied and the lock released at the end of this statement, so the long import does
  // not hold it.
  const domain::UserId creator = state.identity.lock_recover()->user_id;
  auto imported = formats::import::import_with_progress(prepared.root, prepared.source, creator, controls);
  if (!imported) return std::unexpected(std::move(imported.error()));
  prepared.imported = std::move(*imported);
  return prepared;
}

std::expected<PreparedProjectImport, ErrorEnvelope> prepare_project_import(InitializeProjectRequest request,
                                                                          state::AppState& state, bool repair) {
  const platform::work::Controls silent;
  auto prepared = prepare_project_import_with_progress(std::move(request), state, repair, silent);
  if (!prepared) return prepared;
  // Only this synchronous path refuses an empty import here; callers of the progress version must
  // test for it themselves.
  if (prepared->imported.images.empty()) return std::unexpected(no_supported_images(prepared->imported.diagnostics));
  return prepared;
}

}  // namespace kestrova::desktop::commands::project
