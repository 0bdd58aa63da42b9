/*
 * Guards sync work with one claim per project in the application state and leaves running and
 * cancelling jobs to the shared job runner. A claim taken by acquire is moved into spawn_job,
 * which hands it to the runner together with the body. Callers therefore acquire first and spawn
 * second.
 */
#include "commands/sync/jobs.hpp"

#include <utility>

#include "commands/dispatcher.hpp"
#include "commands/sync/commands.hpp"

namespace kestrova::desktop::commands::sync {

std::optional<SyncSlot> SyncSlot::acquire(const std::shared_ptr<state::AppState>& state,
                                          const domain::ProjectId& project) {
  std::string key = project.to_string();
  if (!state->sync_slots.claim(key)) return std::nullopt;
  return SyncSlot(state, std::move(key));
}

SyncSlot& SyncSlot::operator=(SyncSlot&& other) noexcept {
  if (this != &other) {
    // The entry held so far goes back first, since overwriting state_ and key_ would lose the only
    // record of what to release.
    release();
    state_ = std::move(other.state_);
    key_ = std::move(other.key_);
  }
  return *this;
}

void SyncSlot::release() {
  // Emptying state_ before the release turns a second call into a no-op, as for the destructor
  // after a move or an explicit release.
  if (auto state = std::exchange(state_, nullptr)) state->sync_slots.release(key_);
}

domain::ErrorEnvelope already_running() {
  return domain::ErrorEnvelope::make(std::string(kAlreadyRunningCode), std::string(kAlreadyRunningMessage));
}

void finish(jobs::Report& job, SyncJobEvent event) { job.send(event.to_json(), true); }

std::expected<void, domain::ErrorEnvelope> cancel(state::AppState& state, std::string_view job_id) {
  if (auto refused = jobs::cancel(state, kKind, job_id)) return std::unexpected(std::move(*refused));
  return {};
}

std::expected<std::string, domain::ErrorEnvelope> spawn_job(const std::shared_ptr<run::AppHandle>& app,
                                                            const std::shared_ptr<state::AppState>& state,
                                                            SyncSlot slot, jobs::Body body) {
  // SyncSlot cannot be copied, so it travels in a shared pointer; dropping the last reference
  // frees the project.
  auto started = jobs::start(app, state, kKind, std::move(body), {std::make_shared<SyncSlot>(std::move(slot))});
  if (auto* error = std::get_if<domain::ErrorEnvelope>(&started)) return std::unexpected(std::move(*error));
  return std::get<Json>(started).get<std::string>();
}

void register_job_commands(CommandTable& table) { jobs::register_cancel(table, kKind); }

}  // namespace kestrova::desktop::commands::sync
