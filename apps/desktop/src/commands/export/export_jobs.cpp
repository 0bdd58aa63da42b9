#include "commands/export/export_jobs.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "commands/dispatcher.hpp"
#include "export/destination.hpp"
#include "export/history.hpp"
#include "export/preflight.hpp"
#include "export/staging.hpp"
#include "export_zip/pack.hpp"
#include "kestrova/formats/catalogue.hpp"
#include "kestrova/formats/yolo/pose_box.hpp"
#include "kestrova/platform/fault.hpp"
#include "kestrova/platform/json.hpp"
#include "kestrova/platform/log.hpp"
#include "kestrova/platform/ulid.hpp"
#include "kestrova/platform/utf8.hpp"
#include "kestrova/project_store/atomic.hpp"

namespace kestrova::desktop::commands {

template <>
struct ArgParser<export_::ExportConfig> {
  static std::expected<export_::ExportConfig, std::string> parse(const Json& v) {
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
using error::CommandError;
using export_::ExportConfig;
using export_::ExportSnapshot;

CommandError fail(std::string_view code, std::string_view message) {
  return CommandError::make(std::string(code), std::string(message));
}

// The folder the sweep looks at, from the destination as the request holds it.
std::optional<fs::path> sweep_folder(const export_::ExportDestination& destination) {
  if (const auto* folder = std::get_if<export_::FolderDestination>(&destination)) return fs::path(folder->parent_dir);
  const fs::path archive(std::get<export_::ZipDestination>(destination).archive_path);
  if (!archive.has_parent_path()) return std::nullopt;
  return archive.parent_path();
}

// The final component up to its last period; a name whose only period leads is taken whole.
std::string file_stem_text(const fs::path& path) {
  const std::string name = path.filename().native();
  if (name == "." || name == "..") return {};
  const std::size_t dot = name.rfind('.');
  return platform::utf8::lossy(dot == std::string::npos || dot == 0 ? name : name.substr(0, dot));
}

// The job's phase, which its throttled progress reports carry.
struct Phase {
  jobs::Report& job;
  platform::lock::PoisonMutex<std::string> name{std::string(export_::kPhasePreparing)};

  void announce(std::string_view phase) {
    *name.lock_recover() = std::string(phase);
    job.note("progress", job.progress_fields(phase, 0, 0));
  }
  void progress(std::uint64_t processed, std::uint64_t total) {
    const std::string phase = *name.lock_recover();
    job.progress(phase, processed, total, [&] { return job.progress_fields(phase, processed, total); });
  }
};

std::expected<export_::ExportManifest, CommandError> run_steps(Phase& phase, const ExportConfig& config,
                                                               const ExportSnapshot& snapshot,
                                                               const std::string& app_version) {
  jobs::Report& job = phase.job;
  formats::ExportCtx ctx{{[&job] { return job.cancelled(); },
                          [&phase](const platform::work::Progress& p) { phase.progress(p.done, p.total); }}};
  const export_::ExportJobReporter reporter([&phase](std::string_view name) { phase.announce(name); });
  if (auto folder = sweep_folder(config.destination)) export_::sweep_stale_staging(*folder);
  auto resolved = export_::resolve_destination(config.destination);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  const fs::path& output = resolved->output;
  if (!output.has_relative_path() || !output.has_parent_path())
    return std::unexpected(fail(export_::kInvalidOutputCode, "invalid output path"));
  const fs::path parent = output.parent_path();
  if (auto made = project_store::atomic::create_dir_all(parent); !made)
    return std::unexpected(export_::friendly_io_error(export_::path_text(parent), made.error()));
  struct stat st{};
  if (!resolved->archive && ::lstat(output.c_str(), &st) == 0)
    return std::unexpected(fail(export_::kOutputExistsCode, fmt::format(fmt::runtime(export_::kOutputDirExists),
                                                                        export_::path_text(output))));
  const fs::path staging = parent / export_::staging_folder_name(file_stem_text(output));
  export_::StagingHold hold;
  auto manifest = export_::run_export_into(staging, snapshot, config, app_version, ctx, reporter, hold);
  auto discard = [&] {
    export_::remove_staging(staging);
    hold.release();
  };
  if (!manifest) {
    discard();
    return std::unexpected(std::move(manifest.error()));
  }
  if (job.cancelled()) {
    discard();
    return std::unexpected(fail(export_::kCancelledCode, export_::kCancelledMessage));
  }
  if (resolved->archive) {
    phase.announce(export_::kPhaseArchiving);
    const auto& zip = std::get<export_::ZipDestination>(config.destination);
    auto parts = export_zip::write_zip(staging, output, zip.max_part_size_bytes, ctx);
    discard();
    if (!parts) return std::unexpected(std::move(parts.error()));
    std::vector<std::string> archives;
    for (const fs::path& p : *parts) archives.push_back(export_::path_text(p));
    manifest->archives = std::move(archives);
    return manifest;
  }
  phase.announce(export_::kPhaseFinalizing);
  int failure = platform::fault::before_file_operation();
  // Never over a folder that appeared meanwhile, even an empty one.
  if (failure == 0 && ::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, output.c_str(), RENAME_NOREPLACE) != 0)
    failure = errno;
  if (failure != 0) {
    discard();
    return std::unexpected(export_::friendly_io_error(export_::path_text(output), project_store::error::IoError::from_errno(failure)));
  }
  hold.release();
  export_::remove_marker(output);
  return manifest;
}

void finish(jobs::Report& job, const ExportConfig& config, const ExportSnapshot& snapshot,
            std::expected<export_::ExportManifest, CommandError> result) {
  if (!result) {
    if (job.cancelled()) return job.cancel();
    return job.fail(std::move(result.error()));
  }
  if (auto resolved = export_::resolve_destination(config.destination)) {
    const auto identity = job.state().identity.lock_recover().get();
    auto record = history_record(*result, resolved->output, identity);
    if (auto problem = export_::append_export_record(snapshot.dataset_root, std::move(record)))
      platform::log::warn(kLogTarget, export_::kHistoryNotRecorded, {{"error", *problem}});
  }
  platform::log::Fields fields{{"fingerprint", result->config_fingerprint},
                               {"format", result->format},
                               {"images", result->image_count},
                               {"annotations", result->annotation_count},
                               {"source_revision", result->workspace_revision}};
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
    if (!slot->has_value()) return fail(export_::kNoProjectCode, export_::kNoProjectMessage);
    if (config->filter.statuses.empty()) return fail(kEmptyFilterCode, kEmptyFilterMessage);
    root = (*slot)->root;
  }
  // The destination may be a slow share: checked without the lock.
  const export_::DestinationCheck check = export_::check_destination(root, config->destination);
  if (!check.ok)
    return CommandError::make(check.code.value_or(std::string(kInvalidDestinationCode)),
                              check.message.value_or(std::string(kInvalidDestinationMessage)));
  auto snapshot = std::make_shared<ExportSnapshot>();
  {
    const state::LongHold::Scope hold(app_state.open_project_long_hold);
    auto slot = app_state.open_project.lock_recover();
    if (!slot->has_value() || (*slot)->root != root) return fail(export_::kNoProjectCode, export_::kNoProjectMessage);
    const editing::OpenProject& open = **slot;
    snapshot->project_id = open.project.project_id;
    for (const auto& [id, list] : open.annotations_by_image) snapshot->annotations.emplace(id, list);
    for (const auto& [id, hash] : open.content_hashes) snapshot->content_hashes.emplace(id, hash);
    snapshot->workspace_revision = open.commit_count;
    snapshot->pose_schema = open.project.pose_schema;
    snapshot->dataset_root = open.root;
    snapshot->images_path = open.project.source.images_path;
    snapshot->records = open.image_records;
    snapshot->classes = open.project.classes;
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
  auto shared_config = std::make_shared<ExportConfig>(std::move(*config));
  return jobs::start(in.app_ptr(), *state, kKind,
                     [snapshot, shared_config, version = in.app().version()](jobs::Report& job) mutable {
                       run_job(job, *shared_config, *snapshot, version);
                       snapshot.reset();
                     });
}

}  // namespace

export_::ExportRecord history_record(const export_::ExportManifest& manifest, const fs::path& output,
                                     const project_store::identity::UserIdentity& identity) {
  export_::ExportRecord r;
  r.id = platform::Ulid::generate().to_string();
  r.config_fingerprint = manifest.config_fingerprint;
  r.name = file_stem_text(output);
  if (r.name.empty()) r.name = manifest.config_fingerprint;
  r.destination = export_::path_text(output);
  r.exported_at = manifest.exported_at;
  r.exported_by = identity.user_id;
  r.exported_by_name = identity.display_name;
  r.app_version = manifest.app_version;
  r.format = manifest.format;
  r.workspace_revision = manifest.workspace_revision;
  r.source_image_count = manifest.source_image_count;
  r.image_count = manifest.image_count;
  r.annotation_count = manifest.annotation_count;
  r.counts_by_class = manifest.counts_by_class;
  if (manifest.split_plan) {
    const auto& q = manifest.split_plan->request;
    r.seed = q.seed;
    r.split_plan = project_store::exports::ExportSplitSummary{
        q.train, q.validation, q.test, q.seed, q.group_by_source_folder, q.duplicate_safe, q.group_pattern,
        manifest.split_plan->counts.train, manifest.split_plan->counts.validation, manifest.split_plan->counts.test};
  }
  r.pose_box = manifest.pose_box;
  r.label_content_sha256 = manifest.label_content_sha256;
  return r;
}

void run_job(jobs::Report& job, const ExportConfig& config, const ExportSnapshot& snapshot,
             const std::string& app_version) {
  Phase phase{job};
  finish(job, config, snapshot, run_steps(phase, config, snapshot, app_version));
}

void register_commands(CommandTable& table) {
  table.add(CommandEntry{kStartCommand, Kind::AsyncJobStart, SpanFields::plain(), &export_start});
  jobs::register_cancel(table, kKind);
}

}  // namespace export_jobs
}  // namespace kestrova::desktop::commands
