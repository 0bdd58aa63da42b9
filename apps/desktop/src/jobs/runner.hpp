#pragma once
// The one way a background job runs. Every kind names its event, its registry and its cancel
// command; the runner registers the job, queues it, answers its id, keeps the job to exactly one
// final event `{type, jobId, …}`, and turns anything the body throws into that final event.
//
// The end of a job, in order: the registration goes, then what the job holds (a sync slot, a
// claim), then the final event is sent. A client that acts on the final event finds the job gone.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "commands/call.hpp"
#include "commands/dispatcher.hpp"
#include "kestrova/domain/error.hpp"
#include "jobs/throttle.hpp"
#include "kestrova/platform/work.hpp"
#include "run/app_handle.hpp"
#include "scheduler/work_scheduler.hpp"
#include "state/app_state.hpp"

namespace kestrova::desktop::jobs {

using Json = commands::Json;

struct JobKind {
  std::string_view event;           // "project-job"
  std::string_view cancel_command;  // "project_job_cancel"
  // Answered by the cancel command for an id not registered; empty: such a cancel answers null.
  std::string_view not_found_code;
  std::string_view not_found_message;
  state::JobRegistry state::AppState::*registry = nullptr;
  scheduler::JobPriority priority = scheduler::JobPriority::Interactive;
  std::string_view log_target;
  // The keys of a "progress" event's counts, after its "phase".
  std::string_view done_key = "processed";
  std::string_view total_key = "total";
  commands::SpanFields cancel_span = commands::SpanFields::none();
  std::string_view queue_full_code = scheduler::kQueueFullCode;
  // The failure a body that throws, or ends without a final event, ends with.
  std::string_view worker_failed_code = scheduler::kWorkerFailedCode;
  std::string_view worker_failed_message = scheduler::kWorkerFailedText;
};

// What a job holds until it ends; dropping the last reference releases it.
using Hold = std::shared_ptr<void>;

// A hold that runs `release` once, when it is dropped.
template <class F>
Hold on_release(F release) {
  return Hold(new F(std::move(release)), [](F* f) {
    (*f)();
    delete f;
  });
}

// Sends one event; a failure is only logged.
void emit(run::AppHandle& app, std::string_view event, const Json& payload, std::string_view log_target);

// `type` first, then `jobId`, then `fields` in their order.
Json payload(std::string_view type, std::string_view job_id, Json fields = Json::object());

// The envelope as job events carry it: code, message, correlationId.
Json envelope(const domain::ErrorEnvelope& error);

// A running job's side of its events.
class Report {
 public:
  Report(const JobKind& kind, std::shared_ptr<run::AppHandle> app, std::shared_ptr<state::AppState> state,
         std::string job_id, state::CancelFlag cancel, scheduler::CancelToken token = nullptr, Hold hold = nullptr);
  // A job the scheduler let go of unrun (the process ends) lets go of its registration too.
  ~Report();
  Report(const Report&) = delete;
  Report& operator=(const Report&) = delete;

  const JobKind& kind() const { return kind_; }
  const std::string& id() const { return job_id_; }
  bool cancelled() const { return cancel_->load() || (token_ && token_->load()); }
  // The flag the kind's cancel command sets, for engines that poll it.
  const state::CancelFlag& cancel_flag() const { return cancel_; }
  run::AppHandle& app() const { return *app_; }
  const std::shared_ptr<run::AppHandle>& app_ptr() const { return app_; }
  state::AppState& state() const { return *state_; }
  const std::shared_ptr<state::AppState>& state_ptr() const { return state_; }

  // A "progress" event's fields: phase, then the counts under the kind's keys.
  Json progress_fields(std::string_view phase, std::uint64_t done, std::uint64_t total) const;
  // A non-final event.
  void note(std::string_view type, Json fields = Json::object());
  // A "progress" event through the job's throttle; `fields` is called only for one that is sent.
  template <class Fields>
  void progress(std::string_view phase, std::uint64_t done, std::uint64_t total, Fields&& fields) {
    std::lock_guard lock(throttle_mutex_);
    if (!throttle_.due(phase, done, total)) return;
    note("progress", std::forward<Fields>(fields)());
    throttle_.reported(phase, done);
  }
  // An event in its whole form {type, jobId, …}: the final one when `final`.
  void send(Json event, bool final);
  // Controls for engine work: the job's cancel, and its progress as throttled "progress" events.
  // `phase` stands where a report names none; `fields` makes an event's fields (by default the
  // phase and the kind's counts).
  using ProgressFields = std::function<Json(const platform::work::Progress&)>;
  platform::work::Controls controls(std::string_view phase = {}, ProgressFields fields = {});
  // Final events; only the first is sent.
  void finish(std::string_view type, Json fields = Json::object());
  void cancel() { finish("cancelled"); }
  void fail(domain::ErrorEnvelope error);
  bool finished() const { return finished_.load(); }

  // For the runner: the scheduler's own token, read by cancelled() besides the flag.
  void watch(scheduler::CancelToken token) { token_ = std::move(token); }
  // For the runner: a job whose final event was never sent ends as the kind's worker failure.
  void end_unfinished();
  // For the runner: the queue refused the job; nothing is sent.
  void abandon();

  void set_throttle(ProgressThrottle throttle) { throttle_ = std::move(throttle); }

 private:
  void let_go();

  const JobKind& kind_;
  std::shared_ptr<run::AppHandle> app_;
  std::shared_ptr<state::AppState> state_;
  std::string job_id_;
  state::CancelFlag cancel_;
  scheduler::CancelToken token_;
  Hold hold_;
  std::mutex throttle_mutex_;
  ProgressThrottle throttle_;
  std::atomic<bool> finished_{false};
};

using Body = std::move_only_function<void(Report&)>;

// Runs `body` on this thread: whatever it throws is logged, and a body that ends without its
// final event ends the job with the kind's worker failure.
void run(Report& report, Body& body);

struct StartOptions {
  Hold hold;                                        // released after the registration
  std::string job_id;                               // the caller's own id; empty: a new one
  std::optional<scheduler::JobPriority> priority;   // instead of the kind's
};

// Registers the job, queues `body` on the work scheduler and answers the job id. A full queue
// answers the kind's queue-full error with the registration and the hold taken back.
commands::Outcome start(const std::shared_ptr<run::AppHandle>& app, const std::shared_ptr<state::AppState>& state,
                        const JobKind& kind, Body body, StartOptions options = {});

// Sets the job's flag; the kind's not-found error for an id not registered (none when the kind
// names none).
std::optional<domain::ErrorEnvelope> cancel(state::AppState& state, const JobKind& kind, std::string_view job_id);

// The kind's cancel command: {"jobId"} → null.
void register_cancel(commands::CommandTable& table, const JobKind& kind);

}  // namespace kestrova::desktop::jobs
