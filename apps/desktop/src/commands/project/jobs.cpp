/*
 * Ties the generic job runner to the project job kind, so that starting, cancelling and reporting
 * share one event name and registry. Progress takes the runner's common fields and adds an
 * annotation count. The index notice instead reads the state of the open project and is emitted
 * directly, so it also works with a bare job id and no report.
 */
#include "commands/project/jobs.hpp"

#include "commands/dispatcher.hpp"
#include "kestrova/project_store/index.hpp"

namespace kestrova::desktop::commands::project_jobs {

Json progress_fields(const jobs::Report& job, std::string_view phase, std::uint64_t processed, std::uint64_t total,
                     std::uint64_t annotations) {
  Json j = job.progress_fields(phase, processed, total);
  j["annotationCount"] = annotations;
  return j;
}

void progress(jobs::Report& job, std::string_view phase, std::uint64_t processed, std::uint64_t total,
              std::uint64_t annotations) {
  job.note("progress", progress_fields(job, phase, processed, total, annotations));
}

void emit_index_ready(run::AppHandle& app, state::AppState& state, std::string_view job_id) {
  // The revision is copied out of the locked block so that the event is emitted after the lock is
  // released. The optional itself is tested, not its value, so revision 0 is still announced.
  std::optional<std::uint64_t> revision;
  {
    auto open = state.open_project.lock_recover();
    if (!open->has_value() || !(*open)->index) return;
    // Read under the lock, so that the revision is the one of the project open right now.
    auto read = project_store::index::ProjectIndex::projection_revision((*open)->index->db_path);
    if (read) revision = *read;
  }
  if (revision)
    jobs::emit(app, kKind.event, jobs::payload("indexReady", job_id, {{"projectionRevision", *revision}}), kLogTarget);
}

void index_ready(jobs::Report& job) { emit_index_ready(job.app(), job.state(), job.id()); }

Outcome start(const std::shared_ptr<run::AppHandle>& app, const std::shared_ptr<state::AppState>& state,
              jobs::Body body) {
  return jobs::start(app, state, kKind, std::move(body));
}

Outcome cancel(state::AppState& state, std::string_view job_id) {
  // A value from jobs::cancel is the refusal to hand back; no value means the cancel was accepted.
  if (auto refused = jobs::cancel(state, kKind, job_id)) return std::move(*refused);
  return Json(nullptr);
}

void register_commands(CommandTable& table) { jobs::register_cancel(table, kKind); }

}  // namespace kestrova::desktop::commands::project_jobs
