#include "commands/segmenter/jobs.hpp"

#include <exception>

#include "kestrova/platform/log.hpp"

namespace kestrova::desktop::commands::segmenter {

error::CommandError to_command_error(kestrova::segmenter::error::SegmenterError e) {
  return error::CommandError::make(std::string(e.code()), e.message());
}

state::CancelFlag register_job(state::AppState& state, std::string job_id) {
  return state.segmenter_jobs.enter_job(std::move(job_id)).cancel;
}

void cleanup(state::AppState& state, std::string_view job_id) { state.segmenter_jobs.remove(job_id); }

nlohmann::ordered_json to_json(const SegmenterJobEvent& event) {
  using nlohmann::ordered_json;
  ordered_json out = ordered_json::object();
  std::visit(
      [&out](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, job_event::Progress>) {
          out["type"] = "progress";
          out["jobId"] = e.job_id;
          out["modelId"] = e.model_id;
          out["phase"] = e.phase;
          out["doneBytes"] = e.done_bytes;
          out["totalBytes"] = e.total_bytes;
        } else if constexpr (std::is_same_v<E, job_event::ModelReady>) {
          out["type"] = "modelReady";
          out["jobId"] = e.job_id;
          out["modelId"] = e.model_id;
        } else if constexpr (std::is_same_v<E, job_event::DatasetReady>) {
          out["type"] = "datasetReady";
          out["jobId"] = e.job_id;
          out["modelId"] = e.model_id;
          out["encoded"] = e.encoded;
          out["alreadyCached"] = e.already_cached;
          out["unsupported"] = e.unsupported;
          out["failed"] = e.failed;
        } else if constexpr (std::is_same_v<E, job_event::ImageReady>) {
          out["type"] = "imageReady";
          out["jobId"] = e.job_id;
          out["imageId"] = e.image_id;
          out["modelId"] = e.model_id;
        } else if constexpr (std::is_same_v<E, job_event::Cancelled>) {
          out["type"] = "cancelled";
          out["jobId"] = e.job_id;
        } else {
          out["type"] = "failed";
          out["jobId"] = e.job_id;
          out["error"] = e.error.to_json();
        }
      },
      event);
  return out;
}

void emit(run::AppHandle& app, SegmenterJobEvent event) {
  try {
    app.emit(kJobEvent, to_json(event));
  } catch (const std::exception& e) {
    platform::log::warn(kTarget, kEmitFailed, {{"error", e.what()}});
  }
}

}  // namespace kestrova::desktop::commands::segmenter
