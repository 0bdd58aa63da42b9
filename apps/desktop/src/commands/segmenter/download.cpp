/*
 * Starts a model download as a background job and turns its outcome into events. download_start
 * refuses what cannot or may not be fetched, answers with the running job if there is one, and
 * otherwise records a new job id in the shared downloads map before starting the job. The job
 * calls run_download, and the map entry is erased when the job's registration is released.
 */
#include "commands/segmenter/download.hpp"

#include <algorithm>

#include "commands/segmenter/catalogue.hpp"
#include "commands/segmenter/messages.hpp"
#include "commands/segmenter/model_texts.hpp"
#include "kestrova/platform/ulid.hpp"
#include "kestrova/project_store/settings.hpp"
#include "kestrova/segmenter/http_fetcher.hpp"

namespace kestrova::desktop::commands::segmenter {
namespace seg = kestrova::segmenter;

void run_download(seg::download::Fetcher& fetcher, const std::filesystem::path& models_root,
                  const seg::registry::ModelSpec& model, const std::string& job_id, const std::atomic<bool>& cancel,
                  const std::function<void(SegmenterJobEvent)>& send) {
  // The callback borrows this function's arguments, which is sound because it is used while
  // download_model runs.
  auto result = seg::download::download_model(
      fetcher, models_root, model,
      [&](std::uint64_t done, std::uint64_t total) {
        send(job_event::Progress{job_id, std::string(model.id), "download", done, total});
      },
      cancel);
  if (result) {
    // The three branches exclude one another, which is what limits a job to one final event.
    // Cancelling has its own event, so the window need not show it as a failure.
    send(job_event::ModelReady{job_id, std::string(model.id)});
  } else if (result.error().is<seg::error::Cancelled>()) {
    send(job_event::Cancelled{job_id});
  } else {
    send(job_event::Failed{job_id, model_task_failure(ModelTask::Download, model, std::move(result.error()))});
  }
}

Outcome download_start(const std::shared_ptr<state::AppState>& state, std::shared_ptr<run::AppHandle> app,
                       std::string_view model_id) {
  auto found = find_model(model_id);
  if (!found) return std::move(found.error());
  // Its files could never pass their check, so the download could never install.
  if (!seg::registry::checksums_known(**found))
    return domain::ErrorEnvelope::make(std::string(kChecksumsUnknownCode), std::string(kChecksumsUnknownMessage));
  if ((*found)->license == seg::registry::ModelLicense::SamLicense) {
    const auto settings = project_store::settings::read_or_default<project_store::settings::AppSettings>(
        state->app_data_dir / std::string(project_store::settings::kAppSettingsFileName));
    const auto& accepted = settings.accepted_model_licenses;
    // Acceptance is stored per model id, so accepting the terms for one model does not cover
    // another under the same licence.
    if (std::find(accepted.begin(), accepted.end(), model_id) == accepted.end())
      return to_error_envelope(seg::error::LicenseNotAccepted{std::string(model_id)});
  }
  auto& seg_state = *state->segmenter;
  {
    // Two jobs writing one partial file would corrupt it.
    auto downloads = seg_state.downloads.lock_recover();
    auto running = downloads->find(model_id);
    if (running != downloads->end()) {
      // Copied first, because the iterator must not be used once the lock is gone. The lock is
      // released so that it is not held while the job table is asked.
      std::string job_id = running->second;
      downloads.release();
      // An entry whose job is no longer registered does not block a new start; its id is
      // overwritten below.
      if (state->segmenter_jobs.contains(job_id)) return Json(job_id);
    }
  }
  const seg::registry::ModelSpec& model = **found;
  const std::filesystem::path root = seg_state.models_dir;
  // Made here and not by the job, so the map, the release hook and the job itself all carry the
  // same id.
  std::string job_id = platform::Ulid::generate().to_string();
  (*seg_state.downloads.lock_recover())[std::string(model.id)] = job_id;
  // The entry goes with the job's registration, before its final event.
  jobs::Hold entry = jobs::on_release([state, model_id = std::string(model.id), job_id] {
    auto downloads = state->segmenter->downloads.lock_recover();
    auto found = downloads->find(model_id);
    // The id is compared because a later start may have replaced the entry; erasing by model alone
    // would then drop the newer job's record.
    if (found != downloads->end() && found->second == job_id) downloads->erase(found);
  });
  // The closure's reference to model leads to the registry entry, not to this function's stack, so
  // it stays usable after the return; root is copied.
  return jobs::start(
      app, state, kKind,
      [root, &model](jobs::Report& job) {
        seg::download::HttpOptions options;
        // A raw pointer to the job's flag, for a fetcher that does not outlive this call. The same
        // flag goes to run_download, so one cancel reaches both the transfer and the steps around
        // it.
        options.cancel = job.cancel_flag().get();
        seg::download::HttpFetcher fetcher(std::move(options));
        run_download(fetcher, root, model, job.id(), *job.cancel_flag(),
                     [&](SegmenterJobEvent e) { send(job, std::move(e)); });
      },
      {std::move(entry), std::move(job_id)});
}

}  // namespace kestrova::desktop::commands::segmenter
