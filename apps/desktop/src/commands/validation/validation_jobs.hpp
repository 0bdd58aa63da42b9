#pragma once
// The validation scan as a background job: its "validation-job" events, the progress throttle,
// the job body, and the commands that start and cancel a scan.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "commands/call.hpp"
#include "commands/validation/scan.hpp"
#include "error/command_error.hpp"
#include "import_dispatch/throttle.hpp"
#include "run/app_handle.hpp"
#include "state/app_state.hpp"

namespace kestrova::desktop::commands {
class CommandTable;
}

namespace kestrova::desktop::commands::validation_jobs {

inline constexpr std::string_view kEventName = "validation-job";
inline constexpr std::string_view kStartCommand = "validation_start";
inline constexpr std::string_view kCancelCommand = "validation_cancel";
inline constexpr std::string_view kNoProjectCode = "validation.no_project_open";
inline constexpr std::string_view kNoProjectMessage = "no project is open";
inline constexpr std::string_view kJobNotFoundCode = "validation.job_not_found";
inline constexpr std::string_view kJobNotFoundMessage = "validation job is no longer active";
inline constexpr std::string_view kProjectClosedCode = "validation.project_closed";
inline constexpr std::string_view kProjectClosedMessage = "the project was closed before the scan finished";
inline constexpr std::string_view kPanickedCode = "validation.panicked";
inline constexpr std::string_view kPanickedMessage = "the scan stopped unexpectedly; try again";
inline constexpr std::string_view kEmitFailedWarning = "failed to emit validation job event";
inline constexpr std::string_view kLogTarget = "desktop::commands::validation_jobs";

struct ValidationJobEvent {
  struct Progress {
    std::string job_id;
    std::string phase;
    std::uint64_t processed_images = 0;
    std::uint64_t total_images = 0;
  };
  struct Completed {
    std::string job_id;
    Json findings;  // already in their JSON form: made on the job's worker
    std::string ran_at;
  };
  struct Cancelled {
    std::string job_id;
  };
  struct Failed {
    std::string job_id;
    error::CommandError error;
  };
  std::variant<Progress, Completed, Cancelled, Failed> kind;
};

// `type`, `jobId`, then the variant's own keys. The second takes the findings over.
Json to_json(const ValidationJobEvent& e);
Json to_json(ValidationJobEvent&& e);

// Sends the event as "validation-job"; a failure is logged and the event lost.
void emit(run::AppHandle& app, ValidationJobEvent e);

// Lets a progress call through on a change of phase, at a phase's end, or once 100 ms have passed
// on the monotonic clock since the last one let through.
class PhaseThrottle {
 public:
  PhaseThrottle(std::string first_phase, import_dispatch::MonotonicClock clock = import_dispatch::monotonic_now)
      : last_phase_(std::move(first_phase)), interval_(std::move(clock)) {}
  bool due(std::string_view phase, std::uint64_t processed, std::uint64_t total) const;
  void sent(std::string_view phase);

 private:
  std::string last_phase_;
  import_dispatch::ProgressThrottle interval_;
};

// The same project: equal ids and roots equal component by component, so "/data/p",
// "/data//p" and "/data/p/" are one root.
bool same_root(const std::filesystem::path& a, const std::filesystem::path& b);

struct JobOptions {
  import_dispatch::MonotonicClock clock = import_dispatch::monotonic_now;
  validation::HashFn hash = validation::hash_file;
};

// The whole job after its registration: progress, then exactly one of completed, cancelled or
// failed. Never throws. Leaves the registry entry to the caller.
void run_job(run::AppHandle& app, state::AppState& state, validation::ScanSnapshot snapshot,
             const std::string& job_id, const std::atomic<bool>& cancel, const JobOptions& options = {});

// The commands' bodies.
Outcome start(const std::shared_ptr<run::AppHandle>& app, const std::shared_ptr<state::AppState>& state);
Outcome cancel(state::AppState& state, std::string_view job_id);

}  // namespace kestrova::desktop::commands::validation_jobs
