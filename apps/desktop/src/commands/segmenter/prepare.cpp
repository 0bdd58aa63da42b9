/*
 * Encodes images ahead of prompts and stores the embeddings in the segmenter's cache, where a
 * later predict finds them. The two prepare functions check the request, copy what the job needs
 * out of the open project under its lock, and start a job; the two run functions do the work and
 * report through send. A single image is guarded by an encode claim, so a second request joins the
 * running job. The claim must be given back on every path, by hand until the Hold exists and
 * through the Hold afterwards.
 */
#include "commands/segmenter/prepare.hpp"

#include <chrono>
#include <limits>
#include <utility>

#include "commands/images/source_path.hpp"
#include "commands/segmenter/decode.hpp"
#include "kestrova/platform/log.hpp"
#include "kestrova/platform/ulid.hpp"

namespace kestrova::desktop::commands::segmenter {
namespace fs = std::filesystem;
namespace seg = kestrova::segmenter;

namespace {

domain::ErrorEnvelope prepare_failure(std::string_view code, std::string_view message) {
  return domain::ErrorEnvelope::make(std::string(code), std::string(message));
}

// Part milliseconds are cut off, so 1.9 ms gives 1. Values outside the 32-bit range are clamped
// rather than wrapped.
std::uint32_t whole_ms(std::chrono::steady_clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 0) return 0;
  return ms > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                        : static_cast<std::uint32_t>(ms);
}

// The image's file; a record whose path leaves the dataset folder is never opened.
std::expected<fs::path, domain::ErrorEnvelope> dataset_path(const fs::path& root, const std::string& images_path,
                                                          const std::string& relative) {
  auto path = images::join_source_path(root, images_path, relative);
  if (!path) return std::unexpected(prepare_failure(kImageDecodeFailedCode, path.error().message));
  return path;
}

// The same, read through no link out of the dataset folder.
std::expected<fs::path, domain::ErrorEnvelope> readable_dataset_path(const fs::path& root, const std::string& images_path,
                                                                   const std::string& relative) {
  // Does in one go what the single-image path does in two: there dataset_path runs in the command
  // and readable_path only when the job opens the file.
  auto path = dataset_path(root, images_path, relative);
  if (!path) return path;
  auto readable = images::readable_path(images::read_root(root, images_path), *path);
  if (!readable) return std::unexpected(prepare_failure(kImageDecodeFailedCode, readable.error()));
  return std::move(*readable);
}

}  // namespace

scheduler::JobPriority prepare_priority(const std::optional<std::string>& priority) {
  // The match is exact, so a missing value, "prefetch" or "Active" all get Background.
  return priority && *priority == kActivePriority ? scheduler::JobPriority::Interactive
                                                  : scheduler::JobPriority::Background;
}

// Each path sends one progress event and then exactly one final event, and returns with it.
void run_image_job(state::AppState& state, const ImageJob& job, const std::atomic<bool>& cancel, const Send& send) {
  seg::session::SegmenterState& seg_state = *state.segmenter;
  send(job_event::Progress{job.job_id, job.model_id, std::string(kEncodePhase), 0, 0});
  if (cancel.load()) return send(job_event::Cancelled{job.job_id});
  // Asked again although prepare_image already did, because the embeddings may have arrived while
  // this job waited. It comes before the path check, so a cached image succeeds without its file.
  if (seg_state.cached(job.image, job.model_id))
    return send(job_event::ImageReady{job.job_id, job.image.to_string(), job.model_id});
  if (!job.path) return send(job_event::Failed{job.job_id, job.path.error()});
  auto readable = images::readable_path(job.read_root, *job.path);
  if (!readable) return send(job_event::Failed{job.job_id, prepare_failure(kImageDecodeFailedCode, readable.error())});
  auto image = decode_for_segmenter(*readable);
  if (!image) return send(job_event::Failed{job.job_id, std::move(image.error())});
  // Only the encoding is timed, not reading or decoding the file, and a failed encode returns
  // before last_encode_ms is overwritten.
  const auto started = std::chrono::steady_clock::now();
  auto embeddings = job.engine->encode(*image);
  const auto took = std::chrono::steady_clock::now() - started;
  if (!embeddings) return send(job_event::Failed{job.job_id, to_error_envelope(std::move(embeddings.error()))});
  *seg_state.last_encode_ms.lock_recover() = whole_ms(took);
  // Cached before the cancel flag is read again: a cancel during the encode still ends the job as
  // cancelled, but the finished work is kept and the next request finds it.
  seg_state.cache_embeddings(job.image, job.model_id,
                             std::make_shared<const seg::engine::Embeddings>(std::move(*embeddings)));
  if (cancel.load()) return send(job_event::Cancelled{job.job_id});
  send(job_event::ImageReady{job.job_id, job.image.to_string(), job.model_id});
}

