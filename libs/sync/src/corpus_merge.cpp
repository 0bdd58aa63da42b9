#include "kestrova/sync/corpus_merge.hpp"

namespace kestrova::sync::merge {

MergeSide MergeSide::make(std::span<const domain::ImageRecord> images, std::vector<domain::Annotation> annotations) {
  MergeSide side;
  side.images = images;
  for (domain::Annotation& annotation : annotations) {
    side.annotations_by_image[annotation.image_id].push_back(std::move(annotation));
  }
  side.records_by_id.reserve(images.size());
  for (const domain::ImageRecord& record : images) side.records_by_id.insert_or_assign(record.id, &record);
  return side;
}

namespace {

void append_annotations_of(const MergeSide& side, const domain::ImageId& id, std::vector<domain::Annotation>& out) {
  const auto found = side.annotations_by_image.find(id);
  if (found == side.annotations_by_image.end()) return;
  out.insert(out.end(), found->second.begin(), found->second.end());
}

}  // namespace

MergeDecisions decide_corpus(std::span<const domain::ImageRecord> mine_images, const InMine& in_mine,
                             const MergeSide& theirs, const DirtyTest& is_dirty, const BaseRevision& base_revision) {
  MergeDecisions out;
  out.decisions.reserve(mine_images.size());
  for (const domain::ImageRecord& record : mine_images) {
    const domain::ImageId& id = record.id;
    const auto their = theirs.records_by_id.find(id);
    const bool dirty = is_dirty(id);
    MergeDecision decision;
    if (their == theirs.records_by_id.end()) {
      decision = dirty ? MergeDecision::KeepMine : MergeDecision::MineOnly;
    } else {
      const std::uint64_t base = base_revision(id);
      if (!dirty) {
        decision = MergeDecision::TakeTheirs;
      } else {
        decision = their->second->revision == base ? MergeDecision::KeepMine : MergeDecision::Conflict;
      }
    }
    if (decision == MergeDecision::Conflict) out.conflicted_ids.push_back(id);
    out.decisions.emplace_back(id, decision);
  }
  for (const domain::ImageRecord& record : theirs.images) {
    if (!in_mine(record.id)) out.decisions.emplace_back(record.id, MergeDecision::TheirsIsNew);
  }
  return out;
}

MergeOutcome merge_corpus(std::span<const domain::ImageRecord> mine_images, const MergeSide& mine,
                          const MergeSide& theirs, const DirtyTest& is_dirty, const BaseRevision& base_revision) {
  MergeDecisions decided = decide_corpus(
      mine_images, [&](const domain::ImageId& id) { return mine.records_by_id.contains(id); }, theirs, is_dirty,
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
      out.images.push_back(*theirs.records_by_id.at(record.id));
      append_annotations_of(theirs, record.id, out.annotations);
    }
  }
  // The rest are theirs-only images, in theirs' order.
  for (const domain::ImageRecord& record : theirs.images) {
    if (mine.records_by_id.contains(record.id)) continue;
    out.images.push_back(record);
    append_annotations_of(theirs, record.id, out.annotations);
  }
  out.decisions = std::move(decided.decisions);
  out.conflicted_ids = std::move(decided.conflicted_ids);
  return out;
}

}  // namespace kestrova::sync::merge
