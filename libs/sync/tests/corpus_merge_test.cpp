/*
 * Pins down how two versions of an image corpus are merged, entirely in memory. A MergeSide is
 * built from each version's images and annotations, and merge_corpus asks two callbacks, whether
 * an image is dirty and which base revision was agreed on, to choose a side for each image. The
 * tests check the chosen records and annotations, the order of the result, and also which
 * callbacks were asked. decide_corpus is held to the same decisions without building a merged
 * corpus. Tables and permuted inputs cover the rules one by one, followed by empty sides, stray
 * annotations and repeated ids.
 */
#include "kestrova/sync/corpus_merge.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/files.hpp"

namespace kestrova::sync::merge {
namespace {
using domain::Annotation;
using domain::ImageId;
using domain::ImageRecord;
using testing::box_on;
using testing::image;

// One image on up to two sides; revisions only where the side has the image.
struct Row {
  // Also becomes the test's name in the suite, so it has to be unique and made of letters, digits
  // or underscores.
  const char* name;
  std::optional<std::uint64_t> mine_revision;
  std::optional<std::uint64_t> their_revision;
  // The answers the two callbacks give for this image. A row sets them even where they must not be
  // asked for, and the flags at the end say whether they are.
  bool dirty;
  std::uint64_t base;
  MergeDecision decision;
  bool theirs_in_result;  // whose record and annotations end in the result
  bool conflicted;
  bool base_asked;
  bool dirty_asked;
};

// Each row becomes a test of its own, so a broken rule is reported under the name of its case.
class MergeDecisionTable : public ::testing::TestWithParam<Row> {};

TEST_P(MergeDecisionTable, DecidesAndCopiesTheChosenSide) {
  const Row& row = GetParam();
  // Both records are given this one id, which makes them versions of the same image although their
  // paths differ.
  const ImageId id = ImageId::generate();
  std::vector<ImageRecord> mine_images, their_images;
  std::vector<Annotation> mine_annotations, their_annotations;
  if (row.mine_revision) {
    ImageRecord r = image("mine.jpg", *row.mine_revision);
    r.id = id;
    mine_images.push_back(r);
    // Two boxes here against one on the other side, so the annotations in the result show which
    // side they came from.
    mine_annotations = {box_on(id), box_on(id)};
  }
  if (row.their_revision) {
    ImageRecord r = image("theirs.jpg", *row.their_revision);
    r.id = id;
    their_images.push_back(r);
    their_annotations = {box_on(id)};
  }
  // The annotation lists are moved into the sides below, so the expected values have to be copied
  // first.
  const std::vector<Annotation> mine_copy = mine_annotations, their_copy = their_annotations;
  const MergeSide mine = MergeSide::make(mine_images, std::move(mine_annotations));
  const MergeSide theirs = MergeSide::make(their_images, std::move(their_annotations));

  // Collects the callback questions in order. Comparing the whole list also catches a question
  // asked twice or base asked before dirty.
  std::vector<std::string> calls;
  const MergeOutcome out = merge_corpus(
      mine_images, mine, theirs,
      [&](const ImageId& asked) {
        EXPECT_EQ(asked, id);
        calls.push_back("dirty");
        return row.dirty;
      },
      [&](const ImageId& asked) {
        EXPECT_EQ(asked, id);
        calls.push_back("base");
        return row.base;
      });

  std::vector<std::string> expected_calls;
  if (row.dirty_asked) expected_calls.push_back("dirty");
  if (row.base_asked) expected_calls.push_back("base");
  EXPECT_EQ(calls, expected_calls);

  ASSERT_EQ(out.images.size(), 1u);
  ASSERT_EQ(out.decisions.size(), 1u);
  EXPECT_EQ(out.decisions[0].first, id);
  EXPECT_EQ(out.decisions[0].second, row.decision);
  // Only the chosen operand is evaluated, so the empty list of an absent side is never indexed.
  // Rows must therefore set theirs_in_result only where theirs has a revision, and clear it only
  // where mine has one.
  EXPECT_EQ(out.images[0], row.theirs_in_result ? their_images[0] : mine_images[0]);
  EXPECT_EQ(out.annotations, row.theirs_in_result ? their_copy : mine_copy);
  // A conflict puts theirs into the result and lists the id here, so that a caller can tell it
  // from a plain take.
  EXPECT_EQ(out.conflicted_ids, row.conflicted ? std::vector<ImageId>{id} : std::vector<ImageId>{});
}

// For an image on both sides, a clean one takes theirs whatever the revisions are. A dirty one
// keeps mine when theirs is still at the base, as with 5 and 5, and conflicts when theirs is
// beyond it, as with 7 and 5. With a base of 0 a shared revision of 1 already conflicts. An image
// only in mine needs just the dirty answer, and one only in theirs needs neither.
INSTANTIATE_TEST_SUITE_P(
    Merge, MergeDecisionTable,
    ::testing::Values(
        // name, mine rev, theirs rev, dirty, base, decision, theirs?, conflicted, base asked, dirty asked
        Row{"DirtyOnlyInMine", 4, std::nullopt, true, 9, MergeDecision::KeepMine, false, false, false, true},
        Row{"CleanOnlyInMine", 4, std::nullopt, false, 9, MergeDecision::MineOnly, false, false, false, true},
        Row{"DirtyTheirsAtBase", 8, 5, true, 5, MergeDecision::KeepMine, false, false, true, true},
        Row{"DirtyTheirsMovedOn", 6, 7, true, 5, MergeDecision::Conflict, true, true, true, true},
        Row{"CleanOnBothSides", 5, 9, false, 5, MergeDecision::TakeTheirs, true, false, true, true},
        Row{"CleanAndIdenticalRevisions", 5, 5, false, 5, MergeDecision::TakeTheirs, true, false, true, true},
        // Mine's own revision never enters the decision.
        Row{"DirtyMineRevisionIgnored", 0, 5, true, 5, MergeDecision::KeepMine, false, false, true, true},
        Row{"DirtyWithNoAgreedVersion", 3, 1, true, 0, MergeDecision::Conflict, true, true, true, true},
        Row{"OnlyInTheirs", std::nullopt, 2, true, 0, MergeDecision::TheirsIsNew, true, false, false, false}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

std::vector<ImageId> ids_of(const std::vector<ImageRecord>& images) {
  std::vector<ImageId> ids;
  for (const auto& r : images) ids.push_back(r.id);
  return ids;
}

// Mine is c, a, b and theirs is y, b, x, a. The shared images follow mine's order wherever theirs
// lists them, and then y and x follow in their own order.
TEST(Merge, KeepsMinesOrderThenTheirsOnlyInTheirsOrder) {
  const ImageRecord a = image("a.jpg", 1), b = image("b.jpg", 1), c = image("c.jpg", 1);
  const ImageRecord x = image("x.jpg", 1), y = image("y.jpg", 1);
  const std::vector<ImageRecord> mine_images = {c, a, b};
  const std::vector<ImageRecord> their_images = {y, b, x, a};
  const MergeSide mine = MergeSide::make(mine_images, {});
  const MergeSide theirs = MergeSide::make(their_images, {});
  const std::set<ImageId> dirty = {c.id, b.id};
  // The base is 0 for every image while theirs has revision 1. Dirty b therefore conflicts and
  // clean a takes theirs; c is dirty too, but theirs lacks it, so it is simply kept.
  const MergeOutcome out = merge_corpus(
      mine_images, mine, theirs, [&](const ImageId& id) { return dirty.contains(id); },
      [](const ImageId&) { return std::uint64_t{0}; });

  EXPECT_EQ(ids_of(out.images), (std::vector<ImageId>{c.id, a.id, b.id, y.id, x.id}));
  const std::vector<std::pair<ImageId, MergeDecision>> decisions = {
      {c.id, MergeDecision::KeepMine},    {a.id, MergeDecision::TakeTheirs},  {b.id, MergeDecision::Conflict},
      {y.id, MergeDecision::TheirsIsNew}, {x.id, MergeDecision::TheirsIsNew}};
  EXPECT_EQ(out.decisions, decisions);
  EXPECT_EQ(out.conflicted_ids, std::vector<ImageId>{b.id});

  // The decisions alone, with mine known only by its ids, come out the same.
  const MergeDecisions decided = decide_corpus(
      mine_images, [&](const ImageId& id) { return mine.positions.contains(id); }, theirs,
      [&](const ImageId& id) { return dirty.contains(id); }, [](const ImageId&) { return std::uint64_t{0}; });
  EXPECT_EQ(decided.decisions, decisions);
  EXPECT_EQ(decided.conflicted_ids, out.conflicted_ids);
}

// Sides that list most images at the same places, as two versions of one corpus do, decide as
// sides in any order would.
TEST(Merge, ImagesAtTheSamePlaceOnBothSidesDecideAsAnywhereElse) {
  const ImageRecord a = image("a.jpg", 1), b = image("b.jpg", 1), c = image("c.jpg", 1), x = image("x.jpg", 1);
  // Revision 5 is past the base of 1 used below, which makes dirty c a conflict. Dirty a stays at
  // revision 1, equal to the base, and is kept.
  ImageRecord their_c = c;
  their_c.revision = 5;
  const std::vector<ImageRecord> mine_images = {a, b, c};
  const std::set<ImageId> dirty = {a.id, c.id};
  const std::vector<std::pair<ImageId, MergeDecision>> expected = {{a.id, MergeDecision::KeepMine},
                                                                   {b.id, MergeDecision::TakeTheirs},
                                                                   {c.id, MergeDecision::Conflict},
                                                                   {x.id, MergeDecision::TheirsIsNew}};
  // The first order has a, b and c at the same places as mine, the second only a and c, and the
  // third none. All three have to give one result.
  for (const std::vector<ImageRecord>& their_images : {std::vector<ImageRecord>{a, b, their_c, x},
                                                       std::vector<ImageRecord>{a, x, their_c, b},
                                                       std::vector<ImageRecord>{x, their_c, b, a}}) {
    const MergeSide theirs = MergeSide::make(their_images, {});
    std::vector<ImageId> base_asked;
    const MergeDecisions decided = decide_corpus(
        mine_images, [&](const ImageId& id) { return id != x.id; }, theirs,
        [&](const ImageId& id) { return dirty.contains(id); },
        [&](const ImageId& id) {
          base_asked.push_back(id);
          return std::uint64_t{1};
        });
    EXPECT_EQ(decided.decisions, expected);
    EXPECT_EQ(decided.conflicted_ids, std::vector<ImageId>{c.id});
    // The base is asked once for each image both sides have, in mine's order, even for clean b
    // whose decision doesn't depend on it.
    EXPECT_EQ(base_asked, (std::vector<ImageId>{a.id, b.id, c.id}));
  }
}

TEST(Merge, EmptySides) {
  const std::vector<ImageRecord> none;
  const std::vector<ImageRecord> some = {image("a.jpg", 2), image("b.jpg", 3)};
  // These callbacks fail the test when called, because an empty side leaves no image for which
  // both answers could matter.
  const auto never = [](const ImageId&) -> bool {
    ADD_FAILURE() << "dirty test called";
    return false;
  };
  const auto no_base = [](const ImageId&) -> std::uint64_t {
    ADD_FAILURE() << "base revision called";
    return 0;
  };

  const MergeOutcome both = merge_corpus(none, MergeSide::make(none, {}), MergeSide::make(none, {}), never, no_base);
  EXPECT_TRUE(both.images.empty() && both.annotations.empty() && both.decisions.empty() && both.conflicted_ids.empty());

  // An image that only theirs has is new without further questions, so both failing callbacks can
  // be passed.
  const MergeOutcome mine_empty = merge_corpus(none, MergeSide::make(none, {}), MergeSide::make(some, {}), never, no_base);
  ASSERT_EQ(mine_empty.decisions.size(), 2u);
  for (const auto& [id, decision] : mine_empty.decisions) EXPECT_EQ(decision, MergeDecision::TheirsIsNew);

  // With theirs empty the dirty test is needed to tell KeepMine from MineOnly, so a real one is
  // passed. The base has nothing to be compared with and must still not be asked.
  const MergeOutcome theirs_empty = merge_corpus(
      some, MergeSide::make(some, {}), MergeSide::make(none, {}),
      [&](const ImageId& id) { return id == some[0].id; }, no_base);
  ASSERT_EQ(theirs_empty.decisions.size(), 2u);
  EXPECT_EQ(theirs_empty.decisions[0].second, MergeDecision::KeepMine);
  EXPECT_EQ(theirs_empty.decisions[1].second, MergeDecision::MineOnly);
}

TEST(Merge, AnnotationsComeWholeFromTheChosenSideOnly) {
  const ImageRecord a = image("a.jpg", 4), b = image("b.jpg", 4);
  const ImageId stray = ImageId::generate();
  const Annotation mine_a = box_on(a.id), mine_b1 = box_on(b.id), mine_b2 = box_on(b.id), mine_stray = box_on(stray);
  const Annotation their_stray = box_on(stray);
  const std::vector<ImageRecord> images = {a, b};
  // Theirs has no annotations for a (taken from theirs) and some for an image it doesn't list.
  const MergeSide mine = MergeSide::make(images, {mine_b1, mine_a, mine_stray, mine_b2});
  const MergeSide theirs = MergeSide::make(images, {their_stray});
  // Theirs is at the base of 4 for both images, so dirty b keeps mine and clean a takes theirs.
  // Taking theirs drops mine_a even though theirs has nothing to replace it with.
  const MergeOutcome out = merge_corpus(
      images, mine, theirs, [&](const ImageId& id) { return id == b.id; },
      [](const ImageId&) { return std::uint64_t{4}; });

  EXPECT_EQ(out.decisions[0].second, MergeDecision::TakeTheirs);
  EXPECT_EQ(out.decisions[1].second, MergeDecision::KeepMine);
  // a: theirs has none, so none; b: mine's list in the given order; strays never reach the result.
  EXPECT_EQ(out.annotations, (std::vector<Annotation>{mine_b1, mine_b2}));
}

// The same id appears twice in theirs, at revisions 1 and 2. Both the lookup and the decision have
// to use the later entry.
TEST(Merge, ARepeatedIdUsesTheLaterRecord) {
  ImageRecord first = image("first.jpg", 1);
  ImageRecord second = first;
  second.relative_path = "second.jpg";
  second.revision = 2;
  const std::vector<ImageRecord> their_images = {first, second};
  const MergeSide theirs = MergeSide::make(their_images, {});
  ASSERT_FALSE(theirs.ids_unique());
  EXPECT_EQ(theirs.record(first.id)->relative_path, "second.jpg");

  const std::vector<ImageRecord> mine_images = {first};
  // The image is dirty and the base is 2. Keeping mine requires theirs to be at the base, which
  // holds for the second record and not for the first.
  const MergeOutcome out = merge_corpus(
      mine_images, MergeSide::make(mine_images, {}), theirs, [](const ImageId&) { return true; },
      [](const ImageId&) { return std::uint64_t{2}; });
  EXPECT_EQ(out.decisions[0].second, MergeDecision::KeepMine);
}

}  // namespace
}  // namespace kestrova::sync::merge
