/*
 * Runs a project import in two steps, preparing the data and then committing it, either as a
 * background job or directly on the calling thread. The job first scans the folder for an image
 * count to measure progress against, then passes its progress and cancel controls into the
 * preparation. The prepared result moves into the commit, which yields the summary sent with the
 * final event. Both forms turn the Repair mode into a flag for the preparation and pass the mode
 * itself to the commit.
 */
#include "commands/project/import_job.hpp"

#include <algorithm>

#include "commands/project/jobs.hpp"
#include "kestrova/platform/json.hpp"
#include "kestrova/project_store/discovery.hpp"

namespace kestrova::desktop::commands::project {

Outcome start_import_job(const std::shared_ptr<run::AppHandle>& app, const std::shared_ptr<state::AppState>& state,
                         ProjectImportMode mode, InitializeProjectRequest request) {
  // The lambda owns the request because the job may outlive this call, and it is mutable so that
  // the request can be moved out. The scan reads request.path, so it has to come before that move.
  return project_jobs::start(app, state, [mode, request = std::move(request)](jobs::Report& job) mutable {
    project_jobs::progress(job, kPhaseEnumerate, 0, 0, 0);
    std::uint64_t found = 0;
    // Takes the largest count among the candidates, not their sum: counts of 40 and 120 give 120.
    // With no candidates it stays 0.
    for (const auto& c : project_store::discovery::scan_directory(request.path)) found = std::max(found, c.image_count);
    project_jobs::progress(job, kPhaseEnumerate, found, found, 0);
    if (job.cancelled()) return job.cancel();
    project_jobs::progress(job, kPhaseImport, 0, 0, 0);
    const auto controls = job.controls(kPhaseImport, [&job](const platform::work::Progress& p) {
      return project_jobs::progress_fields(job, kPhaseImport, p.done, p.total, p.annotations);
    });
    auto prepared = prepare_project_import_with_progress(std::move(request), job.state(),
                                                         mode == ProjectImportMode::Repair, controls);
    if (!prepared) return job.fail(std::move(prepared.error()));
    // A cancel during preparation arrives as a successful result with this flag set, so it is
    // tested before the empty-image check, which would otherwise report a failure.
    if (prepared->imported.cancelled) return job.cancel();
    if (prepared->imported.images.empty()) return job.fail(no_supported_images(prepared->imported.diagnostics));
    const std::uint64_t images = prepared->imported.images.size();
    const std::uint64_t annotations = prepared->imported.annotations.size();
    // Keeps done from exceeding total when the scan and the import disagree: 80 found and 100
    // imported report 100 of 100, while 120 found and 100 imported report 100 of 120.
    const std::uint64_t total = std::max(found, images);
    project_jobs::progress(job, kPhaseImport, images, total, annotations);
    // Last cancel check in this body; once the commit below starts, the job ends only as failed or
    // finished.
    if (job.cancelled()) return job.cancel();
    project_jobs::progress(job, kPhaseMaterialize, images, total, annotations);
    auto summary = commit_prepared_project_import(std::move(*prepared), job.state(), mode);
    if (!summary) return job.fail(std::move(summary.error()));
    project_jobs::index_ready(job);
    job.finish("importCompleted", {{"summary", summary->to_json()}});
  });
}

std::expected<ProjectSummary, domain::ErrorEnvelope> import_now(InitializeProjectRequest request, state::AppState& state,
                                                              ProjectImportMode mode) {
  auto prepared = prepare_project_import(std::move(request), state, mode == ProjectImportMode::Repair);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  return commit_prepared_project_import(std::move(*prepared), state, mode);
}

}  // namespace kestrova::desktop::commands::project

namespace kestrova::desktop::commands {
std::expected<project::ProjectImportMode, std::string> ArgParser<project::ProjectImportMode>::parse(const Json& v) {
  auto parsed = platform::json::from_value<project::ProjectImportMode>(v);
  if (!parsed) return std::unexpected(parsed.error().text());
  return *parsed;
}
}  // namespace kestrova::desktop::commands
