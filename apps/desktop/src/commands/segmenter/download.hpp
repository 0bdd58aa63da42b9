#pragma once
// Starting a model download as a background job, and the job itself.

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "commands/call.hpp"
#include "commands/segmenter/jobs.hpp"
#include "kestrova/segmenter/download.hpp"
#include "run/app_handle.hpp"
#include "state/app_state.hpp"

namespace kestrova::desktop::commands::segmenter {

// A model whose files' checksums are not yet known: refused before any job, with the words the
// window shows in place of its download button (kChecksumsUnknownMessage).
inline constexpr std::string_view kChecksumsUnknownCode = "segmenter.checksums_unknown";

// The job's id, or the refusal (an unknown model, unknown checksums, terms not accepted); a
// second start of the same model answers the running job's id.
Outcome download_start(const std::shared_ptr<state::AppState>& state, std::shared_ptr<run::AppHandle> app,
                       std::string_view model_id);

// download_model with events: progress as it goes, then exactly one terminal event.
void run_download(kestrova::segmenter::download::Fetcher& fetcher, const std::filesystem::path& models_root,
                  const kestrova::segmenter::registry::ModelSpec& model, const std::string& job_id,
                  const std::atomic<bool>& cancel, const std::function<void(SegmenterJobEvent)>& send);

}  // namespace kestrova::desktop::commands::segmenter
