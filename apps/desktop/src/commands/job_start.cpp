/*
 * Starts background jobs. Both start_job forms obtain a registration, one under a fresh id and one
 * under the caller's, and pass it to queue_registered, which wraps the body and queues it. The
 * answer is the job id and does not wait for the body. Registration comes before queueing because
 * the body may already run on a worker before this call returns.
 */
#include "commands/job_start.hpp"

namespace kestrova::desktop::commands {
namespace {

// Removes the job's registration however the body ends.
struct Deregister {
  std::shared_ptr<state::AppState> state;
  state::JobRegistry state::AppState::*registry;
  std::string job_id;
  ~Deregister() { ((*state).*registry).remove(job_id); }
};

Outcome queue_registered(const std::shared_ptr<state::AppState>& state, state::JobRegistry state::AppState::*registry,
                         state::JobRegistry::Registration registration, scheduler::JobPriority priority, JobBody body,
                         std::string_view queue_full_code) {
  // The task owns the body and its own copies of the registration and the state pointer, so the
  // state outlives the caller for as long as the job needs it.
  auto queued = state->scheduler.schedule_detached(
      priority, [state, registry, registration, body = std::move(body)](const scheduler::CancelToken& token) mutable {
        // Declared before the context, so it is destroyed after it, also when the body throws.
        // After a body that called let_go this removes the same id a second time.
        Deregister done{state, registry, registration.job_id};
        JobContext ctx{registration.job_id, registration.cancel, token, state, registry};
        body(ctx);
      });
  if (!queued) {
    // The queue's lock is released by now; the registry's is taken afresh.
    ((*state).*registry).remove(registration.job_id);
    return error::CommandError::make(std::string(queue_full_code), std::string(queued.error().text()));
  }
  return Json(registration.job_id);
}

}  // namespace

Outcome start_job(const std::shared_ptr<state::AppState>& state, state::JobRegistry state::AppState::*registry,
                  scheduler::JobPriority priority, JobBody body, std::string_view queue_full_code) {
  return queue_registered(state, registry, ((*state).*registry).register_job(), priority, std::move(body),
                          queue_full_code);
}

Outcome start_job(const std::shared_ptr<state::AppState>& state, state::JobRegistry state::AppState::*registry,
                  std::string job_id, scheduler::JobPriority priority, JobBody body, std::string_view queue_full_code) {
  return queue_registered(state, registry, ((*state).*registry).enter_job(std::move(job_id)), priority,
                          std::move(body), queue_full_code);
}

}  // namespace kestrova::desktop::commands
