#pragma once
// The export job: `export_start` copies the open project and queues the job; the job writes
// into a staging folder, packs it or moves it into place, records it in the history and ends
// with exactly one of "completed", "failed" or "cancelled" on the "export-job" event.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "commands/call.hpp"
#include "error/command_error.hpp"
#include "export/config.hpp"
#include "export/history.hpp"
#include "export/manifest.hpp"
#include "export/writer.hpp"
#include "run/app_handle.hpp"
#include "state/app_state.hpp"

namespace kestrova::desktop::commands {
class CommandTable;
}

namespace kestrova::desktop::commands::export_jobs {

inline constexpr std::string_view kEventName = "export-job";
inline constexpr std::string_view kStartCommand = "export_start";
inline constexpr std::string_view kCancelCommand = "export_cancel";
inline constexpr std::string_view kJobNotFoundCode = "export.job_not_found";
inline constexpr std::string_view kJobNotFoundMessage = "export job is no longer active";
inline constexpr std::string_view kEmptyFilterCode = "export.empty_filter";
inline constexpr std::string_view kEmptyFilterMessage = "at least one review status must be included";
inline constexpr std::string_view kInvalidDestinationCode = "export.invalid_destination";
inline constexpr std::string_view kInvalidDestinationMessage = "the destination is not usable";
inline constexpr std::string_view kEmitFailedWarning = "failed to emit export job event";
inline constexpr std::string_view kLogTarget = "desktop::commands::export_jobs";

namespace event {
struct Progress {
  std::string job_id;
  std::string phase;
  std::uint64_t processed = 0;
  std::uint64_t total = 0;
};
struct Completed {
  std::string job_id;
  export_::ExportManifest manifest;
};
struct Cancelled {
  std::string job_id;
};
struct Failed {
  std::string job_id;
  error::CommandError error;
};
}  // namespace event

using ExportJobEvent = std::variant<event::Progress, event::Completed, event::Cancelled, event::Failed>;

Json to_json(const ExportJobEvent& e);
// Sends the event as "export-job"; a failure is only logged.
void emit(run::AppHandle& app, const ExportJobEvent& e);
void cleanup(state::AppState& state, std::string_view job_id);

// The history record of a finished export.
export_::ExportRecord history_record(const export_::ExportManifest& manifest, const std::filesystem::path& output,
                                     const project_store::identity::UserIdentity& identity);

// The job's whole body; its one terminal event is emitted before it returns (also when a step
// throws: "failed" with "work.worker_failed").
void run_job(std::shared_ptr<run::AppHandle> app, state::AppState& state, const std::string& job_id,
             const state::CancelFlag& cancel, const export_::ExportConfig& config,
             const export_::ExportSnapshot& snapshot, const std::string& app_version);

void register_commands(CommandTable& table);

}  // namespace kestrova::desktop::commands::export_jobs
