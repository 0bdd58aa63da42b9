#pragma once
// Three-way merge of two versions of a corpus, image by image. Pure: no files, no locks, never
// fails, inputs left unchanged.

#include <cstdint>
#include <functional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kestrova/domain/annotation.hpp"
#include "kestrova/domain/ids.hpp"
#include "kestrova/domain/image.hpp"
#include "kestrova/editing/id_positions.hpp"
#include "kestrova/editing/keyed_hash.hpp"

namespace kestrova::sync::merge {

// One side of a merge. It reads the caller's image list, which must outlive it, and owns its
// annotations grouped by image in the order given.
struct MergeSide {
  std::span<const domain::ImageRecord> images;
  // Where each id's record lies in `images`; the later record wins when an id occurs twice. One
  // flat table, keyed: the ids come from another device's files, which must not be able to make
  // them collide.
  editing::IdPositions<domain::ids::ImageKind> positions;
  std::unordered_map<domain::ImageId, std::vector<domain::Annotation>, editing::KeyedHash> annotations_by_image;

  static MergeSide make(std::span<const domain::ImageRecord> images, std::vector<domain::Annotation> annotations);

  // The record kept for `id`; none when the side has no record with it.
  const domain::ImageRecord* record(const domain::ImageId& id) const {
    const auto at = positions.find(id);
    return at ? &images[*at] : nullptr;
  }
  bool ids_unique() const { return positions.size() == images.size(); }
};

enum class MergeDecision { Conflict, KeepMine, TakeTheirs, MineOnly, TheirsIsNew };

struct MergeOutcome {
  std::vector<domain::ImageRecord> images;
  std::vector<domain::Annotation> annotations;  // grouped by image, in the order of images
  std::vector<std::pair<domain::ImageId, MergeDecision>> decisions;
  std::vector<domain::ImageId> conflicted_ids;
};

// The outcome without its records: for a caller that applies the decisions to the version it
// holds and so needs no copy of either corpus.
struct MergeDecisions {
  std::vector<std::pair<domain::ImageId, MergeDecision>> decisions;
  std::vector<domain::ImageId> conflicted_ids;
};

using DirtyTest = std::function<bool(const domain::ImageId&)>;
using BaseRevision = std::function<std::uint64_t(const domain::ImageId&)>;
using InMine = std::function<bool(const domain::ImageId&)>;

// Walks mine's list in order, then theirs-only images in theirs' order. The dirty test is asked
// once per image of mine, before the base revision, which is asked only when theirs has the image.
MergeOutcome merge_corpus(std::span<const domain::ImageRecord> mine_images, const MergeSide& mine,
                          const MergeSide& theirs, const DirtyTest& is_dirty, const BaseRevision& base_revision);

// The decisions of merge_corpus, in the same order and with the same calls of the two functions;
// `in_mine` tells whether mine's list holds an id.
MergeDecisions decide_corpus(std::span<const domain::ImageRecord> mine_images, const InMine& in_mine,
                             const MergeSide& theirs, const DirtyTest& is_dirty, const BaseRevision& base_revision);

}  // namespace kestrova::sync::merge
