#pragma once
// The "sync-job" event: one payload kind per step of a sync job, tagged by "type" with "jobId"
// second. "completed", "cancelled", "failed", "pushed" and "refreshed" end a job.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/call.hpp"
#include "commands/sync/engine.hpp"
#include "kestrova/domain/error.hpp"
#include "kestrova/platform/work.hpp"
#include "run/app_handle.hpp"

namespace kestrova::desktop::commands::sync {

inline constexpr std::string_view kSyncJobEvent = "sync-job";

// The outcomes as their events carry them; a send without a generation has "generationId": null.
Json to_json(const PushOutcome& outcome);
Json to_json(const RefreshOutcome& outcome);

struct SyncJobEvent {
  struct Progress {
    SyncPhase phase = SyncPhase::Planning;
    std::uint64_t files_done = 0;
    std::uint64_t files_total = 0;
    std::uint64_t bytes_copied = 0;
    std::optional<std::string> current_path;  // the key is left out when none
  };
  struct Planned {
    std::uint64_t files_total = 0;
    std::uint64_t image_count = 0;
  };
  struct Completed {
    std::string local_root;
    std::uint64_t files_copied = 0;
    std::uint64_t files_skipped = 0;
    std::uint64_t bytes_copied = 0;
  };
  struct Cancelled {
    std::uint64_t files_done = 0;
    std::uint64_t files_total = 0;
  };
  struct Pushed {
    PushOutcome outcome;
  };
  struct Refreshed {
    RefreshOutcome outcome;
  };
  struct Failed {
    domain::ErrorEnvelope error;
  };

  std::string job_id;
  std::variant<Progress, Planned, Completed, Cancelled, Pushed, Refreshed, Failed> kind;

  bool terminal() const;
  Json to_json() const;
};

// A "progress" event of the job.
SyncJobEvent progress_event(const std::string& job_id, SyncPhase phase, std::uint64_t done = 0,
                            std::uint64_t total = 0, std::uint64_t bytes = 0,
                            std::optional<std::string> path = std::nullopt);

// The same from an engine's report, whose phase is one of the texts of SyncPhase.
SyncJobEvent progress_event(const std::string& job_id, const platform::work::Progress& p);

// Sends a non-final event as "sync-job" from outside the job's own thread; a failure is only logged.
void emit(run::AppHandle& app, const SyncJobEvent& event);

}  // namespace kestrova::desktop::commands::sync
