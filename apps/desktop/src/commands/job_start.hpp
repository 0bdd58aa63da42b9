#pragma once
// The steps every job start shares: register a cancel flag under a new job id, queue the work,
// answer the id at once; when the queue refuses, take the registration back and answer the
// queue-full error.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "commands/call.hpp"
#include "scheduler/work_scheduler.hpp"
#include "state/app_state.hpp"

namespace kestrova::desktop::commands {

inline constexpr std::string_view kSegmenterQueueFullCode = "segmenter.queue_full";

struct JobContext {
  std::string job_id;
  state::CancelFlag cancel;          // set by the kind's cancel command
  scheduler::CancelToken token;      // the scheduler's own (never set for a started job)
  std::shared_ptr<state::AppState> state;
  state::JobRegistry state::AppState::*registry = nullptr;

  bool cancelled() const { return cancel->load() || token->load(); }
  // Removes the registration: called just before the final event, so that a client acting on
  // that event finds the job gone.
  void let_go() const {
    if (registry) ((*state).*registry).remove(job_id);
  }
};

using JobBody = std::move_only_function<void(JobContext&)>;

// The registration is removed when the body returns (or throws), if the body did not remove it
// before its final event.
Outcome start_job(const std::shared_ptr<state::AppState>& state, state::JobRegistry state::AppState::*registry,
                  scheduler::JobPriority priority, JobBody body,
                  std::string_view queue_full_code = scheduler::kQueueFullCode);

// The same under a job id the caller made already (to claim work under it first).
Outcome start_job(const std::shared_ptr<state::AppState>& state, state::JobRegistry state::AppState::*registry,
                  std::string job_id, scheduler::JobPriority priority, JobBody body,
                  std::string_view queue_full_code = scheduler::kQueueFullCode);

}  // namespace kestrova::desktop::commands
