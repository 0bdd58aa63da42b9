/*
 * Carries a background job from registration to its last event. start registers an id, puts what
 * the job owns into a shared Report and queues a task; on the worker, run calls the body and then
 * closes whatever the body left open. The atomic finished_ settles whether finish, abandon or the
 * destructor gives up the registration and the hold. Cancelling only asks: it goes through the
 * registry, and the body has to notice it through the Report.
 */
#include "jobs/runner.hpp"

#include <exception>

#include "kestrova/platform/log.hpp"

namespace kestrova::desktop::jobs {

inline constexpr std::string_view kEmitFailedWarning = "failed to emit a job event";
inline constexpr std::string_view kJobThrew = "a job failed unexpectedly";

// A send that throws ends here as a warning, so neither a body nor the closing of a job is cut
// short by it.
void emit(run::AppHandle& app, std::string_view event, const Json& payload, std::string_view log_target) {
  try {
    app.emit(event, payload);
  } catch (const std::exception& failure) {
    platform::log::warn(log_target, kEmitFailedWarning,
                        {{"event", std::string(event)}, {"error", std::string(failure.what())}});
  } catch (...) {
    platform::log::warn(log_target, kEmitFailedWarning,
                        {{"event", std::string(event)}, {"error", std::string("unknown failure")}});
  }
}

// A field named type or jobId would replace the value set before it; send strips both before its
// fields come here.
Json payload(std::string_view type, std::string_view job_id, Json fields) {
  Json j = Json::object();
  j["type"] = std::string(type);
  j["jobId"] = std::string(job_id);
  for (auto& [key, value] : fields.items()) j[key] = std::move(value);
  return j;
}

// Job events write the envelope in its declared order, unlike the page's error object.
Json envelope(const domain::ErrorEnvelope& error) {
  Json j = Json::object();
  j["code"] = error.code;
  j["message"] = error.message;
  j["correlationId"] = error.correlation_id;
  return j;
}

// kind is kept by reference, so it must outlive the report and the queued task that shares it. A
// null cancel is replaced by a fresh flag, since cancelled() dereferences it unchecked.
Report::Report(const JobKind& kind, std::shared_ptr<run::AppHandle> app, std::shared_ptr<state::AppState> state,
               std::string job_id, state::CancelFlag cancel, scheduler::CancelToken token, Hold hold)
    : kind_(kind),
      app_(std::move(app)),
      state_(std::move(state)),
      job_id_(std::move(job_id)),
      cancel_(cancel ? std::move(cancel) : std::make_shared<std::atomic<bool>>(false)),
      token_(std::move(token)),
      hold_(std::move(hold)) {}

Report::~Report() {
  // Only a report that neither finish nor abandon has closed still has its registration to give
  // up; no event is sent from here.
  if (!finished_.exchange(true)) let_go();
}

// With the default keys, phase "scan" at 3 of 10 gives phase "scan", processed 3, total 10.
Json Report::progress_fields(std::string_view phase, std::uint64_t done, std::uint64_t total) const {
  Json j = Json::object();
  j["phase"] = std::string(phase);
  j[std::string(kind_.done_key)] = done;
  j[std::string(kind_.total_key)] = total;
  return j;
}

// Both callables capture this, so they must not be used after the report is gone. The phase is
// copied into the callable because the caller's view may end sooner.
platform::work::Controls Report::controls(std::string_view phase, ProgressFields fields) {
  return {[this] { return cancelled(); },
          [this, phase = std::string(phase), fields = std::move(fields)](const platform::work::Progress& p) {
            const std::string_view at = p.phase.empty() ? std::string_view(phase) : p.phase;
            progress(at, p.done, p.total, [&] { return fields ? fields(p) : progress_fields(at, p.done, p.total); });
          }};
}

void Report::note(std::string_view type, Json fields) {
  emit(*app_, kind_.event, payload(type, job_id_, std::move(fields)), kind_.log_target);
}

void Report::send(Json event, bool final) {
  const std::string type = event["type"].get<std::string>();
  event.erase("type");
  event.erase("jobId");
  if (final) finish(type, std::move(event));
  else note(type, std::move(event));
}

void Report::let_go() {
  ((*state_).*kind_.registry).remove(job_id_);
  hold_.reset();
}

void Report::finish(std::string_view type, Json fields) {
  // The first caller flips the flag and goes on; a later finish, fail or cancel returns without
  // sending an event.
  if (finished_.exchange(true)) return;
  let_go();
  note(type, std::move(fields));
}

void Report::fail(domain::ErrorEnvelope error) {
  Json fields = Json::object();
  fields["error"] = envelope(error);
  finish("failed", std::move(fields));
}

// Every final event lets go first: nothing of the job's kind is touched after it, since a
// client may end everything the moment it sees that event.
void Report::end_unfinished() {
  if (!finished())
    fail(domain::ErrorEnvelope::make(std::string(kind_.worker_failed_code), std::string(kind_.worker_failed_message)));
}

void Report::abandon() {
  finished_.store(true);
  let_go();
}

void run(Report& report, Body& body) {
  try {
    body(report);
  } catch (const std::exception& e) {
    platform::log::error(report.kind().log_target, kJobThrew, {{"error", std::string(e.what())}});
  } catch (...) {
    platform::log::error(report.kind().log_target, kJobThrew);
  }
  // Outside the try, so it is reached after a normal return and after a throw alike. It does
  // nothing when the body had already sent its final event.
  report.end_unfinished();
}

commands::Outcome start(const std::shared_ptr<run::AppHandle>& app, const std::shared_ptr<state::AppState>& state,
                        const JobKind& kind, Body body, StartOptions options) {
  state::JobRegistry& registry = (*state).*kind.registry;
  auto registration = options.job_id.empty() ? registry.register_job() : registry.enter_job(std::move(options.job_id));
  // Shared with the queued task, so that a refused task's registration and hold are taken back here.
  auto report = std::make_shared<Report>(kind, app, state, registration.job_id, registration.cancel, nullptr,
                                         std::move(options.hold));
  auto queued = state->scheduler.schedule_detached(
      options.priority.value_or(kind.priority),
      [report, body = std::move(body)](const scheduler::CancelToken& token) mutable {
        // Set before the body starts, so cancelled() covers the scheduler's token from the body's
        // first check.
        report->watch(token);
        run(*report, body);
      });
  if (!queued) {
    // The queue's lock is released by now; the registry's is taken afresh.
    report->abandon();
    return domain::ErrorEnvelope::make(std::string(kind.queue_full_code), std::string(queued.error().text()));
  }
  return Json(registration.job_id);
}

std::optional<domain::ErrorEnvelope> cancel(state::AppState& state, const JobKind& kind, std::string_view job_id) {
  // An unknown id counts as success when the kind has no not-found code.
  if ((state.*kind.registry).cancel(job_id) || kind.not_found_code.empty()) return std::nullopt;
  return domain::ErrorEnvelope::make(std::string(kind.not_found_code), std::string(kind.not_found_message));
}

void register_cancel(commands::CommandTable& table, const JobKind& kind) {
  // The handler captures kind by reference, so the kind must live as long as the table.
  table.add(commands::CommandEntry{
      kind.cancel_command, commands::Kind::Sync, kind.cancel_span, [&kind](commands::Invocation& in) -> commands::Outcome {
        auto job_id = in.args().required<std::string>("jobId");
        if (!job_id) return job_id.error();
        auto state = in.state();
        if (!state) return state.error();
        auto span = in.span();
        if (auto refused = cancel(**state, kind, *job_id)) return std::move(*refused);
        return Json(nullptr);
      }});
}

}  // namespace kestrova::desktop::jobs
