/*
 * Shared entry path for the commands that exchange data with the shared folder. The checks run in
 * a fixed order: a mirrored project is open, the network is allowed for it, and it has no unsaved
 * edits. Only then is the project's sync slot taken and the body started as a job, whose id goes
 * back to the caller.
 */
#include "commands/sync/retry.hpp"

#include "commands/sync/guards.hpp"
#include "kestrova/project_store/settings.hpp"

namespace kestrova::desktop::commands::sync {

std::expected<std::string, error::CommandError> start_exchange(const std::shared_ptr<run::AppHandle>& app,
                                                               const std::shared_ptr<state::AppState>& state,
                                                               std::string_view not_mirrored_message, ExchangeBody body) {
  auto target = open_mirror_target(*state, not_mirrored_message);
  if (!target) return std::unexpected(std::move(target.error()));
  if (auto allowed = guard_network_allowed(state->app_data_dir, target->project_id); !allowed)
    return std::unexpected(std::move(allowed.error()));
  if (auto saved = guard_no_unsaved_edits(*state); !saved) return std::unexpected(std::move(saved.error()));
  // Taken after the other checks, so a refusal by one of them never occupies the slot.
  auto slot = SyncSlot::acquire(state, target->project_id);
  if (!slot) return std::unexpected(already_running());
  namespace settings = project_store::settings;
  const auto read =
      settings::read_or_default<settings::AppSettings>(state->app_data_dir / std::string(settings::kAppSettingsFileName));
  // The job gets its own copy of ids, folders and retry settings, so settings saved later don't
  // affect a running exchange.
  SyncRequest request{target->project_id, target->dataset_root, target->remote_root,
                      std::chrono::milliseconds(read.network_probe_timeout_ms), read.network_retry_attempts};
  // The slot moves into the job call, so it is not released when this function returns.
  return spawn_job(app, state, std::move(*slot),
                   [request = std::move(request), body](jobs::Report& job) { body(job, request, sleep_between_attempts); });
}

Outcome handle_exchange(Invocation& in, std::string_view not_mirrored_message, ExchangeBody body) {
  auto state = in.state();
  if (!state) return state.error();
  auto span = in.span();
  auto started = start_exchange(in.app_ptr(), *state, not_mirrored_message, body);
  if (!started) return std::move(started.error());
  return Json(*started);
}

}  // namespace kestrova::desktop::commands::sync
