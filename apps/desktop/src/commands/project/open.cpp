#include "commands/project/open.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "commands/images/refresh.hpp"
#include "commands/project/local_index.hpp"
#include "commands/project/jobs.hpp"
#include "kestrova/platform/utf8.hpp"
#include "kestrova/project_store/conflicts.hpp"
#include "kestrova/project_store/discovery.hpp"
#include "kestrova/project_store/events.hpp"
#include "kestrova/project_store/mirror.hpp"
#include "kestrova/project_store/project.hpp"
#include "kestrova/project_store/review_sets.hpp"
#include "kestrova/project_store/workspace.hpp"
#include "netpath/network_path.hpp"

namespace kestrova::desktop::commands::project {
namespace fs = std::filesystem;
namespace mirror = project_store::mirror;
using domain::ErrorEnvelope;

namespace {

bool is_folder(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::unexpected<ErrorEnvelope> fail(std::string_view code, std::string message) {
  return std::unexpected(ErrorEnvelope::make(std::string(code), std::move(message)));
}

}  // namespace

std::expected<OpenProjectResult, ErrorEnvelope> project_open_from(const std::string& path, state::AppState& state,
                                                                 const CancelCheck& cancelled) {
  const fs::path root(path);
  // One reading of the copies' link records serves every question below.
  const std::vector<mirror::MirrorLink> copies = mirror::list_mirrors(state.app_data_dir);
  if (auto link = mirror::usable_mirror_in(copies, path);
      link && link->sync_mode != mirror::SyncMode::Direct && mirror::same_root_within(link->remote_root, path))
    return outcome::MirrorAvailable{std::move(*link)};
  if (!is_folder(path)) return fail(kInvalidPath, fmt::format(fmt::runtime(kInvalidPathMessage), path));
  if (!project_store::project::is_initialized(root)) {
    // A folder, a pipe or a link out where the project file belongs is no dataset to set up:
    // the read says what stands there.
    if (auto file = project_store::project::open_project(root); !file)
      return fail(kOpenFailed, file.error().to_string());
    if (cancelled()) return std::unexpected(cancelled_error());
    auto detection = project_store::discovery::detect_layouts(root);
    return outcome::NeedsSetup{std::move(detection.candidates), std::move(detection.refusals)};
  }
  auto file = project_store::project::open_project(root);
  if (!file) return fail(kOpenFailed, file.error().to_string());
  if (!*file) return fail(kOpenFailed, fmt::format(fmt::runtime(kBecameUnreadableMessage), path));
  project_store::project::ProjectFile project = std::move(**file);
  if (cancelled()) return std::unexpected(cancelled_error());

  // A download that never finished leaves a folder that looks like a project but is not yet one:
  // the way on is to resume it, as a damaged copy is repaired.
  for (const mirror::MirrorLink& copy : copies)
    if (copy.pull_state == mirror::PullState::InProgress && mirror::same_root_within(copy.local_root, path))
      return fail(kLocalCopyDamagedCode, fmt::format(fmt::runtime(kLocalCopyUnfinishedMessage), copy.remote_root));
  std::optional<mirror::MirrorLink> link = mirror::usable_mirror_in(copies, path);
  if (link && !mirror::same_root_within(link->local_root, path)) link.reset();
  // The image maps are made while the annotations are read.
  editing::ImageMapsBuild maps;
  auto corpus = link ? project_store::workspace::read_materialized_grouped(root)
                     : project_store::workspace::read_materialized_cached_grouped(
                           root, corpus_cache_dir(state.app_data_dir, project.project_id),
                           [&](std::span<const domain::ImageRecord> images) { maps.start(images); });
  if (!corpus) {
    if (link)
      return fail(kLocalCopyDamagedCode, fmt::format(fmt::runtime(kLocalCopyDamagedMessage),
                                                     corpus.error().to_string(), link->remote_root));
    return fail(kMaterializedReadFailed, corpus.error().to_string());
  }
  if (!*corpus || ((*corpus)->images.empty() && (*corpus)->annotation_count == 0)) {
    auto detection = project_store::discovery::detect_layouts(root);
    return outcome::NeedsRepair{std::move(detection.candidates), std::string(kNeedsRepairExplanation),
                                std::move(detection.refusals)};
  }
  project_store::workspace::GroupedCorpus records = std::move(**corpus);
  project_store::events::backfill_approval_times(root, records.images);

  ProjectSummary summary = summary_of(project, path, records.images.size(), records.annotation_count);
  if (link) {
    summary.remote_root = link->remote_root;
    summary.sync_mode = link->sync_mode == mirror::SyncMode::Offline ? editing::SyncMode::Offline : editing::SyncMode::Mirrored;
  } else if (auto faster = network_path::faster_path(root, project.project_id)) {
    summary.faster_path = platform::utf8::lossy(faster->native());
  }
  record_recent_project(state, summary);
  if (cancelled()) return std::unexpected(cancelled_error());

  auto review_sets = project_store::review_sets::read_review_sets(root)
                         .value_or(project_store::review_sets::ReviewSets::empty());
  // Each image's list is made as its annotations are parsed; the index, when it must be built
  // again, reads them there.
  editing::OpenProject open = editing::OpenProject::from_grouped(root, std::move(project), std::move(records),
                                                                 std::move(review_sets), maps.take());
  auto index = local_project_index_from_lists(
      state, root, open.project, open.image_records,
      [&](const project_store::index::AnnotationVisit& visit) {
        for (const auto& [image, list] : open.annotations_by_image) visit(list);
      },
      open.review_sets);
  if (!index) return std::unexpected(std::move(index.error()));
  open = std::move(open).with_index(std::move(*index));
  if (link) open.remote_root = fs::path(link->remote_root);
  open.sync_mode = summary.sync_mode;
  open = with_pending_conflicts(state, std::move(open));
  {
    auto slot = state.open_project.lock_recover();
    *slot = std::move(open);
  }
  return outcome::AlreadyOpen{std::move(summary)};
}

editing::OpenProject with_pending_conflicts(const state::AppState& state, editing::OpenProject project) {
  if (!project.remote_root) return project;
  const auto& id = project.project.project_id;
  auto records = project_store::conflicts::read_conflicts(state.app_data_dir, id);
  project.conflict_masks_dir = project_store::conflicts::conflict_masks_dir(state.app_data_dir, id);
  for (auto& r : records) {
    const domain::ImageId image = r.image.id;
    if (project.record(image) == nullptr) continue;
    project.pending_conflicts.insert_or_assign(
        image, editing::PendingConflict{std::move(r.image), std::move(r.annotations), r.masks_complete});
    project.mark_conflicted(image);
  }
  images::refresh_projection_many(project.take_dirty_projection_snapshot());
  return project;
}

Outcome start_open_job(const std::shared_ptr<run::AppHandle>& app, const std::shared_ptr<state::AppState>& state,
                       std::string path) {
  return project_jobs::start(app, state, [path = std::move(path)](jobs::Report& job) {
    project_jobs::progress(job, "scan", 0, 0, 0);
    if (job.cancelled()) return job.cancel();
    finish_open_job(job, project_open_from(path, job.state(), [&] { return job.cancelled(); }));
  });
}

void finish_open_job(jobs::Report& job, std::expected<OpenProjectResult, ErrorEnvelope> result) {
  const bool opened = result && std::holds_alternative<outcome::AlreadyOpen>(*result);
  if (job.cancelled() && !opened) return job.cancel();
  if (!result) return job.fail(std::move(result.error()));
  project_jobs::index_ready(job);
  job.finish("openCompleted", {{"result", to_json(*result)}});
}

}  // namespace kestrova::desktop::commands::project
