#pragma once
// Encoding images ahead of the first prompt: one image at "active" or "prefetch" priority under
// an encode claim, or every image of the open project in one bulk job. Both report on
// "segmenter-job" and keep the engine and model id they were started with.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/call.hpp"
#include "commands/segmenter/jobs.hpp"
#include "kestrova/domain/ids.hpp"
#include "kestrova/segmenter/session/segmenter_state.hpp"
#include "state/app_state.hpp"

namespace kestrova::desktop::commands::segmenter {

inline constexpr std::string_view kInvalidIdCode = "segmenter.invalid_id";
inline constexpr std::string_view kInvalidIdMessage = "invalid image id";
inline constexpr std::string_view kNotActiveCode = "segmenter.not_active";
inline constexpr std::string_view kNotActiveMessage = "no model is loaded";
inline constexpr std::string_view kNoProjectOpenCode = "segmenter.no_project_open";
inline constexpr std::string_view kNoProjectOpenMessage = "no project is open";
inline constexpr std::string_view kImageNotFoundCode = "segmenter.image_not_found";
inline constexpr std::string_view kImageNotFoundMessage = "image not found";
inline constexpr std::string_view kActivePriority = "active";
inline constexpr std::string_view kEncodePhase = "encode";
inline constexpr std::string_view kDatasetPhase = "dataset_precompute";
inline constexpr std::string_view kSkippedWarning = "skipping an image during dataset precompute";
inline constexpr std::string_view kEncodeFailedWarning = "could not encode an image during dataset precompute";
inline constexpr std::string_view kDatasetFinished = "dataset precompute finished";

using Send = std::function<void(SegmenterJobEvent)>;

struct ImageJob {
  std::string job_id;
  domain::ImageId image;
  std::string model_id;
  // The failure to report when the record's path leaves the dataset folder.
  std::expected<std::filesystem::path, domain::ErrorEnvelope> path;
  kestrova::segmenter::session::EngineHandle engine;
  std::filesystem::path read_root;  // the path is read beneath it (images::readable_path)
};

struct DatasetItem {
  domain::ImageId image;
  std::string relative_path;
};

struct DatasetJob {
  std::string job_id;
  std::string model_id;
  std::vector<DatasetItem> images;
  std::filesystem::path root;
  std::string images_path;
  kestrova::segmenter::session::EngineHandle engine;
};

// Priority 3 for exactly "active", else 2.
scheduler::JobPriority prepare_priority(const std::optional<std::string>& priority);

// Null when cached, the claiming job's id when claimed, else a new job's id.
Outcome prepare_image(const std::shared_ptr<state::AppState>& state, std::shared_ptr<run::AppHandle> app,
                      std::string_view image_id, const std::optional<std::string>& priority);
Outcome prepare_dataset(const std::shared_ptr<state::AppState>& state, std::shared_ptr<run::AppHandle> app);

// The jobs' bodies; neither releases its claim or registration.
void run_image_job(state::AppState& state, const ImageJob& job, const std::atomic<bool>& cancel, const Send& send);
void run_dataset_job(state::AppState& state, const DatasetJob& job, const std::atomic<bool>& cancel, const Send& send);

}  // namespace kestrova::desktop::commands::segmenter
