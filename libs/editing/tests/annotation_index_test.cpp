/*
 * Checks the index from annotation ids to image positions by comparing it with something simpler:
 * a `std::map`, an index filled one entry at a time, or the index it was copied from. The last
 * tests edit a project's lists directly and check that `locate` corrects the index, and that
 * adopting a list updates it. The random generators have fixed seeds, so the sequence of actions
 * repeats, though the annotation ids are generated separately.
 */
#include "kestrova/editing/annotation_index.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "kestrova/editing/testing/editing_fixture.hpp"

namespace kestrova::editing {
namespace {

// Room reserved before, less than or more than is used, and again with entries present.
TEST(AnnotationIndex, MatchesAPlainMapThroughGrowthReservationAndDeletion) {
  // Nothing reserved, far too little, and more than the 20,000 steps could ever fill.
  for (const std::size_t reserved : {std::size_t{0}, std::size_t{64}, std::size_t{40000}}) {
    AnnotationIndex index;
    index.reserve(reserved);
    std::map<domain::AnnotationId, std::uint32_t> model;
    std::vector<domain::AnnotationId> ids;
    std::mt19937 random(7);
    for (int i = 0; i < 20000; ++i) {
      if (i == 10000) index.reserve(index.size() * 3);
      const int action = static_cast<int>(random() % 3);
      // Two steps in three insert, so the index keeps growing while entries are being erased.
      if (action < 2 || ids.empty()) {
        ids.push_back(domain::AnnotationId::generate());
        const auto position = static_cast<std::uint32_t>(random() % 1000);
        index.insert(ids.back(), position);
        model[ids.back()] = position;
      } else {
        // `ids` keeps the erased ids too, so an id can be erased twice; the second time must
        // change nothing.
        const auto& id = ids[random() % ids.size()];
        index.erase(id);
        model.erase(id);
      }
    }
    EXPECT_EQ(index.size(), model.size()) << reserved;
    // Covers each id ever inserted, so erased ones must come back as not found.
    for (const auto& id : ids) {
      auto it = model.find(id);
      EXPECT_EQ(index.find(id), it == model.end() ? std::nullopt : std::optional<std::uint32_t>(it->second))
          << reserved;
    }
  }
}

// Enough entries to be placed in slot order: the same index as inserting them one by one, a
// repeated id keeping its last position and an entry without an image left out.
TEST(AnnotationIndex, InsertingAllAtOnceMatchesInsertingOneByOne) {
  for (const std::size_t count : {std::size_t{0}, std::size_t{1000}, std::size_t{70'000}}) {
    std::mt19937 random(11);
    std::vector<std::pair<domain::AnnotationId, std::uint32_t>> entries;
    for (std::size_t i = 0; i < count; ++i) {
      // About one entry in ten repeats an earlier id, usually with a different position.
      const bool again = !entries.empty() && random() % 10 == 0;
      const auto id = again ? entries[random() % entries.size()].first : domain::AnnotationId::generate();
      // About one entry in fifty has no image. A repeated id can draw this as well, so both ways
      // of inserting must agree on what becomes of its earlier position.
      const std::uint32_t position = random() % 50 == 0 ? index_position(std::nullopt) : random() % 5000;
      entries.emplace_back(id, position);
    }
    AnnotationIndex one_by_one;
    for (const auto& [id, position] : entries) one_by_one.insert(id, position);
    AnnotationIndex all;
    // An entry that is there beforehand must survive the bulk insert; it accounts for the `+ 1`
    // below.
    all.insert(domain::AnnotationId::generate(), 1);
    all.insert_all(entries);
    EXPECT_EQ(all.size(), one_by_one.size() + 1) << count;
    for (const auto& [id, position] : entries) EXPECT_EQ(all.find(id), one_by_one.find(id)) << count;
  }
}

// A copy has the original's entries and key; each changes apart from the other afterwards.
TEST(AnnotationIndex, ACopyFindsTheSameAndChangesApart) {
  for (const std::size_t count : {std::size_t{0}, std::size_t{100}, std::size_t{200'000}}) {
    AnnotationIndex original;
    std::vector<domain::AnnotationId> ids(count);
    // Positions repeat after 1000 entries, and `ids[0]` gets position 0, which the copy must still
    // report after the original has erased it.
    for (std::size_t i = 0; i < count; ++i) original.insert(ids[i] = domain::AnnotationId::generate(), i % 1000);
    AnnotationIndex copy(original);
    EXPECT_EQ(copy, original) << count;
    const auto extra = domain::AnnotationId::generate();
    // One change on each side: the copy gains an entry and the original loses one, so sharing
    // storage would show up in either.
    copy.insert(extra, 5);
    if (count > 0) original.erase(ids[0]);
    EXPECT_EQ(copy.find(extra), 5U);
    EXPECT_FALSE(original.find(extra));
    EXPECT_EQ(copy.size(), count + 1);
    if (count > 0) {
      EXPECT_EQ(copy.find(ids[0]), 0U);
    }
    AnnotationIndex assigned;
    // The target is not empty, so assignment has to drop its old entry for the two to compare
    // equal.
    assigned.insert(domain::AnnotationId::generate(), 1);
    assigned = copy;
    EXPECT_EQ(assigned, copy) << count;
  }
}

struct Locate : testing::EditingFixture {};

TEST_F(Locate, AStaleOrMissingEntryIsMendedBySearching) {
  ASSERT_TRUE(locate(p, box.id));
  EXPECT_EQ(locate(p, box.id)->image, a.id);

  // Moved behind the index's back.
  p.annotations_by_image[a.id].clear();
  // The index still gives the position of `a` for this id, while the annotation now sits in the
  // list of `b`.
  domain::Annotation moved = box;
  moved.image_id = b.id;
  p.annotations_by_image[b.id].push_back(moved);
  auto found = locate(p, box.id);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->image, b.id);
  // `locate` does more than answer: it also writes the position it found back into the index.
  EXPECT_EQ(p.annotation_index.find(box.id), p.position_of(b.id));

  // Added behind its back, then removed.
  domain::Annotation extra = testing::box_on(c.id);
  p.annotations_by_image[c.id].push_back(extra);
  EXPECT_EQ(locate(p, extra.id)->image, c.id);
  p.annotations_by_image[c.id].clear();
  EXPECT_FALSE(locate(p, extra.id));
  // A search that finds nothing removes the outdated entry.
  EXPECT_FALSE(p.annotation_index.find(extra.id));
}

TEST_F(Locate, AdoptingAnotherVersionKeepsTheIndexInStep) {
  domain::Annotation theirs = testing::box_on(a.id);
  // Replaces the whole list, so the index must lose the old id and gain the new one without a
  // `locate` call to mend it.
  p.adopt_annotations(a.id, {theirs});
  EXPECT_FALSE(p.annotation_index.find(box.id));
  EXPECT_EQ(p.annotation_index.find(theirs.id), p.position_of(a.id));
}

}  // namespace
}  // namespace kestrova::editing
