#pragma once
// The segmenter's share of the job machinery: its error as a command error, the job registry
// operations, and the "segmenter-job" event.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "error/command_error.hpp"
#include "kestrova/segmenter/error.hpp"
#include "run/app_handle.hpp"
#include "state/app_state.hpp"

namespace kestrova::desktop::commands::segmenter {

inline constexpr std::string_view kTarget = "desktop::commands::segmenter";
inline constexpr std::string_view kJobEvent = "segmenter-job";
inline constexpr std::string_view kEmitFailed = "failed to emit segmenter job event";

error::CommandError to_command_error(kestrova::segmenter::error::SegmenterError e);

state::CancelFlag register_job(state::AppState& state, std::string job_id);
void cleanup(state::AppState& state, std::string_view job_id);

namespace job_event {
struct Progress {
  std::string job_id;
  std::string model_id;
  std::string phase;  // "download", "encode", "dataset_precompute"
  std::uint64_t done_bytes = 0;
  std::uint64_t total_bytes = 0;
};
struct ModelReady {
  std::string job_id;
  std::string model_id;
};
struct DatasetReady {
  std::string job_id;
  std::string model_id;
  std::uint64_t encoded = 0, already_cached = 0, unsupported = 0, failed = 0;
};
struct ImageReady {
  std::string job_id;
  std::string image_id;
  std::string model_id;
};
struct Cancelled {
  std::string job_id;
};
struct Failed {
  std::string job_id;
  error::CommandError error;
};
}  // namespace job_event

using SegmenterJobEvent = std::variant<job_event::Progress, job_event::ModelReady, job_event::DatasetReady,
                                       job_event::ImageReady, job_event::Cancelled, job_event::Failed>;

nlohmann::ordered_json to_json(const SegmenterJobEvent& event);

// Every event but progress ends its job.
inline bool is_terminal(const SegmenterJobEvent& event) { return !std::holds_alternative<job_event::Progress>(event); }

// Never fails the job: a failed emission is a warning in the log.
void emit(run::AppHandle& app, SegmenterJobEvent event);

}  // namespace kestrova::desktop::commands::segmenter