// Works through the images one by one. A bad image is counted, logged and skipped; only a cancel
// ends the job early.
void run_dataset_job(state::AppState& state, const DatasetJob& job, const std::atomic<bool>& cancel, const Send& send) {
  seg::session::SegmenterState& seg_state = *state.segmenter;
  const std::uint64_t total = job.images.size();
  // Each image raises exactly one of the four counters, so on completion they add up to total: of
  // 10 images with 3 cached, 1 unsupported and 1 failed, 5 were encoded.
  job_event::DatasetReady counts{job.job_id, job.model_id};
  for (std::uint64_t i = 0; i < total; ++i) {
    // Read once per image, so a cancel waits for the current image and one that arrives during the
    // last image has no effect. Embeddings already cached stay.
    if (cancel.load()) return send(job_event::Cancelled{job.job_id});
    // i is the number of images finished so far, so three images report 0, 1 and 2 of 3 here, and
    // 3 of 3 after the loop. The byte fields of Progress carry image counts in this phase.
    send(job_event::Progress{job.job_id, job.model_id, std::string(kDatasetPhase), i, total});
    const DatasetItem& item = job.images[i];
    if (seg_state.cached(item.image, job.model_id)) {
      ++counts.already_cached;
      continue;
    }
    auto path = readable_dataset_path(job.root, job.images_path, item.relative_path);
    // A path failure is put into the same type as a decode failure, so both are counted and logged
    // by the one branch below.
    auto image = path ? decode_for_segmenter(*path)
                      : std::expected<seg::engine::RgbImage, domain::ErrorEnvelope>(std::unexpected(path.error()));
    if (!image) {
      ++(image.error().code == kFormatUnsupportedCode ? counts.unsupported : counts.failed);
      // Without a resolved path the record's relative one is logged, so the image can still be
      // identified.
      platform::log::warn(kTarget, kSkippedWarning,
                          {{"path", path ? path->string() : item.relative_path}, {"code", image.error().code}});
      continue;
    }
    auto embeddings = job.engine->encode(*image);
    if (!embeddings) {
      ++counts.failed;
      platform::log::warn(kTarget, kEncodeFailedWarning,
                          {{"path", path->string()}, {"code", std::string(embeddings.error().code())}});
      continue;
    }
    seg_state.cache_embeddings(item.image, job.model_id,
                               std::make_shared<const seg::engine::Embeddings>(std::move(*embeddings)));
    ++counts.encoded;
  }
  // Closes the progress at full count even when the last images were skipped. An empty project
  // reports 0 of 0 and then a result of zeros.
  send(job_event::Progress{job.job_id, job.model_id, std::string(kDatasetPhase), total, total});
  platform::log::info(kTarget, kDatasetFinished,
                      {{"encoded", counts.encoded},
                       {"already_cached", counts.already_cached},
                       {"unsupported", counts.unsupported},
                       {"failed", counts.failed}});
  send(std::move(counts));
}

