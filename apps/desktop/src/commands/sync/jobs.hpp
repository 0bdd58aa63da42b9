#pragma once
// What every sync job shares: the project's sync slot (one sync-type operation per project), and
// the job kind. A job holds its slot until it ends: the registration goes, then the slot, then the
// terminal event is sent, so a client that starts the next sync on that event finds the slot free.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/call.hpp"
#include "commands/dispatcher.hpp"
#include "commands/sync/events.hpp"
#include "jobs/runner.hpp"
#include "kestrova/domain/error.hpp"
#include "kestrova/domain/ids.hpp"
#include "run/app_handle.hpp"
#include "state/app_state.hpp"

namespace kestrova::desktop::commands::sync {

inline constexpr std::string_view kAlreadyRunningCode = "sync.already_running";
inline constexpr std::string_view kAlreadyRunningMessage = "a sync is already running for this project";

// The claim of one project's entry in the sync-slot set; dropping it releases the entry.
class SyncSlot {
 public:
  // None when the project's key is already held.
  static std::optional<SyncSlot> acquire(const std::shared_ptr<state::AppState>& state,
                                         const domain::ProjectId& project);
  SyncSlot(SyncSlot&& other) noexcept = default;
  SyncSlot& operator=(SyncSlot&& other) noexcept;
  SyncSlot(const SyncSlot&) = delete;
  SyncSlot& operator=(const SyncSlot&) = delete;
  ~SyncSlot() { release(); }

  const std::string& key() const { return key_; }
  void release();

 private:
  SyncSlot(std::shared_ptr<state::AppState> state, std::string key) : state_(std::move(state)), key_(std::move(key)) {}
  std::shared_ptr<state::AppState> state_;  // none once released
  std::string key_;
};

// "sync.already_running".
domain::ErrorEnvelope already_running();

inline const jobs::JobKind kKind{
    .event = kSyncJobEvent, .cancel_command = "sync_job_cancel", .not_found_code = "sync.job_not_found",
    .not_found_message = "sync job is no longer active", .registry = &state::AppState::sync_jobs,
    .log_target = kLogTarget, .cancel_span = SpanFields::with({{"jobId", "job_id"}})};

// Sets the registered job's cancel flag; "sync.job_not_found" when it is not registered.
std::expected<void, domain::ErrorEnvelope> cancel(state::AppState& state, std::string_view job_id);

// The job's one terminal event.
void finish(jobs::Report& job, SyncJobEvent event);

// Queues `body` as a job holding `slot` (see jobs::start); answers the job id. A full queue
// leaves neither a registration nor the slot, and answers "work.queue_full".
std::expected<std::string, domain::ErrorEnvelope> spawn_job(const std::shared_ptr<run::AppHandle>& app,
                                                            const std::shared_ptr<state::AppState>& state,
                                                            SyncSlot slot, jobs::Body body);

}  // namespace kestrova::desktop::commands::sync
