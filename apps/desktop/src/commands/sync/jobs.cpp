#include "commands/sync/jobs.hpp"

#include <utility>

#include "commands/dispatcher.hpp"
#include "commands/sync/commands.hpp"
#include "scheduler/work_scheduler.hpp"

namespace kestrova::desktop::commands::sync {

std::optional<SyncSlot> SyncSlot::acquire(const std::shared_ptr<state::AppState>& state,
                                          const domain::ProjectId& project) {
  std::string key = project.to_string();
  if (!state->sync_slots.claim(key)) return std::nullopt;
  return SyncSlot(state, std::move(key));
}

SyncSlot& SyncSlot::operator=(SyncSlot&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    key_ = std::move(other.key_);
  }
  return *this;
}

void SyncSlot::release() {
  if (auto state = std::exchange(state_, nullptr)) state->sync_slots.release(key_);
}

error::CommandError already_running() {
  return error::CommandError::make(std::string(kAlreadyRunningCode), std::string(kAlreadyRunningMessage));
}

state::JobRegistry::Registration register_job(state::AppState& state) { return state.sync_jobs.register_job(); }

void cleanup(state::AppState& state, std::string_view job_id) { state.sync_jobs.remove(job_id); }

void SyncJob::let_go() {
  cleanup(*state, job_id);
  slot.release();
}

void finish(SyncJob& job, SyncJobEvent event) {
  job.let_go();
  emit(*job.app, std::move(event));
}

std::expected<void, error::CommandError> cancel(state::AppState& state, std::string_view job_id) {
  if (!state.sync_jobs.cancel(job_id))
    return std::unexpected(error::CommandError::make(std::string(kJobNotFoundCode), std::string(kJobNotFoundMessage)));
  return {};
}

std::expected<std::string, error::CommandError> spawn_job(std::shared_ptr<run::AppHandle> app,
                                                          const std::shared_ptr<state::AppState>& state,
                                                          SyncSlot slot, SyncJobBody body) {
  auto registration = register_job(*state);
  // The job owns everything; a job dropped unrun releases its slot with it.
  auto job = std::make_shared<SyncJob>(
      SyncJob{std::move(app), state, registration.job_id, registration.cancel, std::move(slot)});
  auto queued = state->scheduler.schedule_detached(
      scheduler::JobPriority::Interactive, [job, body = std::move(body)](const scheduler::CancelToken&) mutable {
        struct End {
          SyncJob& job;
          ~End() { job.let_go(); }
        } end{*job};
        body(*job);
      });
  if (!queued) {
    cleanup(*state, registration.job_id);
    job->slot.release();
    return std::unexpected(
        error::CommandError::make(std::string(queued.error().code()), std::string(queued.error().text())));
  }
  return registration.job_id;
}

namespace {

Outcome handle_cancel(Invocation& in) {
  auto job_id = in.args().required<std::string>("jobId");
  if (!job_id) return job_id.error();
  auto state = in.state();
  if (!state) return state.error();
  auto span = in.span();
  if (auto done = cancel(**state, *job_id); !done) return std::move(done.error());
  return Json(nullptr);
}

}  // namespace

void register_job_commands(CommandTable& table) {
  table.add(CommandEntry{kJobCancel, Kind::Sync, SpanFields::with({{"jobId", "job_id"}}), &handle_cancel});
}

}  // namespace kestrova::desktop::commands::sync
