#include "commands/workspace/commit.hpp"

#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "commands/images/refresh.hpp"
#include "commands/side_writes.hpp"
#include "kestrova/image_engine/mask.hpp"
#include "kestrova/platform/free_memory.hpp"
#include "kestrova/platform/log.hpp"
#include "kestrova/platform/parallel.hpp"
#include "kestrova/project_store/conflict_records.hpp"
#include "kestrova/project_store/index.hpp"
#include "kestrova/project_store/mirror.hpp"
#include "kestrova/project_store/mirror_baseline.hpp"
#include "kestrova/project_store/project.hpp"
#include "kestrova/project_store/workspace.hpp"
#include "kestrova/sync/corpus_merge.hpp"

namespace kestrova::desktop::commands::workspace {
namespace {

namespace ws = project_store::workspace;
namespace merge = kestrova::sync::merge;
using editing::OpenProject;

domain::ErrorEnvelope failure(std::string_view code, std::string message) {
  return domain::ErrorEnvelope::make(std::string(code), std::move(message));
}

domain::ErrorEnvelope commit_failed(const project_store::ProjectStoreError& e) {
  return failure(kCommitFailedCode, e.to_string());
}

// From this many images the read-only look-ups of a commit run on a few threads.
constexpr std::size_t kParallelLookupFrom = 16384;
constexpr std::size_t kLookupPartImages = 4096;
constexpr std::size_t kLookupThreads = 4;

std::size_t lookup_threads(std::size_t images) { return images >= kParallelLookupFrom ? kLookupThreads : 1; }

// Every image's annotations in corpus order, as runs of the open project's own lists (an image
// without any has an empty run); lists of images without a record are left out.
std::vector<std::span<const domain::Annotation>> annotation_runs(const OpenProject& project) {
  const std::size_t count = project.image_records.size();
  std::vector<std::span<const domain::Annotation>> out(count);
  platform::parallel::run_in_parts(count, kLookupPartImages, lookup_threads(count), [&](std::size_t begin, std::size_t end) {
    for (std::size_t at = begin; at < end; ++at) {
      if (const auto* list = project.annotations_by_image.find_at(at, project.image_records[at].id)) out[at] = *list;
    }
  });
  return out;
}

// Masks of images whose conflict this commit leaves unresolved: their pixels are the user's
// version, which the written generation does not hold.
std::unordered_set<std::string> protected_masks(const OpenProject& project,
                                                const std::vector<domain::ImageId>& commit_conflicts) {
  std::unordered_set<std::string> out;
  for (const domain::ImageId& id : commit_conflicts) {
    if (project.pending_conflicts.contains(id)) continue;
    for (const domain::Annotation& a : project.annotations_of(id)) {
      if (const auto* mask = a.geometry.get_if<domain::geometry::Mask>()) out.insert(mask->mask_ref.mask_id);
    }
  }
  return out;
}

// Written before the generation, so that a generation never names masks that did not reach the
// disk. Written ids stay marked: later commits write them again while they are cached.
std::expected<void, domain::ErrorEnvelope> write_edited_masks(OpenProject& project,
                                                            const std::vector<domain::ImageId>& commit_conflicts) {
  const auto kept_back = protected_masks(project, commit_conflicts);
  std::vector<std::string> gone;
  for (const std::string& mask_id : project.dirty_masks) {
    if (kept_back.contains(mask_id)) continue;
    const auto cached = project.mask_cache.find(mask_id);
    if (cached == project.mask_cache.end()) {
      gone.push_back(mask_id);
      continue;
    }
    auto written = image_engine::mask::write_tiles(cached->second, OpenProject::mask_dir(project.root, mask_id));
    if (!written) return std::unexpected(failure(kCommitFailedCode, written.error().message()));
  }
  for (const std::string& mask_id : gone) project.dirty_masks.erase(mask_id);
  return {};
}

struct DiskCorpus {
  ws::GroupedCorpus corpus;
  std::optional<std::string> generation;  // what the manifest named when it was read
};

std::expected<DiskCorpus, domain::ErrorEnvelope> read_disk_corpus(const std::filesystem::path& root) {
  auto manifest = ws::read_generation_manifest(root);
  if (!manifest) return std::unexpected(commit_failed(manifest.error()));
  DiskCorpus out;
  if (*manifest) {
    auto corpus = ws::read_generation_grouped(root, **manifest);
    if (!corpus) return std::unexpected(commit_failed(corpus.error()));
    out.corpus = std::move(*corpus);
    out.generation = (*manifest)->generation_id;
    return out;
  }
  // No manifest: the older layout, or no corpus at all.
  auto corpus = ws::read_materialized_grouped(root);
  if (!corpus) return std::unexpected(commit_failed(corpus.error()));
  if (*corpus) out.corpus = std::move(**corpus);
  return out;
}

// Theirs as the disk holds it: the merge's side over its records, and each record's annotations
// as the run the read gathered, found by the record's position. Only an image whose
// annotations the file lists in several runs gets a list joined of them.
struct Theirs {
  DiskCorpus disk;
  merge::MergeSide side;                                  // records only
  std::vector<std::span<const domain::Annotation>> runs;  // by position in disk.corpus.images
  std::unordered_map<std::size_t, std::vector<domain::Annotation>> joined;  // by position

