/*
 * Carries a push or a refresh of the open local copy from the command to its final event. Both
 * commands go through handle_exchange to start_exchange, which runs the guards, takes the
 * project's sync slot and hands the job to spawn_job. Both job bodies then share run_exchange_job
 * and differ only in the Exchange value they pass.
 */
#include "commands/sync/exchange.hpp"

#include <chrono>
#include <utility>

#include "commands/sync/commands.hpp"
#include "commands/sync/guards.hpp"
#include "commands/sync/reload.hpp"
#include "kestrova/project_store/settings.hpp"

namespace kestrova::desktop::commands::sync {

namespace {

// The result has three layers: an error ends the job as failed, an empty optional as cancelled,
// and otherwise the variant inside holds the push or refresh outcome.
void run_exchange_job(jobs::Report& job, Exchange kind, const SyncRequest& request, const RetrySleep& sleep) {
  // The engine reports from the share's thread, which may outlive the job: it holds its own copies.
  const platform::work::Controls controls{
      [cancel = job.cancel_flag()] { return cancel->load(); },
      [app = job.app_ptr(), id = job.id()](const platform::work::Progress& p) { emit(*app, progress_event(id, p)); }};
  auto result = run_exchange(kind, request, job.state().app_data_dir, controls, sleep);
  if (!result) return finish(job, SyncJobEvent{job.id(), SyncJobEvent::Failed{std::move(result.error())}});
  // An empty result carries no counts, so both are sent as zero.
  if (!*result) return finish(job, SyncJobEvent{job.id(), SyncJobEvent::Cancelled{0, 0}});
  // The reload comes before the final event, so it has already been attempted when a listener sees
  // "pushed" or "refreshed". It also has to precede the lines below, which move the outcome out of
  // the result.
  if (changes_local_corpus(**result)) adopt_synced_corpus(job.state(), job.id());
  if (auto* pushed = std::get_if<PushOutcome>(&**result))
    return finish(job, SyncJobEvent{job.id(), SyncJobEvent::Pushed{std::move(*pushed)}});
  // Anything but a PushOutcome has to be a RefreshOutcome here; std::get throws for another
  // alternative.
  finish(job, SyncJobEvent{job.id(), SyncJobEvent::Refreshed{std::get<RefreshOutcome>(std::move(**result))}});
}

Outcome handle_push(Invocation& in) { return handle_exchange(in, kPushNotMirroredMessage, &push_to_remote); }

Outcome handle_refresh(Invocation& in) { return handle_exchange(in, kRefreshNotMirroredMessage, &run_refresh); }

}  // namespace

void push_to_remote(jobs::Report& job, const SyncRequest& request, const RetrySleep& sleep) {
  run_exchange_job(job, Exchange::Push, request, sleep);
}

void run_refresh(jobs::Report& job, const SyncRequest& request, const RetrySleep& sleep) {
  run_exchange_job(job, Exchange::Refresh, request, sleep);
}

std::expected<std::string, domain::ErrorEnvelope> start_exchange(const std::shared_ptr<run::AppHandle>& app,
                                                                 const std::shared_ptr<state::AppState>& state,
                                                                 std::string_view not_mirrored_message,
                                                                 ExchangeBody body) {
  auto target = open_mirror_target(*state, not_mirrored_message);
  if (!target) return std::unexpected(std::move(target.error()));
  if (auto allowed = guard_network_allowed(state->app_data_dir, target->project_id); !allowed)
    return std::unexpected(std::move(allowed.error()));
  if (auto saved = guard_no_unsaved_edits(*state); !saved) return std::unexpected(std::move(saved.error()));
  // Taken only after the guards have passed, so a refused start never occupies the slot. Failing
  // to get it is reported as a sync already running.
  auto slot = SyncSlot::acquire(state, target->project_id);
  if (!slot) return std::unexpected(already_running());
  namespace settings = project_store::settings;
  const auto read =
      settings::read_or_default<settings::AppSettings>(state->app_data_dir / std::string(settings::kAppSettingsFileName));
  // The probe timeout and retry count are fixed in the request at this point, so it does not
  // follow later changes to the settings.
  SyncRequest request{target->project_id, target->dataset_root, target->remote_root,
                      std::chrono::milliseconds(read.network_probe_timeout_ms), read.network_retry_attempts};
  // The closure owns the request and copies the function pointer, so it refers to nothing in this
  // stack frame. The slot is moved along with it.
  return spawn_job(app, state, std::move(*slot),
                   [request = std::move(request), body](jobs::Report& job) { body(job, request, sleep_between_attempts); });
}

// Replies with the string from start_exchange once the job is queued; how the exchange went is
// told by the "sync-job" events.
Outcome handle_exchange(Invocation& in, std::string_view not_mirrored_message, ExchangeBody body) {
  auto state = in.state();
  if (!state) return state.error();
  // Held in a named local so that it lives until the return and covers the whole start.
  auto span = in.span();
  auto started = start_exchange(in.app_ptr(), *state, not_mirrored_message, body);
  if (!started) return std::move(started.error());
  return Json(*started);
}

void register_push_commands(CommandTable& table) {
  table.add(CommandEntry{kPush, Kind::JobStart, SpanFields::plain(), &handle_push});
}

void register_refresh_commands(CommandTable& table) {
  table.add(CommandEntry{kPullRefresh, Kind::JobStart, SpanFields::plain(), &handle_refresh});
}

}  // namespace kestrova::desktop::commands::sync
