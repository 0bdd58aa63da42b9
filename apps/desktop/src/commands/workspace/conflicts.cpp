/*
 * Lists the open project's conflicted images, shows both versions of one, and settles conflicts by
 * keeping the local version or the other one. The other version comes from the project's pending
 * conflict record if there is one, otherwise from the corpus on disk, which a DiskCorpusCache
 * holds for the length of a command. The commands take the open-project lock and keep it while
 * they work. Resolving changes the project in memory, marks what has changed, and posts a
 * projection refresh before the lock is let go.
 */
#include <algorithm>
#include <unordered_set>

#include "commands/images/refresh.hpp"
#include "commands/workspace/commit.hpp"
#include "kestrova/image_engine/mask.hpp"
#include "kestrova/platform/log.hpp"
#include "kestrova/project_store/events.hpp"
#include "kestrova/project_store/workspace.hpp"

namespace kestrova::desktop::commands::workspace {
namespace {

using editing::OpenProject;

domain::ErrorEnvelope conflict_failure(std::string_view code, std::string message) {
  return domain::ErrorEnvelope::make(std::string(code), std::move(message));
}

domain::ErrorEnvelope no_project() { return conflict_failure(kNoProjectOpenCode, std::string(kNoProjectOpenMessage)); }

// Sorts the corpus into the cache by image id, moving the data out instead of copying it. A failed
// read leaves the cache unfilled, so the next lookup tries the disk again.
std::expected<void, domain::ErrorEnvelope> fill_from_disk(const std::filesystem::path& root, DiskCorpusCache& cache) {
  auto corpus = project_store::workspace::read_materialized(root);
  if (!corpus) return std::unexpected(conflict_failure(kReadFailedCode, corpus.error().to_string()));
  // Set before the empty check: a project with no corpus on disk counts as read, and later lookups
  // report the image as not found without another read.
  cache.filled = true;
  if (!*corpus) return {};
  // Annotations with the same image id gather in one list in corpus order, while a repeated image
  // record replaces the one before it.
  for (domain::Annotation& a : (*corpus)->annotations) cache.annotations[a.image_id].push_back(std::move(a));
  for (domain::ImageRecord& r : (*corpus)->images) cache.records.insert_or_assign(r.id, std::move(r));
  return {};
}

// Allows only ASCII letters, digits, '-' and '_', because the id is joined to a folder path as a
// file name. "mask-01" passes; "a/b", ".." and an empty id do not.
bool is_plain_mask_id(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Folds A to Z only and leaves other bytes alone, UTF-8 sequences included, so the result does not
// depend on the locale.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The other version's masks, read from the local copy's conflict folder before anything changes.
std::expected<std::vector<std::pair<std::string, image_engine::mask::MaskTiles>>, domain::ErrorEnvelope> gather_their_masks(
    const OpenProject& project, const domain::ImageId& id, const editing::PendingConflict& pending,
    const std::vector<domain::Annotation>& theirs) {
  // Refused even when their annotations hold no mask, since the record itself says whether its
  // masks are complete.
  if (!pending.masks_complete || !project.conflict_masks_dir)
    return std::unexpected(conflict_failure(kMasksMissingCode, std::string(kMasksMissingMessage)));
  // Mask ids used by the other images. This image's own ids are left out because adopting their
  // version replaces its annotations, so reusing one of those ids is no clash.
  std::unordered_set<std::string> others;
  for (const auto& [image_id, list] : project.annotations_by_image) {
    if (image_id == id) continue;
    for (const domain::Annotation& a : list)
      if (const auto* mask = a.geometry.get_if<domain::geometry::Mask>()) others.insert(ascii_lower(mask->mask_ref.mask_id));
  }
  std::vector<std::pair<std::string, image_engine::mask::MaskTiles>> out;
  for (const domain::Annotation& a : theirs) {
    const auto* mask = a.geometry.get_if<domain::geometry::Mask>();
    if (mask == nullptr) continue;
    const std::string& mask_id = mask->mask_ref.mask_id;
    // insert_mask gets an id but no image, so one id must not serve two images. The check ignores
    // case: if another image uses "Cell_1", their "cell_1" is refused.
    if (!is_plain_mask_id(mask_id) || others.contains(ascii_lower(mask_id)))
      return std::unexpected(conflict_failure(kInvalidMaskCode, std::string(kInvalidMaskMessage)));
    // Loaded with the size the annotation gives. One mask that fails to load fails the whole
    // gathering, and nothing has been changed by then.
    auto tiles = image_engine::mask::MaskTiles::load(*project.conflict_masks_dir / mask_id, mask->width, mask->height);
    if (!tiles) return std::unexpected(conflict_failure(kReadFailedCode, tiles.error().message()));
    out.emplace_back(mask_id, std::move(*tiles));
  }
  return out;
}

}  // namespace

// Looks in the pending record first and touches the disk only without one. The pair is a copy, so
// a caller can erase the record or overwrite the project's data and still use it. An image missing
// on disk is an error, but one without annotations gives an empty list.
std::expected<std::pair<domain::ImageRecord, std::vector<domain::Annotation>>, domain::ErrorEnvelope> their_version(
    const OpenProject& project, const domain::ImageId& id, DiskCorpusCache& cache) {
  if (const auto pending = project.pending_conflicts.find(id); pending != project.pending_conflicts.end())
    return std::pair{pending->second.image, pending->second.annotations};
  // The cache does not remember which root it was filled from, so it must not be reused for
  // another project.
  if (!cache.filled) {
    if (auto filled = fill_from_disk(project.root, cache); !filled) return std::unexpected(std::move(filled.error()));
  }
  const auto record = cache.records.find(id);
  if (record == cache.records.end()) return std::unexpected(conflict_failure(kNotFoundOnDiskCode, std::string(kNotFoundOnDiskMessage)));
  const auto annotations = cache.annotations.find(id);
  return std::pair{record->second,
                   annotations == cache.annotations.end() ? std::vector<domain::Annotation>{} : annotations->second};
}

std::expected<std::vector<domain::ImageId>, domain::ErrorEnvelope> list_conflicts(state::AppState& state) {
  auto open = state.open_project.lock_recover();
  if (!*open) return std::unexpected(no_project());
  const OpenProject& project = **open;
  std::vector<domain::ImageId> out;
  if (project.conflicted_images.empty()) return out;
  // Walks the records instead of the conflict set, so the ids come out in the project's image
  // order; a conflicted id with no record is left out.
  for (const domain::ImageRecord& record : project.image_records)
    if (project.conflicted_images.contains(record.id)) out.push_back(record.id);
  return out;
}

std::expected<ConflictDetails, domain::ErrorEnvelope> get_conflict(state::AppState& state, const domain::ImageId& id) {
  auto open = state.open_project.lock_recover();
  if (!*open) return std::unexpected(no_project());
  const OpenProject& project = **open;
  if (!project.conflicted_images.contains(id))
    return std::unexpected(conflict_failure(kNotConflictedCode, std::string(kNotConflictedMessage)));
  DiskCorpusCache cache;
  auto theirs = their_version(project, id, cache);
  if (!theirs) return std::unexpected(std::move(theirs.error()));
  const domain::ImageRecord* mine = project.record(id);
  if (mine == nullptr) return std::unexpected(conflict_failure(kImageNotFoundCode, std::string(kImageNotFoundMessage)));

  ConflictDetails details;
  const auto mine_annotations = project.annotations_of(id);
  details.mine.assign(mine_annotations.begin(), mine_annotations.end());
  details.theirs = std::move(theirs->second);
  details.mine_workflow_status = mine->workflow_status;
  details.theirs_workflow_status = theirs->first.workflow_status;
  // The size is taken from their record, not from ours.
  details.width = theirs->first.width;
  details.height = theirs->first.height;
  // Asks for one matching event. A failed read of the events is not an error here: last_touched_by
  // just keeps its initial value.
  auto events = project_store::events::read_recent_matching(
      project.root, 1, [&](const project_store::events::ChangeEvent& e) { return e.image_id == id; });
  if (events && !events->empty()) details.last_touched_by = events->front().actor_display_name;
  return details;
}

// Settles one image in memory; the caller must hold the open-project lock. Each step that can
// return an error runs before the first change to the project, so a failed call leaves the image
// conflicted and as it was.
std::expected<void, domain::ErrorEnvelope> resolve_conflict_with(OpenProject& project, const domain::ImageId& id,
                                                               bool keep_mine, DiskCorpusCache& cache) {
  if (!project.conflicted_images.contains(id))
    return std::unexpected(conflict_failure(kNotConflictedCode, std::string(kNotConflictedMessage)));
  domain::ImageRecord* record = project.record(id);
  if (record == nullptr) return std::unexpected(conflict_failure(kImageNotFoundCode, std::string(kImageNotFoundMessage)));
  auto theirs = their_version(project, id, cache);
  if (!theirs) return std::unexpected(std::move(theirs.error()));
  const std::uint64_t their_revision = theirs->first.revision;
  const auto pending = project.pending_conflicts.find(id);
  const bool from_record = pending != project.pending_conflicts.end();

  if (keep_mine) {
    // Keeping ours still needs a new review, so the approval is cleared. The revision must pass
    // both sides: ours 4 and theirs 7 give 8, ours 9 and theirs 7 give 10.
    record->workflow_status = domain::WorkflowStatus::Unreviewed;
    record->approved_at.reset();
    record->revision = std::max(record->revision, their_revision) + 1;
    project.dirty_images.insert(id);
    // A conflict from a pending record drops that record and notes their revision as resolved. A
    // conflict with the disk moves the image's base to their revision instead.
    if (from_record) {
      project.pending_conflicts.erase(pending);
      project.resolved_revisions[id] = their_revision;
    } else {
      project.set_base_revision(id, their_revision);
    }
  } else if (!from_record) {
    *record = theirs->first;
    // The image now equals the copy on disk, so its base becomes that revision and it leaves the
    // dirty set.
    project.adopt_annotations(id, theirs->second);
    project.set_base_revision(id, their_revision);
    project.dirty_images.erase(id);
  } else {
    // Read before the record is overwritten, so a missing or refused mask ends the call with the
    // project unchanged.
    auto masks = gather_their_masks(project, id, pending->second, theirs->second);
    if (!masks) return std::unexpected(std::move(masks.error()));
    *record = theirs->first;
    project.adopt_annotations(id, theirs->second);
    // Unlike the disk case, this version came from the pending record, so the image is marked
    // dirty.
    project.dirty_images.insert(id);
    for (auto& [mask_id, tiles] : *masks) project.insert_mask(mask_id, std::move(tiles));
    project.pending_conflicts.erase(pending);
    project.resolved_revisions[id] = their_revision;
  }
  // Shared by the three outcomes. The projection mark is what the callers'
  // take_dirty_projection_snapshot picks up afterwards.
  project.conflicted_images.erase(id);
  project.projection_dirty.insert(id);
  project.has_uncommitted_changes = true;
  return {};
}

std::expected<void, domain::ErrorEnvelope> resolve_conflict(state::AppState& state, const domain::ImageId& id,
                                                          bool keep_mine) {
  {
    auto open = state.open_project.lock_recover();
    if (!*open) return std::unexpected(no_project());
    DiskCorpusCache cache;
    // An error returns before the refresh is posted, as nothing has changed.
    if (auto resolved = resolve_conflict_with(**open, id, keep_mine, cache); !resolved) return resolved;
    images::post_refresh_many((*open)->take_dirty_projection_snapshot());
  }
  return {};
}

// Resolves what it can and returns how many succeeded; one failing image does not stop the rest. A
// repeated id counts once, because it is no longer conflicted the second time: A, A, B gives 2 if
// both can be resolved.
std::expected<std::uint64_t, domain::ErrorEnvelope> resolve_conflicts(state::AppState& state,
                                                                    const std::vector<domain::ImageId>& ids,
                                                                    bool keep_mine) {
  std::uint64_t count = 0;
  {
    auto open = state.open_project.lock_recover();
    if (!*open) return std::unexpected(no_project());
    // One cache for the batch, so once the corpus has been read, later images use the same copy.
    DiskCorpusCache cache;
    for (const domain::ImageId& id : ids) {
      if (auto resolved = resolve_conflict_with(**open, id, keep_mine, cache); resolved) {
        ++count;
      } else {
        // The caller learns of a skipped image only through the lower count; the reason goes to
        // the debug log.
        platform::log::debug(kLogTarget, kBulkSkipMessage, {{"image_id", id.to_string()}, {"code", resolved.error().code}});
      }
    }
    // Posted once after the loop, so the batch shares a single refresh.
    images::post_refresh_many((*open)->take_dirty_projection_snapshot());
  }
  return count;
}

}  // namespace kestrova::desktop::commands::workspace
