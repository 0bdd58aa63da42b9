/*
 * Runs project work as cancellable background jobs and reports them as JSON events. start hands a
 * body to the scheduler and gives it a JobReport, through which progress, the index notice and one
 * final event reach the app. The registry in state.project_jobs ties a job id to its cancel
 * request, and finish removes the id before the final event goes out. A body that throws or
 * returns without finishing is closed with a failed event, so a client is not left waiting.
 */
#include "commands/project_jobs.hpp"

#include <exception>

#include "commands/dispatcher.hpp"
#include "commands/job_start.hpp"
#include "kestrova/platform/log.hpp"
#include "kestrova/project_store/index.hpp"

namespace kestrova::desktop::commands::project_jobs {

namespace {

Json head(std::string_view type, const std::string& job_id) {
  Json j = Json::object();
  j["type"] = std::string(type);
  j["jobId"] = job_id;
  return j;
}

Outcome project_job_cancel(Invocation& in) {
  auto state = in.state();
  if (!state) return state.error();
  auto job_id = in.args().required<std::string>("jobId");
  if (!job_id) return job_id.error();
  return cancel(**state, *job_id);
}

}  // namespace

Json to_json(const ProjectJobEvent& e) {
  return std::visit(
      [](const auto& v) -> Json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, event::Progress>) {
          Json j = head("progress", v.job_id);
          j["phase"] = v.phase;
          j["processedImages"] = v.processed_images;
          j["totalImages"] = v.total_images;
          j["annotationCount"] = v.annotation_count;
          return j;
        } else if constexpr (std::is_same_v<T, event::IndexReady>) {
          Json j = head("indexReady", v.job_id);
          j["projectionRevision"] = v.projection_revision;
          return j;
        } else if constexpr (std::is_same_v<T, event::OpenCompleted>) {
          Json j = head("openCompleted", v.job_id);
          j["result"] = v.result;
          return j;
        } else if constexpr (std::is_same_v<T, event::ImportCompleted>) {
          Json j = head("importCompleted", v.job_id);
          j["summary"] = v.summary;
          return j;
        } else if constexpr (std::is_same_v<T, event::Cancelled>) {
          return head("cancelled", v.job_id);
        } else {
          // The remaining alternative is event::Failed, which carries its error as an envelope. A
          // new event type needs its own branch above, or it would be treated as a failure here.
          Json j = head("failed", v.job_id);
          j["error"] = v.error.to_envelope_json();
          return j;
        }
      },
      e);
}

state::JobRegistry::Registration register_job(state::AppState& state) { return state.project_jobs.register_job(); }

void cleanup(state::AppState& state, std::string_view job_id) { state.project_jobs.remove(job_id); }

// Rendering and sending both happen inside the try, so a standard exception from either costs one
// event and a log line, not the job.
void emit(run::AppHandle& app, ProjectJobEvent e) {
  try {
    app.emit(kEventName, to_json(e));
  } catch (const std::exception& failure) {
    platform::log::warn(kLogTarget, kEmitFailedWarning, {{"error", std::string(failure.what())}});
  }
}

// Sends nothing when no project is open, when the open one has no index, or when the revision
// cannot be read.
void emit_index_ready(run::AppHandle& app, state::AppState& state, std::string_view job_id) {
  std::optional<std::uint64_t> revision;
  {
    auto open = state.open_project.lock_recover();
    if (!open->has_value() || !(*open)->index) return;
    // Read under the lock, so that the revision is the one of the project open right now.
    auto read = project_store::index::ProjectIndex::projection_revision((*open)->index->db_path);
    if (read) revision = *read;
  }
  // Sent after the block above has released the open-project lock, so the emit does not run under
  // it.
  if (revision) emit(app, event::IndexReady{std::string(job_id), *revision});
}

void JobReport::progress(std::string_view phase, std::uint64_t processed, std::uint64_t total,
                         std::uint64_t annotations) {
  emit(*app_, event::Progress{job_id_, std::string(phase), processed, total, annotations});
}

void JobReport::index_ready() { emit_index_ready(*app_, *state_, job_id_); }

void JobReport::cancel() { finish(event::Cancelled{job_id_}); }

void JobReport::fail(error::CommandError error) { finish(event::Failed{job_id_, std::move(error)}); }

// The first final event wins: if a body calls cancel and then fail, only cancelled is sent.
// progress does not look at finished_, so a body must stop reporting once it has finished.
void JobReport::finish(ProjectJobEvent final_event) {
  if (finished_) return;
  finished_ = true;
  cleanup(*state_, job_id_);  // before the event: a client acting on it finds the job gone
  emit(*app_, std::move(final_event));
}

Outcome start(std::shared_ptr<run::AppHandle> app, const std::shared_ptr<state::AppState>& state,
              ProjectJobBody body) {
  return start_job(state, &state::AppState::project_jobs, scheduler::JobPriority::Interactive,
                   [app = std::move(app), body = std::move(body)](JobContext& ctx) mutable {
                     // The report lives only for this call, so the body must not keep the
                     // reference after it returns.
                     JobReport report(app, ctx.job_id, ctx.cancel, ctx.token, ctx.state);
                     try {
                       body(report);
                     } catch (const std::exception& e) {
                       platform::log::error(kLogTarget, kJobThrew, {{"error", std::string(e.what())}});
                     } catch (...) {
                       platform::log::error(kLogTarget, kJobThrew);
                     }
                     // Covers a throw as well as a body that simply returned. If the body threw
                     // after its final event, the exception is logged but no second event follows.
                     if (!report.finished())
                       report.fail(error::CommandError::make(std::string(scheduler::kWorkerFailedCode),
                                                             std::string(scheduler::kWorkerFailedText)));
                   });
}

// Success means that the registry accepted the request, not that the job has stopped. The body
// must notice the cancel and end itself, and an id already removed by finish gives the not-found
// error.
Outcome cancel(state::AppState& state, std::string_view job_id) {
  if (!state.project_jobs.cancel(job_id))
    return error::CommandError::make(std::string(kJobNotFoundCode), std::string(kJobNotFoundMessage));
  return Json(nullptr);
}

void register_commands(CommandTable& table) {
  table.add(CommandEntry{kCancelCommand, Kind::Sync, SpanFields::none(), &project_job_cancel});
}

}  // namespace kestrova::desktop::commands::project_jobs
