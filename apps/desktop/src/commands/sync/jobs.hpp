#pragma once
// What every sync job shares: the project's sync slot (one sync-type operation per project),
// the job registry with a cancel flag per job, and the queueing of a job body. A job ends by
// removing its registration, then releasing its slot, then sending its terminal event: a client
// that starts the next sync as soon as it sees that event finds the slot free.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/call.hpp"
#include "commands/sync/events.hpp"
#include "kestrova/domain/ids.hpp"
#include "run/app_handle.hpp"
#include "state/app_state.hpp"

namespace kestrova::desktop::commands::sync {

inline constexpr std::string_view kJobCancel = "sync_job_cancel";
inline constexpr std::string_view kJobNotFoundCode = "sync.job_not_found";
inline constexpr std::string_view kJobNotFoundMessage = "sync job is no longer active";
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
error::CommandError already_running();

// A new job id (a ULID text) and a false cancel flag, entered in the sync-job registry.
state::JobRegistry::Registration register_job(state::AppState& state);
// Removes the job's registration; an id that is not there is ignored.
void cleanup(state::AppState& state, std::string_view job_id);

// Sets the registered job's cancel flag; "sync.job_not_found" when it is not registered.
std::expected<void, error::CommandError> cancel(state::AppState& state, std::string_view job_id);

// What a queued job body owns.
struct SyncJob {
  std::shared_ptr<run::AppHandle> app;
  std::shared_ptr<state::AppState> state;
  std::string job_id;
  state::CancelFlag cancel;
  SyncSlot slot;

  bool cancelled() const { return cancel->load(); }
  // Removes the registration, then releases the slot; a second time finds nothing left to do.
  void let_go();
};

// The job's one terminal event, sent once the job has let go of what it holds.
void finish(SyncJob& job, SyncJobEvent event);

// Ends with `finish`.
using SyncJobBody = std::move_only_function<void(SyncJob&)>;

// Registers a job under the slot and queues `body` on the work scheduler (priority 3); answers
// the job id. A body that ends without letting go (it threw) is let go after it. A full queue
// leaves neither a registration nor the slot, and answers "work.queue_full".
std::expected<std::string, error::CommandError> spawn_job(std::shared_ptr<run::AppHandle> app,
                                                          const std::shared_ptr<state::AppState>& state,
                                                          SyncSlot slot, SyncJobBody body);

}  // namespace kestrova::desktop::commands::sync
