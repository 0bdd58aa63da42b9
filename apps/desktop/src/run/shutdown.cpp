#include "run/shutdown.hpp"

#include <thread>

#include "commands/collaboration/let_go.hpp"
#include "commands/side_writes.hpp"
#include "kestrova/platform/log.hpp"
#include "kestrova/project_store/reachability.hpp"
#include "run/setup.hpp"
#include "runtime/blocking_pool.hpp"

namespace kestrova::desktop::run {
namespace {

using Clock = std::chrono::steady_clock;

// Share calls left behind by their deadline, and the ones just started, may still be writing.
bool share_calls_ended(Clock::time_point deadline) {
  const auto& flights = project_store::reachability::Flights::process();
  while (flights.outstanding() != 0) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace

bool shut_down(state::AppState& state, std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  // No share work starts from here on; what started already is waited for below.
  state.share_gate.close();
  state.ending.store(true);
  state.scheduler.stop();
  for (state::JobRegistry* registry : {&state.project_jobs, &state.sync_jobs, &state.validation_jobs,
                                       &state.segmenter_jobs, &state.export_jobs})
    registry->cancel_all();
  // Asynchronous commands may wait on a job's result, and a job may hand work to them: the
  // scheduler refuses new jobs by now, so once both are quiet they stay so.
  bool settled = state.scheduler.wait_idle(deadline) && runtime::wait_idle(deadline) &&
                 state.scheduler.wait_idle(deadline);
  // An edit's lease renewal is written before the lease is let go of.
  settled = commands::side_writes::drain_until(deadline) && settled;
  settled = commands::collaboration::let_go_of_holdings(state, deadline) && settled;
  settled = state.share_gate.wait_empty(deadline) && share_calls_ended(deadline) && settled;
  if (!settled) {
    platform::log::warn(kTarget, kWorkOutlivedExit,
                        {{"jobs", state.scheduler.running()},
                         {"shareCalls", project_store::reachability::Flights::process().outstanding()}});
    return false;
  }
  return true;
}

}  // namespace kestrova::desktop::run
