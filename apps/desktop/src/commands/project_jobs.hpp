#pragma once
// What every project job shares: its cancel flag in the application state's project-job
// registry, the "project-job" event and its six kinds, the index-ready notice, and the command
// that cancels a job.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "commands/call.hpp"
#include "error/command_error.hpp"
#include "run/app_handle.hpp"
#include "state/app_state.hpp"

namespace kestrova::desktop::commands {
class CommandTable;
}

namespace kestrova::desktop::commands::project_jobs {

inline constexpr std::string_view kEventName = "project-job";
inline constexpr std::string_view kCancelCommand = "project_job_cancel";
inline constexpr std::string_view kJobNotFoundCode = "project.job_not_found";
inline constexpr std::string_view kJobNotFoundMessage = "project job is no longer active";
inline constexpr std::string_view kEmitFailedWarning = "failed to emit project job event";
inline constexpr std::string_view kLogTarget = "desktop::commands::project_jobs";
inline constexpr std::string_view kJobThrew = "a project job failed unexpectedly";

namespace event {
struct Progress {
  std::string job_id;
  std::string phase;
  std::uint64_t processed_images = 0;
  std::uint64_t total_images = 0;
  std::uint64_t annotation_count = 0;
};
struct IndexReady {
  std::string job_id;
  std::uint64_t projection_revision = 0;
};
struct OpenCompleted {
  std::string job_id;
  Json result;  // an OpenProjectResult as JSON
};
struct ImportCompleted {
  std::string job_id;
  Json summary;  // a ProjectSummary as JSON
};
struct Cancelled {
  std::string job_id;
};
struct Failed {
  std::string job_id;
  error::CommandError error;
};
}  // namespace event

using ProjectJobEvent = std::variant<event::Progress, event::IndexReady, event::OpenCompleted,
                                     event::ImportCompleted, event::Cancelled, event::Failed>;

// `type` first, then `jobId`, then the kind's own keys; a failure's error as code, message,
// correlationId.
Json to_json(const ProjectJobEvent& e);

// A new job id (a ULID text) with its cancel flag, entered in the registry. (`register` is a
// reserved word in C++.)
state::JobRegistry::Registration register_job(state::AppState& state);
// Removes the job's entry; an unknown id is no error.
void cleanup(state::AppState& state, std::string_view job_id);
// Sends the event as "project-job"; a failure is only logged.
void emit(run::AppHandle& app, ProjectJobEvent e);
// "indexReady" with the open project's projection revision, or nothing when no project or index
// is open or the revision cannot be read.
void emit_index_ready(run::AppHandle& app, state::AppState& state, std::string_view job_id);

// A running project job's side of the event: progress, the index-ready notice, and exactly one
// final event.
class JobReport {
 public:
  JobReport(std::shared_ptr<run::AppHandle> app, std::string job_id, state::CancelFlag cancel,
            scheduler::CancelToken token, std::shared_ptr<state::AppState> state)
      : app_(std::move(app)), job_id_(std::move(job_id)), cancel_(std::move(cancel)), token_(std::move(token)),
        state_(std::move(state)) {}

  const std::string& id() const { return job_id_; }
  const std::shared_ptr<state::AppState>& state() const { return state_; }
  run::AppHandle& app() const { return *app_; }
  bool cancelled() const { return cancel_->load(std::memory_order_relaxed) || (token_ && token_->load()); }

  void progress(std::string_view phase, std::uint64_t processed, std::uint64_t total, std::uint64_t annotations);
  void index_ready();
  // Final events; only the first is sent.
  void cancel();
  void fail(error::CommandError error);
  void finish(ProjectJobEvent final_event);
  bool finished() const { return finished_; }

 private:
  std::shared_ptr<run::AppHandle> app_;
  std::string job_id_;
  state::CancelFlag cancel_;
  scheduler::CancelToken token_;
  std::shared_ptr<state::AppState> state_;
  bool finished_ = false;
};

using ProjectJobBody = std::move_only_function<void(JobReport&)>;

// Registers a job, queues the body on the work scheduler at priority 3 and answers the job id; a
// full queue answers "work.queue_full" with the registration taken back. A body that throws, or
// ends without a final event, ends the job with "failed" ("work.worker_failed"). The
// registration is removed before the final event, so a client acting on it finds the job gone.
Outcome start(std::shared_ptr<run::AppHandle> app, const std::shared_ptr<state::AppState>& state,
              ProjectJobBody body);

// Answers null after setting the job's flag; "project.job_not_found" for an id not registered.
Outcome cancel(state::AppState& state, std::string_view job_id);

void register_commands(CommandTable& table);

}  // namespace kestrova::desktop::commands::project_jobs
