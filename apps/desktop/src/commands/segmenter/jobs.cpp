/*
 * Turns the segmenter's job events and errors into the JSON and envelopes a client receives. A job
 * body builds one SegmenterJobEvent and calls send, which serialises it through to_json and lets
 * is_terminal decide whether it ends the job. An error keeps only its code and message on the way
 * out.
 */
#include "commands/segmenter/jobs.hpp"

namespace kestrova::desktop::commands::segmenter {

domain::ErrorEnvelope to_error_envelope(kestrova::segmenter::error::SegmenterError e) {
  return domain::ErrorEnvelope::make(std::string(e.code()), e.message());
}

nlohmann::ordered_json to_json(const SegmenterJobEvent& event) {
  return std::visit(
      [](const auto& e) -> Json {
        using E = std::decay_t<decltype(e)>;
        // The branches are tried in order and the last takes whatever is left, which today is
        // Failed alone. A new alternative in the variant needs its own branch above it, or it is
        // handled as a failure.
        if constexpr (std::is_same_v<E, job_event::Progress>)
          return jobs::payload("progress", e.job_id,
                               {{"modelId", e.model_id},
                                {"phase", e.phase},
                                {"doneBytes", e.done_bytes},
                                {"totalBytes", e.total_bytes}});
        else if constexpr (std::is_same_v<E, job_event::ModelReady>)
          return jobs::payload("modelReady", e.job_id, {{"modelId", e.model_id}});
        else if constexpr (std::is_same_v<E, job_event::DatasetReady>)
          return jobs::payload("datasetReady", e.job_id,
                               {{"modelId", e.model_id},
                                {"encoded", e.encoded},
                                {"alreadyCached", e.already_cached},
                                {"unsupported", e.unsupported},
                                {"failed", e.failed}});
        else if constexpr (std::is_same_v<E, job_event::ImageReady>)
          return jobs::payload("imageReady", e.job_id, {{"imageId", e.image_id}, {"modelId", e.model_id}});
        else if constexpr (std::is_same_v<E, job_event::Cancelled>)
          return jobs::payload("cancelled", e.job_id);
        else
          return jobs::payload("failed", e.job_id, {{"error", jobs::envelope(e.error)}});
      },
      event);
}

// A job body sends one non-progress event and then returns, since that event closes the job.
void send(jobs::Report& job, SegmenterJobEvent event) { job.send(to_json(event), is_terminal(event)); }

}  // namespace kestrova::desktop::commands::segmenter
