#include "commands/validation/validation_jobs.hpp"

#include <exception>
#include <utility>
#include <vector>

#include "commands/job_start.hpp"
#include "kestrova/platform/log.hpp"
#include "kestrova/platform/parallel.hpp"
#include "kestrova/platform/time.hpp"

namespace kestrova::desktop::commands::validation_jobs {
namespace {

using validation::ScanSnapshot;

Json head(std::string_view type, const std::string& job_id) {
  Json j = Json::object();
  j["type"] = std::string(type);
  j["jobId"] = job_id;
  return j;
}

error::CommandError fail(std::string_view code, std::string_view message) {
  return error::CommandError::make(std::string(code), std::string(message));
}

// Path components with the empty ones (a trailing separator) left out.
std::vector<std::filesystem::path> components(const std::filesystem::path& p) {
  std::vector<std::filesystem::path> out;
  for (const auto& part : p)
    if (!part.empty()) out.push_back(part);
  return out;
}

}  // namespace

Json to_json(const ValidationJobEvent& e) { return to_json(ValidationJobEvent(e)); }

Json to_json(ValidationJobEvent&& e) {
  using E = ValidationJobEvent;
  return std::visit(
      [](auto& v) -> Json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, E::Progress>) {
          Json j = head("progress", v.job_id);
          j["phase"] = v.phase;
          j["processedImages"] = v.processed_images;
          j["totalImages"] = v.total_images;
          return j;
        } else if constexpr (std::is_same_v<T, E::Completed>) {
          Json j = head("completed", v.job_id);
          j["findings"] = std::move(v.findings);
          j["ranAt"] = v.ran_at;
          return j;
        } else if constexpr (std::is_same_v<T, E::Cancelled>) {
          return head("cancelled", v.job_id);
        } else {
          Json j = head("failed", v.job_id);
          j["error"] = v.error.to_envelope_json();
          return j;
        }
      },
      e.kind);
}

void emit(run::AppHandle& app, ValidationJobEvent e) {
  try {
    app.emit(kEventName, to_json(std::move(e)));
  } catch (const std::exception& failure) {
    platform::log::warn(kLogTarget, kEmitFailedWarning, {{"error", std::string(failure.what())}});
  } catch (...) {
    platform::log::warn(kLogTarget, kEmitFailedWarning, {{"error", std::string("unknown failure")}});
  }
}

bool PhaseThrottle::due(std::string_view phase, std::uint64_t processed, std::uint64_t total) const {
  return phase != last_phase_ || interval_.due(processed, total);
}

void PhaseThrottle::sent(std::string_view phase) {
  last_phase_ = std::string(phase);
  interval_.reported();
}

bool same_root(const std::filesystem::path& a, const std::filesystem::path& b) { return components(a) == components(b); }

void run_job(run::AppHandle& app, state::AppState& state, ScanSnapshot snapshot, const std::string& job_id,
             const std::atomic<bool>& cancel, const JobOptions& options) {
  using E = ValidationJobEvent;
  const std::uint64_t total = snapshot.images.size();
  const domain::ProjectId project_id = snapshot.project_id;
  const std::filesystem::path scanned_root = snapshot.root;
  emit(app, {E::Progress{job_id, std::string(validation::kPhaseHashing), 0, total}});
  // The registration goes before the final event: a client acting on it finds the job gone.
  const auto end = [&](ValidationJobEvent final_event) {
    state.validation_jobs.remove(job_id);
    emit(app, std::move(final_event));
  };
  PhaseThrottle throttle(std::string(validation::kPhaseHashing), options.clock);
  try {
    auto progress = [&](std::string_view phase, std::uint64_t processed, std::uint64_t of) {
      if (!throttle.due(phase, processed, of)) return;
      emit(app, {E::Progress{job_id, std::string(phase), processed, of}});
      throttle.sent(phase);
    };
    auto result = std::move(snapshot).run(cancel, progress, options.hash);
    if (!result) {
      end({E::Cancelled{job_id}});
      return;
    }
    std::filesystem::path root;
    {
      auto open = state.open_project.lock_recover();
      if (!*open || (*open)->project.project_id != project_id || !same_root((*open)->root, scanned_root)) {
        open.release();
        end({E::Failed{job_id, fail(kProjectClosedCode, kProjectClosedMessage)}});
        return;
      }
      editing::OpenProject& project = **open;
      for (auto& [id, hash] : result->new_hashes) project.content_hashes.insert_or_assign(id, std::move(hash));
      for (auto& [id, stamp] : result->new_stamps) project.hash_stamps.insert_or_assign(id, stamp);
      root = project.root;
    }
    Json findings;
    // The write waits on the disk; the event's value is made meanwhile.
    platform::parallel::run_both([&] { validation::persist_findings(root, result->findings); },
                                 [&] { findings = validation::findings_to_json(result->findings); });
    end({E::Completed{job_id, std::move(findings), platform::time::format_rfc3339(platform::time::now())}});
  } catch (...) {
    end({E::Failed{job_id, fail(kPanickedCode, kPanickedMessage)}});
  }
}

Outcome start(const std::shared_ptr<run::AppHandle>& app, const std::shared_ptr<state::AppState>& state) {
  std::optional<ScanSnapshot> snapshot;
  {
    auto open = state->open_project.lock_recover();
    if (!*open) return fail(kNoProjectCode, kNoProjectMessage);
    snapshot = ScanSnapshot::take(**open);
  }
  return start_job(state, &state::AppState::validation_jobs, scheduler::JobPriority::Bulk,
                   [app, snapshot = std::move(*snapshot)](JobContext& ctx) mutable {
                     run_job(*app, *ctx.state, std::move(snapshot), ctx.job_id, *ctx.cancel);
                   });
}

Outcome cancel(state::AppState& state, std::string_view job_id) {
  if (!state.validation_jobs.cancel(job_id)) return fail(kJobNotFoundCode, kJobNotFoundMessage);
  return Json(nullptr);
}

}  // namespace kestrova::desktop::commands::validation_jobs
