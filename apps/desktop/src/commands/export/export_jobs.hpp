#pragma once
// The export job: `export_start` copies the open project and queues the job; the job runs the
// export's steps (libs/export), records it in the history and ends with exactly one of
// "completed", "failed" or "cancelled" on the "export-job" event.

#include <string>
#include <string_view>

#include "jobs/runner.hpp"
#include "kestrova/export/config.hpp"
#include "kestrova/export/writer.hpp"
#include "state/app_state.hpp"

namespace kestrova::desktop::commands {
class CommandTable;
}

namespace kestrova::desktop::commands::export_jobs {

inline constexpr std::string_view kStartCommand = "export_start";
inline constexpr std::string_view kEmptyFilterCode = "export.empty_filter";
inline constexpr std::string_view kEmptyFilterMessage = "at least one review status must be included";
inline constexpr std::string_view kInvalidDestinationCode = "export.invalid_destination";
inline constexpr std::string_view kInvalidDestinationMessage = "the destination is not usable";
inline constexpr std::string_view kLogTarget = "desktop::commands::export_jobs";

inline const jobs::JobKind kKind{
    .event = "export-job", .cancel_command = "export_cancel", .not_found_code = "export.job_not_found",
    .not_found_message = "export job is no longer active", .registry = &state::AppState::export_jobs,
    .priority = scheduler::JobPriority::Bulk, .log_target = kLogTarget};

// The job's body: "completed", "failed" or "cancelled" once its steps end.
void run_job(jobs::Report& job, const export_::ExportConfig& config, const export_::ExportSnapshot& snapshot,
             const std::string& app_version);

void register_commands(CommandTable& table);

}  // namespace kestrova::desktop::commands::export_jobs