  const std::vector<domain::ImageRecord>& images() const { return disk.corpus.images; }

  // The position of the record the side names for `id`, tried first at `hint`: two versions of
  // a corpus mostly list their images in the same order.
  std::optional<std::size_t> position(const domain::ImageId& id, std::size_t hint) const {
    if (hint < images().size() && images()[hint].id == id && side.ids_unique()) return hint;
    return side.positions.find(id);
  }
};

// Annotations of an id without a record belong to no run, as they reach no merge result.
void find_runs(Theirs& theirs) {
  theirs.runs.assign(theirs.images().size(), {});
  std::size_t next = 0;
  for (const std::vector<ws::AnnotationRun>& part : theirs.disk.corpus.runs) {
    for (const ws::AnnotationRun& run : part) {
      const auto at = theirs.position(run.image_id, next);
      if (!at) continue;
      next = *at + 1;
      std::span<const domain::Annotation>& found = theirs.runs[*at];
      if (found.empty()) {
        found = run.annotations;
        continue;
      }
      // Another writer scattered the image's annotations: they are joined in file order.
      auto [list, first] = theirs.joined.try_emplace(*at);
      if (first) list->second.assign(found.begin(), found.end());
      list->second.insert(list->second.end(), run.annotations.begin(), run.annotations.end());
    }
  }
  for (const auto& [at, list] : theirs.joined) theirs.runs[at] = list;
}

std::expected<std::unique_ptr<Theirs>, domain::ErrorEnvelope> read_theirs(const std::filesystem::path& root) {
  auto disk = read_disk_corpus(root);
  if (!disk) return std::unexpected(std::move(disk.error()));
  auto theirs = std::make_unique<Theirs>();
  theirs->disk = std::move(*disk);
  theirs->side = merge::MergeSide::make(theirs->disk.corpus.images, {});
  find_runs(*theirs);
  return theirs;
}

// The other version of the images this merge leaves in conflict: the generation holds it, and
// it is all of theirs the write still needs. Reserved up front, so the lists stay in place.
struct ConflictCopies {
  std::vector<domain::ImageRecord> records;
  std::vector<std::vector<domain::Annotation>> lists;
};

// What the merge path writes, once the decisions are applied: the open project's records, except
// that a conflicted image is written as the disk holds it, and each decision's annotation list.
ws::CorpusRuns merged_runs(const OpenProject& project, const merge::MergeDecisions& decided,
                           const ConflictCopies& conflicts,
                           const std::vector<const std::vector<domain::Annotation>*>& lists) {
  ws::CorpusRuns runs;
  runs.annotations.reserve(lists.size());
  for (const auto* list : lists) {
    if (list != nullptr && !list->empty()) runs.annotations.emplace_back(*list);
  }
  const std::span<const domain::ImageRecord> records(project.image_records);
  std::size_t from = 0;  // start of the run of the open project's records not yet added
  std::size_t conflict = 0;
  for (std::size_t at = 0; at < decided.decisions.size(); ++at) {
    if (decided.decisions[at].second != merge::MergeDecision::Conflict) continue;
    if (at > from) runs.images.push_back(records.subspan(from, at - from));
    runs.images.push_back(std::span<const domain::ImageRecord>(&conflicts.records[conflict++], 1));
    from = at + 1;
  }
  if (records.size() > from) runs.images.push_back(records.subspan(from));
  return runs;
}

// One merge and write. None when another commit made a newer generation current meanwhile.
std::expected<std::optional<std::vector<domain::ImageId>>, domain::ErrorEnvelope> commit_merged(
    OpenProject& project) {
  auto read = read_theirs(project.root);
  if (!read) return std::unexpected(std::move(read.error()));
  std::unique_ptr<Theirs> theirs = std::move(*read);
  const std::optional<std::string> based_on = theirs->disk.generation;

  // Mine is the open project itself: the merge only reads it, and every decision is made before
  // the first one is applied.
  const merge::MergeDecisions decided = merge::decide_corpus(
      project.image_records, [&](const domain::ImageId& id) { return project.image_positions.contains(id); },
      theirs->side, [&](const domain::ImageId& id) { return project.dirty_images.contains(id); },
      [&](const domain::ImageId& id) { return project.base_revision(id); });

  // The first decisions follow the open project's records one for one. What only reads (where
  // theirs holds each image, whether a version taken from theirs differs from mine, the list each
  // decision writes) is found first, on a few threads; the open project changes only after.
  const std::size_t mine_count = project.image_records.size();
  constexpr std::size_t kAbsent = static_cast<std::size_t>(-1);
  std::vector<std::size_t> theirs_at(mine_count, kAbsent);
  std::vector<std::uint8_t> unchanged(mine_count, 0);
  // The list each decision writes. The open project's lists stay where they are while others are
  // added, so these stay valid up to the write.
  std::vector<const std::vector<domain::Annotation>*> lists(decided.decisions.size(), nullptr);
  const auto own_list = [&](const domain::ImageId& id, std::size_t at) -> const std::vector<domain::Annotation>* {
    return project.annotations_by_image.find_at(at, id);
  };
  const Theirs& disk_side = *theirs;
  platform::parallel::run_in_parts(
      mine_count, kLookupPartImages, lookup_threads(mine_count),
      [&](std::size_t begin, std::size_t end) {
        for (std::size_t at = begin; at < end; ++at) {
          const auto& [id, decision] = decided.decisions[at];
          if (decision == merge::MergeDecision::KeepMine || decision == merge::MergeDecision::MineOnly) {
            lists[at] = own_list(id, at);
            continue;
          }
          const std::size_t there = *disk_side.position(id, at);
          theirs_at[at] = there;
          if (decision != merge::MergeDecision::TakeTheirs) continue;
          const std::vector<domain::Annotation>* own = own_list(id, at);
          const std::span<const domain::Annotation> mine = own ? std::span<const domain::Annotation>(*own)
                                                               : std::span<const domain::Annotation>();
          const std::span<const domain::Annotation> other = disk_side.runs[there];
          unchanged[at] = project.image_records[at] == disk_side.images()[there] &&
                          std::equal(mine.begin(), mine.end(), other.begin(), other.end());
          lists[at] = own;
        }
      });

  ConflictCopies conflicts;
  conflicts.records.reserve(decided.conflicted_ids.size());
  conflicts.lists.reserve(decided.conflicted_ids.size());
  // Kept images take their new base revision only once the generation is written: a failed or
  // superseded write must leave them comparing against the version they descend from.
  std::vector<domain::ImageId> kept;
  bool images_arrived = false;
  std::size_t next_new = 0;  // where theirs' next new image is looked for first
  const auto adopt = [&](const domain::ImageId& id, std::size_t there) {
    const std::span<const domain::Annotation> run = disk_side.runs[there];
    project.adopt_annotations(id, std::vector<domain::Annotation>(run.begin(), run.end()));
  };
  for (std::size_t at = 0; at < decided.decisions.size(); ++at) {
    const auto& [id, decision] = decided.decisions[at];
    switch (decision) {
      case merge::MergeDecision::Conflict: {
        project.mark_conflicted(id);
        const std::span<const domain::Annotation> run = disk_side.runs[theirs_at[at]];
        conflicts.records.push_back(disk_side.images()[theirs_at[at]]);
        lists[at] = &conflicts.lists.emplace_back(run.begin(), run.end());
        break;
      }
      case merge::MergeDecision::KeepMine:
      case merge::MergeDecision::MineOnly:
        kept.push_back(id);
        break;
      case merge::MergeDecision::TakeTheirs: {
        const domain::ImageRecord& theirs_record = disk_side.images()[theirs_at[at]];
        if (!unchanged[at]) {
          project.image_records[at] = theirs_record;
          adopt(id, theirs_at[at]);
          project.projection_dirty.insert(id);
          lists[at] = own_list(id, at);
        }
        project.set_base_revision(id, theirs_record.revision);
        break;
      }
      case merge::MergeDecision::TheirsIsNew: {
        const std::size_t there = *disk_side.position(id, next_new);
        next_new = there + 1;
        const domain::ImageRecord& theirs_record = disk_side.images()[there];
        project.image_positions.insert(id, project.image_records.size());
        project.image_records.push_back(theirs_record);
        adopt(id, there);
        lists[at] = own_list(id, project.image_records.size() - 1);
        project.set_base_revision(id, theirs_record.revision);
        project.projection_dirty.insert(id);
        images_arrived = true;
        break;
      }
    }
  }
  // Nothing further is read from theirs: let it go before the write makes the generation's text,
  // and give back what its parse threads held, which the write on this thread would not reuse.
  theirs.reset();
  platform::memory::release_free_heap();

  if (auto masks = write_edited_masks(project, decided.conflicted_ids); !masks) return std::unexpected(masks.error());
  auto generation = ws::write_materialized_over(project.root, merged_runs(project, decided, conflicts, lists), based_on);
  if (!generation) return std::unexpected(commit_failed(generation.error()));
  if (!*generation) return std::optional<std::vector<domain::ImageId>>{};

  for (const domain::ImageId& id : kept) {
    if (const domain::ImageRecord* record = project.record(id)) project.set_base_revision(id, record->revision);
  }
  project.dirty_images = editing::ImageSet(decided.conflicted_ids.begin(), decided.conflicted_ids.end());
  project.conflicted_images = project.dirty_images;
  for (const auto& [id, pending] : project.pending_conflicts) project.mark_conflicted(id);

  if (images_arrived) {
    // Another device's new images may come with classes of its own.
    if (auto file = project_store::project::open_project(project.root); file && *file) project.project = std::move(**file);
  }
  if (project.conflicted_images.empty()) {
    project.last_commit_generation = std::move(**generation);
  } else {
    project.last_commit_generation.reset();
  }
  return std::optional<std::vector<domain::ImageId>>(decided.conflicted_ids);
}

// The fast path: the disk still holds the generation the project holds, and nothing is in
// conflict. None when another commit landed meanwhile.
std::expected<bool, domain::ErrorEnvelope> commit_unchanged_base(OpenProject& project) {
  if (auto masks = write_edited_masks(project, {}); !masks) return std::unexpected(masks.error());
  const ws::CorpusRuns runs{{std::span<const domain::ImageRecord>(project.image_records)}, annotation_runs(project)};
  auto generation = ws::write_materialized_over(project.root, runs, project.last_commit_generation);
  if (!generation) return std::unexpected(commit_failed(generation.error()));
  if (!*generation) return false;
  const editing::ImageSet was_dirty = std::exchange(project.dirty_images, editing::ImageSet{});
  for (const domain::ImageId& id : was_dirty) {
    if (const domain::ImageRecord* record = project.record(id)) project.set_base_revision(id, record->revision);
  }
  project.last_commit_generation = std::move(**generation);
  return true;
}

std::expected<bool, domain::ErrorEnvelope> fast_path_applies(const OpenProject& project) {
  if (!project.last_commit_generation || !project.conflicted_images.empty()) return false;
  auto manifest = ws::read_generation_manifest(project.root);
  if (!manifest) return std::unexpected(commit_failed(manifest.error()));
  return *manifest && (*manifest)->generation_id == *project.last_commit_generation;
}

std::expected<void, domain::ErrorEnvelope> write_resolved_baseline(OpenProject& project,
                                                                 const std::filesystem::path& app_data_dir) {
  if (project.resolved_revisions.empty()) return {};
  const domain::ProjectId& project_id = project.project.project_id;
  project_store::mirror::Baseline baseline = project_store::mirror::read_baseline(app_data_dir, project_id);
  for (const auto& [id, revision] : project.resolved_revisions) baseline.insert_or_assign(id, revision);
  if (auto written = project_store::mirror::write_baseline_revisions(app_data_dir, project_id, baseline); !written)
    return std::unexpected(commit_failed(written.error()));
  const auto resolved = std::exchange(project.resolved_revisions, {});
  for (const auto& [id, revision] : resolved) project_store::conflicts::remove_conflict(app_data_dir, project_id, id);
  return {};
}

}  // namespace

bool has_commit_conflicts(const OpenProject& project) {
  for (const domain::ImageId& id : project.conflicted_images) {
    if (!project.pending_conflicts.contains(id)) return true;
  }
  return false;
}

std::expected<CommitOutcome, domain::ErrorEnvelope> commit(state::AppState& state) {
  CommitOutcome result;
  std::optional<project_store::index::ProjectIndex> index;
  project_store::review_sets::MembershipMap membership;
  bool images_arrived = false;
  {
    // The whole commit holds the lock: calls from the window wait for it off the UI thread.
    const state::LongHold::Scope long_hold(state.open_project_long_hold);
    auto open = state.open_project.lock_recover();
    if (!*open) return std::unexpected(failure(kNoProjectOpenCode, std::string(kNoProjectOpenMessage)));
    OpenProject& project = **open;
    if (state.sync_slots.held(project.project.project_id.to_string()))
      return std::unexpected(failure(kSyncInProgressCode, std::string(kSyncInProgressMessage)));
    const std::size_t images_before = project.image_records.size();

    auto fast = fast_path_applies(project);
    if (!fast) return std::unexpected(std::move(fast.error()));
    bool done = false;
    int writes = 0;
    if (*fast) {
      auto written = commit_unchanged_base(project);
      if (!written) return std::unexpected(std::move(written.error()));
      done = *written;
      ++writes;
    }
    // Each pass reads the newest generation; a commit that lands during the write sends it round
    // again, a bounded number of times.
    while (!done) {
      if (writes > kCommitAttempts)
        return std::unexpected(failure(kCommitFailedCode, std::string(kConcurrentCommitMessage)));
      auto merged = commit_merged(project);
      if (!merged) return std::unexpected(std::move(merged.error()));
      ++writes;
      if (*merged) {
        result.conflicted_image_ids = std::move(**merged);
        done = true;
      }
    }
    // A local copy keeps the generation an unfinished send was merged from: the next exchange
    // reads it to tell that send's work from later edits.
    ws::prune_generations(project.root, project.remote_root ? project_store::mirror::pending_local_generation(
                                                                  state.app_data_dir, project.project.project_id)
                                                            : std::nullopt);

    if (auto baseline = write_resolved_baseline(project, state.app_data_dir); !baseline)
      return std::unexpected(std::move(baseline.error()));
    project.has_uncommitted_changes = has_commit_conflicts(project);
    project.commit_count += 1;
    images::post_refresh_many(project.take_dirty_projection_snapshot());
    images_arrived = project.image_records.size() != images_before;
    if (project.index) {
      index = *project.index;
      membership.insert(project.review_set_membership.begin(), project.review_set_membership.end());
    }
  }

  if (index && images_arrived) {
    side_writes::drain();  // the rows of the images that arrived, before their membership
    if (auto pushed = project_store::index::ProjectIndex::set_review_set_membership(index->db_path, membership); !pushed)
      platform::log::warn(kLogTarget, kMembershipRestoreWarning,
                          {{"message", std::string(kMembershipRestoreWarning)}, {"error", pushed.error().to_string()}});
  }
  return result;
}

}  // namespace kestrova::desktop::commands::workspace
