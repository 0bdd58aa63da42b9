#include "run/shutdown.hpp"

#include "commands/side_writes.hpp"
#include "kestrova/platform/log.hpp"
#include "run/setup.hpp"
#include "runtime/blocking_pool.hpp"

namespace kestrova::desktop::run {

bool shut_down(state::AppState& state, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  state.scheduler.stop();
  for (state::JobRegistry* registry : {&state.project_jobs, &state.sync_jobs, &state.validation_jobs,
                                       &state.segmenter_jobs, &state.export_jobs})
    registry->cancel_all();
  // Asynchronous commands may wait on a job's result, and a job may hand work to them: the
  // scheduler refuses new jobs by now, so once both are quiet they stay so.
  const bool settled = state.scheduler.wait_idle(deadline) && runtime::wait_idle(deadline) &&
                       state.scheduler.wait_idle(deadline);
  if (!settled) {
    platform::log::warn(kTarget, kWorkOutlivedExit, {{"jobs", state.scheduler.running()}});
    return false;
  }
  commands::side_writes::drain();
  return true;
}

}  // namespace kestrova::desktop::run
