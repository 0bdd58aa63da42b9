/*
 * Starts an export as a job and reports how it ends. The start command validates the request,
 * copies what the export needs out of the open project and queues a closure, so the export itself
 * works from the snapshot and not from the locked project. The job then ties cancellation,
 * progress and phase names to the export run, and its result becomes exactly one ending:
 * completed, cancelled or failed.
 */
#include "commands/export/export_jobs.hpp"

#include "commands/dispatcher.hpp"
#include "commands/export/errors.hpp"
#include "kestrova/export/destination.hpp"
#include "kestrova/export/history.hpp"
#include "kestrova/export/steps.hpp"
#include "kestrova/formats/catalogue.hpp"
#include "kestrova/formats/yolo/pose_box.hpp"
#include "kestrova/platform/json.hpp"
#include "kestrova/platform/log.hpp"

namespace kestrova::desktop::commands {

template <>
struct ArgParser<export_::ExportConfig> {
  static std::expected<export_::ExportConfig, std::string> parse(const Json& v) {
    // A destination of the wrong type is refused here so that the message names the field. A
    // missing destination, or a config that is no object, falls through to the record reader's own
    // error.
    if (v.is_object())
      if (auto d = v.find("destination"); d != v.end() && !d->is_object())
        return std::unexpected("destination: " + expected_found("internally tagged enum ExportDestination", *d));
    auto read = platform::json::from_value<export_::ExportConfig>(v);
    if (!read) return std::unexpected(read.error().text());
    return std::move(*read);
  }
};

namespace export_jobs {
namespace {

namespace fs = std::filesystem;
using domain::ErrorEnvelope;
using export_errors::kNoProjectCode;
using export_errors::kNoProjectMessage;
using export_errors::refused;
using export_::ExportConfig;
using export_::ExportSnapshot;

// The job's phase, which its throttled progress reports carry.
struct Phase {
  jobs::Report& job;
  // Guarded because phase changes and progress reports both use it; it starts as preparing, so
  // progress that arrives before the first announcement still has a phase.
  platform::lock::PoisonMutex<std::string> name{std::string(export_::kPhasePreparing)};

