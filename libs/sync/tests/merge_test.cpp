#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "kestrova/sync/merge.hpp"
#include "support/files.hpp"

namespace kestrova::sync {
namespace {

using domain::Annotation;
using domain::ImageRecord;
using testing::box_on;
using testing::image;
using testing::mask_on;

std::vector<std::string> mask_ids(const std::vector<Annotation>& annotations) {
  std::vector<std::string> out;
  for (const auto& a : annotations)
    if (const auto* m = std::get_if<domain::geometry::Mask>(&a.geometry)) out.push_back(m->mask_ref.mask_id);
  return out;
}

ImageRecord at_revision(ImageRecord r, std::uint64_t revision) {
  r.revision = revision;
  return r;
}

// One image held (or not) by each side, and the baseline's revision of it.
struct DecisionCase {
  const char* name;
  std::optional<std::uint64_t> local;
  std::optional<std::uint64_t> remote;
  std::optional<std::uint64_t> base;
  const char* expected;  // "local", "remote", "conflict"
};

TEST(SyncMerge, DecidesEachImageAgainstTheBaseline) {
  const DecisionCase cases[] = {
      {"unchanged here, changed there", 3, 5, 3, "remote"},
      {"unchanged on both sides", 3, 3, 3, "remote"},
      {"changed here only", 4, 3, 3, "local"},
      {"changed on both sides", 4, 5, 3, "conflict"},
      {"no baseline row, share at 0", 2, 0, std::nullopt, "local"},
      {"no baseline row, share moved", 2, 1, std::nullopt, "conflict"},
      {"gone from the share, unchanged", 3, std::nullopt, 3, "local"},
      {"gone from the share, changed", 4, std::nullopt, 3, "local"},
      {"removed here, still on the share", std::nullopt, 3, 3, "remote"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ImageRecord base = image("a.jpg");
    std::vector<ImageRecord> local, remote;
    std::vector<Annotation> local_ann, remote_ann;
    if (c.local) {
      local.push_back(at_revision(base, *c.local));
      local.back().width = 100;  // the versions differ, so nothing is identical
      local_ann.push_back(box_on(base.id));
    }
    if (c.remote) {
      remote.push_back(at_revision(base, *c.remote));
      remote_ann.push_back(box_on(base.id));
    }
    project_store::mirror::Baseline baseline;
    if (c.base) baseline[base.id] = *c.base;
    const SyncMerge merged = merge_for_sync(local, local_ann, remote, remote_ann, baseline);
    ASSERT_EQ(merged.images.size(), 1u);
    const std::string expected = c.expected;
    if (expected == "conflict") {
      ASSERT_EQ(merged.conflicts.size(), 1u);
      EXPECT_EQ(merged.conflicts[0].local_image, local[0]);
      EXPECT_EQ(merged.conflicts[0].remote_image, remote[0]);
      EXPECT_EQ(merged.conflicts[0].local_annotations, local_ann);
      EXPECT_EQ(merged.conflicts[0].remote_annotations, remote_ann);
      EXPECT_EQ(merged.images[0], remote[0]);  // the share's version is the merged one
      EXPECT_TRUE(merged.kept_local.empty());
      EXPECT_TRUE(merged.taken_remote.empty());
      EXPECT_EQ(merged.conflicted_ids(), std::vector<domain::ImageId>{base.id});
    } else if (expected == "local") {
      EXPECT_TRUE(merged.conflicts.empty());
      EXPECT_EQ(merged.images[0], local[0]);
      EXPECT_EQ(merged.annotations, local_ann);
      EXPECT_EQ(merged.kept_local, local_ann);
      EXPECT_TRUE(merged.taken_remote.empty());
    } else {
      EXPECT_TRUE(merged.conflicts.empty());
      EXPECT_EQ(merged.images[0], remote[0]);
      EXPECT_EQ(merged.annotations, remote_ann);
      EXPECT_EQ(merged.taken_remote, remote_ann);
      EXPECT_TRUE(merged.kept_local.empty());
    }
  }
}

TEST(SyncMerge, AConflictWithoutAnnotationsOnASideCarriesAnEmptyList) {
  const ImageRecord a = image("a.jpg", 4);
  const std::vector<Annotation> local_ann{box_on(a.id)};
  const SyncMerge merged = merge_for_sync({a}, local_ann, {at_revision(a, 6)}, {}, {{a.id, 3}});
  ASSERT_EQ(merged.conflicts.size(), 1u);
  EXPECT_EQ(merged.conflicts[0].local_annotations, local_ann);
  EXPECT_TRUE(merged.conflicts[0].remote_annotations.empty());
}

TEST(SyncMerge, EmptyBaselineMakesEveryLocalImageDirty) {
  const ImageRecord a = image("a.jpg", 2), b = image("b.jpg", 0);
  ImageRecord a_there = at_revision(a, 1);
  a_there.width = 10;
  ImageRecord b_there = b;
  b_there.width = 10;
  const SyncMerge merged = merge_for_sync({a, b}, {}, {a_there, b_there}, {}, {});
  ASSERT_EQ(merged.conflicts.size(), 1u);
  EXPECT_EQ(merged.conflicts[0].local_image.id, a.id);
  EXPECT_EQ(merged.images[1], b);  // the share's revision 0 equals the base 0: kept
}

TEST(SyncMerge, IdenticalVersionsAreAgreedNotConflicts) {
  // An exchange that published but never wrote its baseline: both sides hold the same version,
  // dirty against the old baseline and moved on the share.
  const ImageRecord a = image("a.jpg", 7);
  const std::vector<Annotation> ann{box_on(a.id), mask_on(a.id, "m1")};
  const project_store::mirror::Baseline old{{a.id, 5}};
  const SyncMerge merged = merge_for_sync({a}, ann, {a}, ann, old);
  EXPECT_TRUE(merged.conflicts.empty());
  EXPECT_EQ(merged.images, std::vector<ImageRecord>{a});
  EXPECT_EQ(merged.taken_remote, ann);
  EXPECT_TRUE(merged.kept_local.empty());
  EXPECT_EQ(SyncMerge::agreed(merged.conflicts, {a}, old), (project_store::mirror::Baseline{{a.id, 7}}));

  // Equal records with different annotations, or different records, still conflict.
  std::vector<Annotation> other{box_on(a.id)};
  EXPECT_EQ(merge_for_sync({a}, ann, {a}, other, old).conflicts.size(), 1u);
  ImageRecord moved = a;
  moved.width = 1;
  EXPECT_EQ(merge_for_sync({a}, ann, {moved}, ann, old).conflicts.size(), 1u);
  // With no baseline row at all the identical image is agreed too.
  EXPECT_TRUE(merge_for_sync({a}, ann, {a}, ann, {}).conflicts.empty());
}

TEST(SyncMerge, MaskExclusion) {
  const ImageRecord kept = image("kept.jpg", 4), taken = image("taken.jpg", 5), both = image("both.jpg", 4);
  const project_store::mirror::Baseline baseline{{kept.id, 3}, {taken.id, 3}, {both.id, 3}};
  ImageRecord taken_there = at_revision(taken, 6), both_there = at_revision(both, 6);
  std::vector<ImageRecord> local{kept, at_revision(taken, 3), both};
  std::vector<ImageRecord> remote{at_revision(kept, 3), taken_there, both_there};
  // "Shared" differs only in letter case between a kept and a taken image; "conf-here" is used
  // only by the local side of a conflict, "conf-there" only by its shared side.
  std::vector<Annotation> local_ann{mask_on(kept.id, "Shared"), mask_on(kept.id, "only-here"),
                                    mask_on(kept.id, "conf-there"), box_on(kept.id),
                                    mask_on(both.id, "conf-here")};
  std::vector<Annotation> remote_ann{mask_on(taken.id, "sHARED"), mask_on(taken.id, "only-there"),
                                     mask_on(taken.id, "CONF-HERE"), box_on(taken.id),
                                     mask_on(both.id, "conf-there")};
  const SyncMerge merged = merge_for_sync(local, local_ann, remote, remote_ann, baseline);
  ASSERT_EQ(merged.conflicts.size(), 1u);
  EXPECT_EQ(mask_ids(merged.kept_local), std::vector<std::string>{"only-here"});
  EXPECT_EQ(mask_ids(merged.taken_remote), std::vector<std::string>{"only-there"});
  // Other annotations are never removed.
  EXPECT_EQ(merged.kept_local.size(), 2u);
  EXPECT_EQ(merged.taken_remote.size(), 2u);
  // The merged corpus keeps every annotation.
  EXPECT_EQ(merged.annotations.size(), 4u + 4u + 1u);
}

TEST(SyncMerge, AgreedKeepsConflictsAtTheirOldRevision) {
  const ImageRecord a = image("a.jpg", 4), b = image("b.jpg", 2), c = image("c.jpg", 9);
  EXPECT_EQ(SyncMerge::agreed({}, {a, b}, {{a.id, 1}}), (project_store::mirror::Baseline{{a.id, 4}, {b.id, 2}}));
  const std::vector<SyncConflict> conflicts{SyncConflict{a, {}, a, {}}, SyncConflict{c, {}, c, {}}};
  // A conflicted image with a baseline row keeps it; one without stays out.
  EXPECT_EQ(SyncMerge::agreed(conflicts, {a, b, c}, {{a.id, 1}}),
            (project_store::mirror::Baseline{{a.id, 1}, {b.id, 2}}));
}

}  // namespace
}  // namespace kestrova::sync
