#pragma once
// The project jobs (open, import, repair): the "project-job" event with its progress and
// index-ready notices, and the command that cancels a job.

#include <cstdint>
#include <memory>
#include <string_view>

#include "commands/call.hpp"
#include "jobs/runner.hpp"
#include "run/app_handle.hpp"
#include "state/app_state.hpp"

namespace kestrova::desktop::commands {
class CommandTable;
}

namespace kestrova::desktop::commands::project_jobs {

inline constexpr std::string_view kLogTarget = "desktop::commands::project_jobs";

inline const jobs::JobKind kKind{
    .event = "project-job", .cancel_command = "project_job_cancel", .not_found_code = "project.job_not_found",
    .not_found_message = "project job is no longer active", .registry = &state::AppState::project_jobs,
    .log_target = kLogTarget, .done_key = "processedImages", .total_key = "totalImages"};

// "progress": phase, processedImages, totalImages, annotationCount.
Json progress_fields(const jobs::Report& job, std::string_view phase, std::uint64_t processed, std::uint64_t total,
                     std::uint64_t annotations);
void progress(jobs::Report& job, std::string_view phase, std::uint64_t processed, std::uint64_t total,
              std::uint64_t annotations);

// "indexReady" with the open project's projection revision, or nothing when no project or index
// is open or the revision cannot be read.
void emit_index_ready(run::AppHandle& app, state::AppState& state, std::string_view job_id);
void index_ready(jobs::Report& job);

// A job at priority 3 on the work scheduler; see jobs::start.
Outcome start(const std::shared_ptr<run::AppHandle>& app, const std::shared_ptr<state::AppState>& state,
              jobs::Body body);

// Answers null after setting the job's flag; "project.job_not_found" for an id not registered.
Outcome cancel(state::AppState& state, std::string_view job_id);

void register_commands(CommandTable& table);

}  // namespace kestrova::desktop::commands::project_jobs