  void announce(std::string_view phase) {
    *name.lock_recover() = std::string(phase);
    // The lock was released at the end of the statement above, so it is not held while reporting.
    // The counts restart at zero with each phase.
    job.note("progress", job.progress_fields(phase, 0, 0));
  }
  void progress(std::uint64_t processed, std::uint64_t total) {
    // Copied out so that the lock is not held during the report.
    const std::string phase = *name.lock_recover();
    job.progress(phase, processed, total, [&] { return job.progress_fields(phase, processed, total); });
  }
};

void finish(jobs::Report& job, const ExportConfig& config, const ExportSnapshot& snapshot,
            std::expected<export_::ExportManifest, ErrorEnvelope> result) {
  if (!result) {
    // An error after a cancel request counts as the cancellation, not as a failure. An export that
    // still succeeded is completed, even if a cancel came late.
    if (job.cancelled()) return job.cancel();
    return job.fail(std::move(result.error()));
  }
  // Recording is best effort: the export already exists, so a history that cannot be written only
  // logs a warning. It comes before the job is finished, so a page that reloads the history on
  // completion finds the new record.
  if (auto resolved = export_::resolve_destination(config.destination)) {
    const auto identity = job.state().identity.lock_recover().get();
    auto record = export_::history_record(*result, resolved->output, identity);
    if (auto problem = export_::append_export_record(snapshot.dataset_root, std::move(record)))
      platform::log::warn(kLogTarget, export_::kHistoryNotRecorded, {{"error", *problem}});
  }
  platform::log::Fields fields{{"fingerprint", result->config_fingerprint},
                               {"format", result->format},
                               {"images", result->image_count},
                               {"annotations", result->annotation_count},
                               {"source_revision", result->workspace_revision}};
  // The seed exists only for exports with a split plan.
  if (result->split_plan) fields.emplace_back("seed", result->split_plan->request.seed);
  platform::log::info(kLogTarget, "export finished", std::move(fields));
  job.finish("completed", {{"manifest", platform::json::to_value(*result)}});
}

Outcome export_start(Invocation& in) {
  auto state = in.state();
  if (!state) return state.error();
  auto config = in.args().required<ExportConfig>("config");
  if (!config) return config.error();
  auto span = in.span();
  state::AppState& app_state = **state;
  fs::path root;
  {
    auto slot = app_state.open_project.lock_recover();
    if (!slot->has_value()) return refused(kNoProjectCode, kNoProjectMessage);
    // Tested after the project, so without an open project that refusal wins over an empty filter.
    if (config->filter.statuses.empty()) return refused(kEmptyFilterCode, kEmptyFilterMessage);
    root = (*slot)->root;
  }
  // The destination may be a slow share: checked without the lock.
  const export_::DestinationCheck check = export_::check_destination(root, config->destination);
  // The check's own code and message are preferred; the general ones fill in where it gives none.
  if (!check.ok)
    return ErrorEnvelope::make(check.code.value_or(std::string(kInvalidDestinationCode)),
                               check.message.value_or(std::string(kInvalidDestinationMessage)));
  auto snapshot = std::make_shared<ExportSnapshot>();
  {
    const state::LongHold::Scope hold(app_state.open_project_long_hold);
    auto slot = app_state.open_project.lock_recover();
    // The lock was free during the destination check, so the project may have been closed or
    // another opened. The destination was checked against the old root only, so a different root
    // is refused too.
    if (!slot->has_value() || (*slot)->root != root) return refused(kNoProjectCode, kNoProjectMessage);
    const editing::OpenProject& open = **slot;
    snapshot->project_id = open.project.project_id;
    // Images with an empty list are left out, so an absent id in the snapshot means no
    // annotations.
    for (const auto& [id, list] : open.annotations_by_image)
      if (!list.empty()) snapshot->annotations.emplace(id, list);
    for (const auto& [id, hash] : open.content_hashes) snapshot->content_hashes.emplace(id, hash);
    // Read under the same lock as the records and annotations, so the revision describes exactly
    // this data.
    snapshot->workspace_revision = open.commit_count;
    snapshot->pose_schema = open.project.pose_schema;
    snapshot->dataset_root = open.root;
    snapshot->images_path = open.project.source.images_path;
    snapshot->records = open.image_records;
    snapshot->classes = open.project.classes;
    // Only this format needs the source rows, and only for images where some annotation has no
    // imported box. An image with boxes on 2 of 3 annotations is added once, as the inner loop
    // stops at the first one lacking. The pointers lead into the open project, so the rows must be
    // fetched before the lock is released.
    if (config->format == formats::catalogue::kYoloPose && !open.image_records.empty() && !open.annotations_by_image.empty()) {
      std::vector<const domain::ImageRecord*> lacking;
      for (const auto& record : open.image_records)
        for (const auto& a : open.annotations_of(record.id))
          if (!formats::yolo::pose_box::imported_box(a)) {
            lacking.push_back(&record);
            break;
          }
      if (!lacking.empty()) snapshot->pose_source_rows = open.source_pose_rows_for_images(lacking);
    }
  }
  // Shared ownership keeps the config and snapshot alive after this handler has returned and the
  // job is still queued.
  auto shared_config = std::make_shared<ExportConfig>(std::move(*config));
  return jobs::start(in.app_ptr(), *state, kKind,
                     [snapshot, shared_config, version = in.app().version()](jobs::Report& job) mutable {
                       run_job(job, *shared_config, *snapshot, version);
                       // Gives up the closure's share of the copied project data as soon as the
                       // job is done, even if the closure itself is kept longer; this is why the
                       // lambda is mutable.
                       snapshot.reset();
                     });
}

}  // namespace

void run_job(jobs::Report& job, const ExportConfig& config, const ExportSnapshot& snapshot,
             const std::string& app_version) {
  // Lives on this stack frame and is captured by reference in the callbacks below, which is sound
  // because the export returns its result before the frame ends.
  Phase phase{job};
  const platform::work::Controls controls{[&job] { return job.cancelled(); },
                                          [&phase](const platform::work::Progress& p) { phase.progress(p.done, p.total); }};
  const export_::ExportJobReporter reporter([&phase](std::string_view name) { phase.announce(name); });
  finish(job, config, snapshot, export_::run_export(config, snapshot, app_version, controls, reporter));
}

void register_commands(CommandTable& table) {
  // Run as an asynchronous task because checking the destination and copying the project can take
  // long. The cancel command is registered for the same kind that the start uses, and the two must
  // stay equal.
  table.add(CommandEntry{kStartCommand, Kind::AsyncJobStart, SpanFields::plain(), &export_start});
  jobs::register_cancel(table, kKind);
}

}  // namespace export_jobs
}  // namespace kestrova::desktop::commands
