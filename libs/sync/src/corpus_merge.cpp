/*
 * Merges two versions of a corpus, image by image. Each side is indexed once, its annotations
 * grouped by image id, and the decisions are then made from ids, revisions and the dirty test
 * alone, without touching annotations. The merge replays those decisions to build the image list,
 * and an image's annotations come from the same side as its record, so the two are not mixed
 * within one image.
 */
#include "kestrova/sync/corpus_merge.hpp"

namespace kestrova::sync::merge {

MergeSide MergeSide::make(std::span<const domain::ImageRecord> images, std::vector<domain::Annotation> annotations) {
  MergeSide side;
  // The records are viewed, not copied, so the caller's storage must outlive the side.
  side.images = images;
  for (domain::Annotation& annotation : annotations) {
    // The list was taken by value, so its annotations can be moved out; those of one image keep
    // their relative order.
    side.annotations_by_image[annotation.image_id].push_back(std::move(annotation));
  }
  side.positions.insert_each(
      images.size(), [&](std::size_t at) -> const domain::ImageId& { return images[at].id; },
      [](std::size_t at) { return at; });
  return side;
}

namespace {

void append_annotations_of(const MergeSide& side, const domain::ImageId& id, std::vector<domain::Annotation>& out) {
  const auto found = side.annotations_by_image.find(id);
  if (found == side.annotations_by_image.end()) return;
  out.insert(out.end(), found->second.begin(), found->second.end());
}

}  // namespace

// The first decisions stand one for one with mine_images, in its order, and theirs-only ids
// follow. merge_corpus walks them by position, so an image skipped or reordered here would pair
// records with the wrong decision.
MergeDecisions decide_corpus(std::span<const domain::ImageRecord> mine_images, const InMine& in_mine,
                             const MergeSide& theirs, const DirtyTest& is_dirty, const BaseRevision& base_revision) {
  MergeDecisions out;
  out.decisions.reserve(mine_images.size());
  // Two versions of a corpus mostly list their images in the same order, so each side's record at
  // the same place is tried before a look-up. With every id of theirs once, a record of theirs
  // with the id is the one the table names.
  const bool theirs_unique = theirs.ids_unique();
  const auto same_place = [](std::span<const domain::ImageRecord> side, std::size_t at, const domain::ImageId& id) {
    return at < side.size() && side[at].id == id;
  };
  for (std::size_t at = 0; at < mine_images.size(); ++at) {
    const domain::ImageId& id = mine_images[at].id;
    const domain::ImageRecord* their = nullptr;
    if (theirs_unique && same_place(theirs.images, at, id)) {
      their = &theirs.images[at];
    } else {
      their = theirs.record(id);
    }
    const bool dirty = is_dirty(id);
    MergeDecision decision;
    if (their == nullptr) {
      // An image absent from theirs is kept in both cases; a removal there does not remove it
      // here.
      decision = dirty ? MergeDecision::KeepMine : MergeDecision::MineOnly;
    } else {
      const std::uint64_t base = base_revision(id);
      if (!dirty) {
        decision = MergeDecision::TakeTheirs;
      } else {
        // With base 4, a dirty image whose record in theirs is still at 4 keeps mine; at 5 both
        // sides have changed and it is a conflict.
        decision = their->revision == base ? MergeDecision::KeepMine : MergeDecision::Conflict;
      }
    }
    if (decision == MergeDecision::Conflict) out.conflicted_ids.push_back(id);
    out.decisions.emplace_back(id, decision);
  }
  for (std::size_t at = 0; at < theirs.images.size(); ++at) {
    const domain::ImageId& id = theirs.images[at].id;
    if (!same_place(mine_images, at, id) && !in_mine(id)) out.decisions.emplace_back(id, MergeDecision::TheirsIsNew);
  }
  return out;
}

MergeOutcome merge_corpus(std::span<const domain::ImageRecord> mine_images, const MergeSide& mine,
                          const MergeSide& theirs, const DirtyTest& is_dirty, const BaseRevision& base_revision) {
  // Membership is asked of mine's table, so mine must have been made from these same mine_images.
  MergeDecisions decided = decide_corpus(
      mine_images, [&](const domain::ImageId& id) { return mine.positions.contains(id); }, theirs, is_dirty,
      base_revision);
  MergeOutcome out;
  out.images.reserve(decided.decisions.size());
  std::size_t at = 0;
  for (const domain::ImageRecord& record : mine_images) {
    const MergeDecision decision = decided.decisions[at++].second;
    if (decision == MergeDecision::KeepMine || decision == MergeDecision::MineOnly) {
      out.images.push_back(record);
      append_annotations_of(mine, record.id, out.annotations);
    } else {
      // A conflict also takes theirs here, and its id is reported. The pointer is not null:
      // TakeTheirs and Conflict are decided only after a record of theirs was found.
      out.images.push_back(*theirs.record(record.id));
      append_annotations_of(theirs, record.id, out.annotations);
    }
  }
  // The rest are theirs-only images, in theirs' order.
  for (const domain::ImageRecord& record : theirs.images) {
    if (mine.positions.contains(record.id)) continue;
    out.images.push_back(record);
    append_annotations_of(theirs, record.id, out.annotations);
  }
  out.decisions = std::move(decided.decisions);
  out.conflicted_ids = std::move(decided.conflicted_ids);
  return out;
}

}  // namespace kestrova::sync::merge
