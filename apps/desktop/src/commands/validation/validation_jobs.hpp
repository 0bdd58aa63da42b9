#pragma once
// The validation scan as a background job: its "validation-job" events, the job body, and the
// start of a scan.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "commands/call.hpp"
#include "commands/validation/snapshot.hpp"
#include "jobs/runner.hpp"
#include "run/app_handle.hpp"
#include "state/app_state.hpp"

namespace kestrova::desktop::commands {
class CommandTable;
}

namespace kestrova::desktop::commands::validation_jobs {

inline constexpr std::string_view kStartCommand = "validation_start";
inline constexpr std::string_view kNoProjectCode = "validation.no_project_open";
inline constexpr std::string_view kNoProjectMessage = "no project is open";
inline constexpr std::string_view kProjectClosedCode = "validation.project_closed";
inline constexpr std::string_view kProjectClosedMessage = "the project was closed before the scan finished";
inline constexpr std::string_view kPanickedCode = "validation.panicked";
inline constexpr std::string_view kPanickedMessage = "the scan stopped unexpectedly; try again";
inline constexpr std::string_view kLogTarget = "desktop::commands::validation_jobs";

inline const jobs::JobKind kKind{
    .event = "validation-job", .cancel_command = "validation_cancel", .not_found_code = "validation.job_not_found",
    .not_found_message = "validation job is no longer active", .registry = &state::AppState::validation_jobs,
    .priority = scheduler::JobPriority::Bulk, .log_target = kLogTarget, .done_key = "processedImages",
    .total_key = "totalImages", .cancel_span = commands::SpanFields::plain(), .worker_failed_code = kPanickedCode,
    .worker_failed_message = kPanickedMessage};

// The same project: equal ids and roots equal component by component, so "/data/p",
// "/data//p" and "/data/p/" are one root.
bool same_root(const std::filesystem::path& a, const std::filesystem::path& b);

struct JobOptions {
  jobs::MonotonicClock clock = jobs::monotonic_now;
  validator::scan::OpenFileHashFn hash = validator::scan::hash_open_file;
};

// The job's body: progress, then completed, cancelled or failed.
void run_job(jobs::Report& job, validation::ScanSnapshot snapshot, const JobOptions& options = {});

// The start command's body.
Outcome start(const std::shared_ptr<run::AppHandle>& app, const std::shared_ptr<state::AppState>& state);

}  // namespace kestrova::desktop::commands::validation_jobs
