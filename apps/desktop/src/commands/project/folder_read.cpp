/*
 * Decides what a path opens as. read_folder asks in a fixed order whether a local copy should be
 * offered, whether the path is a folder, whether it is initialized and whether its records can be
 * read. Each answer short of a full project returns at once, and a folder that passes them all
 * comes back as a ProjectRead. read_folder_extras is a separate step for what the open needs
 * later. Both work from their arguments and the disk alone.
 */
#include "commands/project/folder_read.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "commands/project/local_index.hpp"
#include "kestrova/platform/share_watch.hpp"
#include "kestrova/platform/utf8.hpp"
#include "kestrova/project_store/discovery.hpp"
#include "kestrova/project_store/events.hpp"
#include "netpath/network_path.hpp"

namespace kestrova::desktop::commands::project {
namespace fs = std::filesystem;
namespace mirror = project_store::mirror;
using domain::ErrorEnvelope;

namespace {

bool is_folder(const std::string& path) {
  const platform::share_watch::Call call;  // the folder may be on a share
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::unexpected<ErrorEnvelope> failure(std::string_view code, std::string message) {
  return std::unexpected(ErrorEnvelope::make(std::string(code), std::move(message)));
}

}  // namespace

std::expected<FolderRead, ErrorEnvelope> read_folder(const std::string& path, const fs::path& app_data_dir,
                                                    const share_wait::Stop& stop) {
  const fs::path root(path);
  // One reading of the copies' link records serves every question below.
  const std::vector<mirror::MirrorLink> copies = mirror::list_mirrors(app_data_dir);
  // Comes ahead of the folder test, so the offer does not depend on the path passing it. Just a
  // match on the remote side ends here; a path that is itself the local copy goes on.
  if (auto link = mirror::usable_mirror_in(copies, path);
      link && link->sync_mode != mirror::SyncMode::Direct && mirror::same_root_within(link->remote_root, path))
    return OpenProjectResult(outcome::MirrorAvailable{std::move(*link)});
  if (!is_folder(path)) return failure(kInvalidPath, fmt::format(fmt::runtime(kInvalidPathMessage), path));
  if (!project_store::project::is_initialized(root)) {
    // A folder, a pipe or a link out where the project file belongs is no dataset to set up:
    // the read says what stands there.
    if (auto file = project_store::project::open_project(root); !file)
      return failure(kOpenFailed, file.error().to_string());
    if (stop->load()) return std::unexpected(cancelled_error());
    auto detection = project_store::discovery::detect_layouts(root);
    return OpenProjectResult(outcome::NeedsSetup{std::move(detection.candidates), std::move(detection.refusals),
                                                 std::move(detection.found)});
  }
  auto file = project_store::project::open_project(root);
  if (!file) return failure(kOpenFailed, file.error().to_string());
  // is_initialized said yes a moment ago, so an empty result means the project file went away
  // between the two reads.
  if (!*file) return failure(kOpenFailed, fmt::format(fmt::runtime(kBecameUnreadableMessage), path));
  project_store::project::ProjectFile project = std::move(**file);
  if (stop->load()) return std::unexpected(cancelled_error());

  // A download that never finished leaves a folder that looks like a project but is not yet one:
  // the way on is to resume it, as a damaged copy is repaired.
  for (const mirror::MirrorLink& copy : copies)
    if (copy.pull_state == mirror::PullState::InProgress && mirror::same_root_within(copy.local_root, path))
      return failure(kLocalCopyDamagedCode, fmt::format(fmt::runtime(kLocalCopyUnfinishedMessage), copy.remote_root));
  std::optional<mirror::MirrorLink> link = mirror::usable_mirror_in(copies, path);
  // The link is kept for a path on the local side. A Direct link matched by its remote root got
  // past the first test and is dropped here, so the folder is read as an ordinary project.
  if (link && !mirror::same_root_within(link->local_root, path)) link.reset();
  // The image maps are made while the annotations are read.
  editing::ImageMapsBuild maps;
  // A local copy is read without the corpus cache, and maps.start is then not called.
  auto corpus = link ? project_store::workspace::read_materialized_grouped(root)
                     : project_store::workspace::read_materialized_cached_grouped(
                           root, corpus_cache_dir(app_data_dir, project.project_id),
                           [&](std::span<const domain::ImageRecord> images) { maps.start(images); });
  std::optional<editing::ImageMaps> made = maps.take();  // before the records can go
  if (!corpus) {
    if (link)
      return failure(kLocalCopyDamagedCode, fmt::format(fmt::runtime(kLocalCopyDamagedMessage),
                                                        corpus.error().to_string(), link->remote_root));
    return failure(kMaterializedReadFailed, corpus.error().to_string());
  }
  // Images without annotations are enough to open. Repair is offered when there is no corpus or
  // both counts are zero, a condition still_empty tests again before a repair writes.
  if (!*corpus || ((*corpus)->images.empty() && (*corpus)->annotation_count == 0)) {
    auto detection = project_store::discovery::detect_layouts(root);
    return OpenProjectResult(outcome::NeedsRepair{std::move(detection.candidates), std::string(kNeedsRepairExplanation),
                                                  std::move(detection.refusals), std::move(detection.found)});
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
  return ProjectRead{std::move(project), std::move(records), std::move(made), std::move(link), std::move(summary)};
}

// The two failures are treated differently: unreadable review sets become an empty set, while a
// failed generation is carried in the result for the caller to judge.
FolderExtras read_folder_extras(const fs::path& root) {
  return FolderExtras{
      project_store::review_sets::read_review_sets(root).value_or(project_store::review_sets::ReviewSets::empty()),
      index_generation(root)};
}

}  // namespace kestrova::desktop::commands::project
