/*
 * Merges a local corpus with the share's, using the baseline's revisions to tell which images
 * changed locally, and works out what both sides agree on afterwards. merge_for_sync supplies the
 * tests for merge::merge_corpus, then sorts its decisions into conflicts, annotations kept and
 * annotations taken. SyncMerge::agreed builds a baseline from the remote records and the
 * conflicts, while agreed_since raises an existing baseline for images found identical on both
 * sides.
 */
#include "kestrova/sync/merge.hpp"

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "kestrova/sync/corpus_merge.hpp"

namespace kestrova::sync {

namespace {

using Annotations = std::vector<domain::Annotation>;

// Hands out one shared empty list for an image without annotations, so the reference stays valid
// and a missing entry equals an empty one in comparisons.
const Annotations& annotations_of(const merge::MergeSide& side, const domain::ImageId& id) {
  static const Annotations none;
  const auto found = side.annotations_by_image.find(id);
  return found == side.annotations_by_image.end() ? none : found->second;
}

const std::string* mask_id_of(const domain::Annotation& annotation) {
  const auto* mask = std::get_if<domain::geometry::Mask>(&annotation.geometry);
  return mask == nullptr ? nullptr : &mask->mask_ref.mask_id;
}

// ASCII letters only are folded; every other byte stays as it is.
std::string mask_key(std::string_view id) {
  // Gives "AB12" and "ab12" the same key, so ids differing just in letter case count as one mask.
  std::string key(id);
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return key;
}

void add_mask_keys(const Annotations& annotations, std::unordered_set<std::string>& keys) {
  for (const auto& a : annotations)
    if (const std::string* id = mask_id_of(a)) keys.insert(mask_key(*id));
}

void drop_masks_in(Annotations& annotations, const std::unordered_set<std::string>& keys) {
  std::erase_if(annotations, [&](const domain::Annotation& a) {
    const std::string* id = mask_id_of(a);
    return id != nullptr && keys.contains(mask_key(*id));
  });
}

}  // namespace

SyncMerge merge_for_sync(const std::vector<domain::ImageRecord>& local_images,
                         const std::vector<domain::Annotation>& local_annotations,
                         const std::vector<domain::ImageRecord>& remote_images,
                         const std::vector<domain::Annotation>& remote_annotations,
                         const project_store::mirror::Baseline& baseline) {
  const merge::MergeSide mine = merge::MergeSide::make(local_images, local_annotations);
  const merge::MergeSide theirs = merge::MergeSide::make(remote_images, remote_annotations);
  std::unordered_map<domain::ImageId, std::uint64_t, editing::KeyedHash> local_revisions;
  local_revisions.reserve(local_images.size());
  // The last record wins when an id is listed twice.
  for (const auto& r : local_images) local_revisions.insert_or_assign(r.id, r.revision);

  const auto identical = [&](const domain::ImageId& id) {
    const domain::ImageRecord* m = mine.record(id);
    const domain::ImageRecord* t = theirs.record(id);
    if (m == nullptr || t == nullptr) return false;
    return *m == *t && annotations_of(mine, id) == annotations_of(theirs, id);
  };
  // An image is dirty when its local revision differs from the baseline's, or the baseline lacks
  // it, unless both sides hold the same content. With baseline 4 and local 6 it is dirty, but not
  // if the share has an equal record and equal annotations.
  const auto is_dirty = [&](const domain::ImageId& id) {
    const auto local = local_revisions.find(id);
    if (local == local_revisions.end()) return false;
    const auto base = baseline.find(id);
    const bool changed = base == baseline.end() || base->second != local->second;
    return changed && !identical(id);
  };
  const auto base_revision = [&](const domain::ImageId& id) -> std::uint64_t {
    const auto base = baseline.find(id);
    return base == baseline.end() ? 0 : base->second;
  };
  merge::MergeOutcome outcome = merge::merge_corpus(local_images, mine, theirs, is_dirty, base_revision);

  SyncMerge out;
  for (const auto& [id, decision] : outcome.decisions) {
    switch (decision) {
      case merge::MergeDecision::Conflict:
        // Both records are dereferenced, so this relies on merge_corpus deciding Conflict just for
        // images that both sides hold.
        out.conflicts.push_back(
            SyncConflict{*mine.record(id), annotations_of(mine, id), *theirs.record(id), annotations_of(theirs, id)});
        break;
      case merge::MergeDecision::TakeTheirs:
      case merge::MergeDecision::TheirsIsNew: {
        const Annotations& taken = annotations_of(theirs, id);
        out.taken_remote.insert(out.taken_remote.end(), taken.begin(), taken.end());
        break;
      }
      case merge::MergeDecision::KeepMine:
      case merge::MergeDecision::MineOnly: {
        const Annotations& kept = annotations_of(mine, id);
        out.kept_local.insert(out.kept_local.end(), kept.begin(), kept.end());
        break;
      }
    }
  }

  // Both key sets are built before either list loses anything.
  std::unordered_set<std::string> in_conflicts;
  for (const SyncConflict& c : out.conflicts) {
    add_mask_keys(c.local_annotations, in_conflicts);
    add_mask_keys(c.remote_annotations, in_conflicts);
  }
  // A copy, since local_keys takes over the original set below. A mask id found in both lists is
  // dropped from both, as is one found in a conflict, so a mask left in one list has no
  // counterpart in the other.
  std::unordered_set<std::string> remote_keys = in_conflicts;
  add_mask_keys(out.taken_remote, remote_keys);
  std::unordered_set<std::string> local_keys = std::move(in_conflicts);
  add_mask_keys(out.kept_local, local_keys);
  drop_masks_in(out.kept_local, remote_keys);
  drop_masks_in(out.taken_remote, local_keys);

  out.images = std::move(outcome.images);
  out.annotations = std::move(outcome.annotations);
  return out;
}

// Starts from the share's revisions, then puts conflicted images back to what the baseline said.
// With baseline 4 and share 7, a conflicted image stays at 4, so the share's change isn't recorded
// as agreed; one unknown to the baseline is erased and stays unknown.
project_store::mirror::Baseline SyncMerge::agreed(const std::vector<SyncConflict>& conflicts,
                                                  const std::vector<domain::ImageRecord>& remote_images,
                                                  const project_store::mirror::Baseline& baseline) {
  project_store::mirror::Baseline out;
  out.reserve(remote_images.size());
  for (const auto& r : remote_images) out.insert_or_assign(r.id, r.revision);
  for (const SyncConflict& c : conflicts) {
    const auto base = baseline.find(c.local_image.id);
    if (base != baseline.end())
      out.insert_or_assign(c.local_image.id, base->second);
    else
      out.erase(c.local_image.id);
  }
  return out;
}

// Works on its own copy of the baseline. An image moves to the share's revision when its record
// and its annotations both equal the earlier ones; the others keep their old entry or stay absent.
project_store::mirror::Baseline agreed_since(project_store::mirror::Baseline baseline,
                                             const std::vector<domain::ImageRecord>& earlier_images,
                                             const std::vector<domain::Annotation>& earlier_annotations,
                                             const std::vector<domain::ImageRecord>& remote_images,
                                             const std::vector<domain::Annotation>& remote_annotations) {
  const merge::MergeSide earlier = merge::MergeSide::make(earlier_images, earlier_annotations);
  const merge::MergeSide theirs = merge::MergeSide::make(remote_images, remote_annotations);
  for (const domain::ImageRecord& record : theirs.images) {
    const domain::ImageId& id = record.id;
    // Compares addresses, so it relies on record() pointing into theirs.images; a pointer to a
    // copy would make the loop skip the image.
    if (theirs.record(id) != &record) continue;  // an earlier record of an id listed twice
    const domain::ImageRecord* then = earlier.record(id);
    if (then == nullptr || !(*then == record)) continue;
    if (annotations_of(earlier, id) == annotations_of(theirs, id)) baseline.insert_or_assign(id, record.revision);
  }
  return baseline;
}

std::vector<domain::ImageId> SyncMerge::conflicted_ids() const {
  std::vector<domain::ImageId> ids;
  ids.reserve(conflicts.size());
  for (const SyncConflict& c : conflicts) ids.push_back(c.local_image.id);
  return ids;
}

}  // namespace kestrova::sync
