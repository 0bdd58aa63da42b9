#pragma once
// The segmenter's jobs: its error as an error envelope, the job kind, and the "segmenter-job"
// events its job bodies send.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "kestrova/domain/error.hpp"
#include "jobs/runner.hpp"
#include "kestrova/segmenter/error.hpp"
#include "state/app_state.hpp"

namespace kestrova::desktop::commands::segmenter {

inline constexpr std::string_view kTarget = "desktop::commands::segmenter";
inline constexpr std::string_view kJobEvent = "segmenter-job";
inline constexpr std::string_view kJobCancel = "segmenter_job_cancel";
inline constexpr std::string_view kQueueFullCode = "segmenter.queue_full";

// A cancel of an id not registered answers null: the job may just have ended.
inline const jobs::JobKind kKind{.event = kJobEvent, .cancel_command = kJobCancel,
                                 .registry = &state::AppState::segmenter_jobs, .priority = scheduler::JobPriority::Bulk,
                                 .log_target = kTarget, .queue_full_code = kQueueFullCode};

domain::ErrorEnvelope to_error_envelope(kestrova::segmenter::error::SegmenterError e);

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
  domain::ErrorEnvelope error;
};
}  // namespace job_event

using SegmenterJobEvent = std::variant<job_event::Progress, job_event::ModelReady, job_event::DatasetReady,
                                       job_event::ImageReady, job_event::Cancelled, job_event::Failed>;

nlohmann::ordered_json to_json(const SegmenterJobEvent& event);

// Every event but progress ends its job.
inline bool is_terminal(const SegmenterJobEvent& event) { return !std::holds_alternative<job_event::Progress>(event); }

// The event as the job's note, or as its final event when it is terminal.
void send(jobs::Report& job, SegmenterJobEvent event);

}  // namespace kestrova::desktop::commands::segmenter