// Problems known at once are returned as errors; a bad path or unreadable file is reported later,
// as the job's failed event.
Outcome prepare_image(const std::shared_ptr<state::AppState>& state, std::shared_ptr<run::AppHandle> app,
                      std::string_view image_id, const std::optional<std::string>& priority) {
  auto id = domain::ImageId::parse(image_id);
  if (!id) return prepare_failure(kInvalidIdCode, kInvalidIdMessage);
  seg::session::SegmenterState& seg_state = *state->segmenter;
  seg::session::EngineHandle engine = seg_state.active_engine();
  if (!engine) return prepare_failure(kNotActiveCode, kNotActiveMessage);
  const std::string model_id = engine->model_id();
  if (seg_state.cached(*id, model_id)) return Json(nullptr);
  // Made here and not by the runner, because the claim has to name the job before it is started.
  std::string job_id = platform::Ulid::generate().to_string();
  // If another job already holds the claim, its id is the answer and the caller follows that job's
  // events.
  if (auto claimed = seg_state.claim_encode(*id, model_id, job_id)) return Json(std::move(*claimed));
  // The path starts out as a failure and is replaced below once the record is found; job_id is
  // copied, as it is needed again for the start.
  ImageJob job{job_id, *id, model_id, std::unexpected(prepare_failure(kNoProjectOpenCode, kNoProjectOpenMessage)), engine};
  {
    auto open = state->open_project.lock_recover();
    const domain::ImageRecord* record = open->has_value() ? (*open)->record(*id) : nullptr;
    if (record == nullptr) {
      // Read while open still holds the project, because the return needs it after open.release().
      const bool no_project = !open->has_value();
      open.release();
      // The Hold that gives the claim back does not exist yet. Without this call, later requests
      // for the image would be handed the id of a job that never started.
      seg_state.release_encode(*id, model_id);
      return no_project ? prepare_failure(kNoProjectOpenCode, kNoProjectOpenMessage)
                        : prepare_failure(kImageNotFoundCode, kImageNotFoundMessage);
    }
    // A failure is stored, not returned: run_image_job sends it as the failed event.
    job.path = dataset_path((*open)->root, (*open)->project.source.images_path, record->relative_path);
    job.read_root = images::read_root((*open)->root, (*open)->project.source.images_path);
  }
  // The claim goes with the registration, before the final event: a client that asks for the
  // same image again on that event starts a new job rather than being handed this one.
  jobs::Hold claim = jobs::on_release(
      [state, image = *id, model_id] { state->segmenter->release_encode(image, model_id); });
  return jobs::start(
      app, state, kKind,
      [job = std::move(job)](jobs::Report& report) {
        run_image_job(report.state(), job, *report.cancel_flag(), [&](SegmenterJobEvent e) { send(report, std::move(e)); });
      },
      {std::move(claim), std::move(job_id), prepare_priority(priority)});
}

// Takes no encode claims, so it can encode an image that a single-image job is also working on;
// the cache checks only spare work that is already finished.
Outcome prepare_dataset(const std::shared_ptr<state::AppState>& state, std::shared_ptr<run::AppHandle> app) {
  seg::session::EngineHandle engine = state->segmenter->active_engine();
  if (!engine) return prepare_failure(kNotActiveCode, kNotActiveMessage);
  // The id stays empty until the job runs, since no claim needs it earlier.
  DatasetJob job{"", engine->model_id(), {}, {}, {}, engine};
  {
    auto open = state->open_project.lock_recover();
    if (!open->has_value()) return prepare_failure(kNoProjectOpenCode, kNoProjectOpenMessage);
    const editing::OpenProject& project = **open;
    job.images.reserve(project.image_records.size());
    // Ids and paths are copied so that the job runs without holding the project lock. It works on
    // this snapshot: images added later are not included.
    for (const domain::ImageRecord& r : project.image_records) job.images.push_back({r.id, r.relative_path});
    job.root = project.root;
    job.images_path = project.project.source.images_path;
  }
  return jobs::start(app, state, kKind, [job = std::move(job)](jobs::Report& report) mutable {
    // Has to be set before the body runs, as every event carries it; this is why the lambda is
    // mutable.
    job.job_id = report.id();
    run_dataset_job(report.state(), job, *report.cancel_flag(), [&](SegmenterJobEvent e) { send(report, std::move(e)); });
  });
}

}  // namespace kestrova::desktop::commands::segmenter
