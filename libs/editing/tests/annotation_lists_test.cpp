/*
 * Checks the container that holds one annotation list for each image id, reachable by id or by
 * entry number. The tests cover its layout in image order, lookup by a guessed entry, list
 * addresses that survive growth, erasing by moving the last entry, and comparison that ignores
 * order.
 */
#include "kestrova/editing/annotation_lists.hpp"

#include <gtest/gtest.h>

#include "kestrova/editing/testing/corpus.hpp"

namespace kestrova::editing {
namespace {
using testing::box_on;
using testing::image;

class AnnotationListsTest : public ::testing::Test {
 protected:
  AnnotationListsTest() {
    // Gives each image id its index in `images`; the lists are laid out from both, so the two must
    // agree. The members are declared further down but are initialised before this body runs.
    for (std::size_t i = 0; i < images.size(); ++i) positions.insert(images[i].id, i);
  }

  std::vector<domain::ImageRecord> images{image("a.jpg"), image("b.jpg"), image("c.jpg")};
  AnnotationLists::Positions positions;
};

TEST_F(AnnotationListsTest, LaidOutInImageOrderWithAListForEveryImage) {
  AnnotationLists lists(images, positions);
  ASSERT_EQ(lists.size(), 3u);
  // Only the middle list gets a box, so lists in the wrong order would show in the sizes.
  lists.list_at(1).push_back(box_on(images[1].id));
  std::size_t i = 0;
  for (const auto& [id, list] : lists) {
    EXPECT_EQ(id, images[i].id);
    EXPECT_EQ(list.size(), i == 1 ? 1u : 0u);
    ++i;
  }
  // Same address: access by id reaches the existing list and does not add another.
  EXPECT_EQ(&lists[images[1].id], &lists.list_at(1));
  EXPECT_EQ(lists.at(images[1].id).size(), 1u);
}

// Entry i is tried first; a list elsewhere is still found, and an id without one is null.
TEST_F(AnnotationListsTest, FindAtTriesTheEntryThenTheId) {
  AnnotationLists lists(images, positions);
  lists.list_at(2).push_back(box_on(images[2].id));
  const domain::ImageId stray = domain::ImageId::generate();
  // An unknown id gets a new list behind the three images, which makes it entry 3.
  lists[stray].push_back(box_on(stray));
  EXPECT_EQ(lists.find_at(2, images[2].id), &lists.list_at(2));
  EXPECT_EQ(lists.find_at(0, images[2].id), &lists.list_at(2)) << "another entry's id";
  EXPECT_EQ(lists.find_at(99, stray), &lists.list_at(3)) << "past the last entry";
  EXPECT_EQ(lists.find_at(1, domain::ImageId::generate()), nullptr);
}

// A list stays where it is while others are added; an erased entry's place is taken by the
// last one, which is then found there.
TEST_F(AnnotationListsTest, AddingKeepsListsInPlaceAndErasingMovesOnlyTheLast) {
  AnnotationLists lists(images, positions);
  // Taken before a thousand lists are added and compared afterwards.
  const auto* first = &lists[images[0].id];
  std::vector<domain::ImageId> added;
  for (int i = 0; i < 1000; ++i) {
    added.push_back(domain::ImageId::generate());
    lists[added.back()].push_back(box_on(added.back()));
  }
  EXPECT_EQ(first, &lists[images[0].id]);
  EXPECT_EQ(lists.size(), 1003u);

  lists.erase(images[1].id);
  // Erasing an id that has no list does nothing, so the size drops by one only, from 1003 to 1002.
  lists.erase(domain::ImageId::generate());
  EXPECT_EQ(lists.size(), 1002u);
  EXPECT_FALSE(lists.contains(images[1].id));
  EXPECT_EQ(lists.find(images[1].id), lists.end());
  EXPECT_THROW(static_cast<void>(lists.at(images[1].id)), std::out_of_range);
  // Each box names its own image, so a list that ended up under the wrong id would be noticed, the
  // moved one included.
  for (const auto& id : added) ASSERT_EQ(lists.at(id).at(0).image_id, id);
  // This is the list that was moved into the erased place, so its new position must have been
  // recorded.
  lists.erase(added.back());
  EXPECT_FALSE(lists.contains(added.back()));
  EXPECT_EQ(lists.at(added.front()).size(), 1u);
}

TEST_F(AnnotationListsTest, EqualWhenTheSameListsAreUnderTheSameIds) {
  AnnotationLists laid_out(images, positions);
  AnnotationLists one_by_one;
  // Access by id is enough to create an empty list; going backwards gives the opposite order.
  for (auto it = images.rbegin(); it != images.rend(); ++it) one_by_one[it->id];
  EXPECT_EQ(laid_out, one_by_one) << "order does not count";
  one_by_one[images[2].id].push_back(box_on(images[2].id));
  EXPECT_NE(laid_out, one_by_one);
  // Copies the list because a second `box_on` would carry another annotation id and never compare
  // equal.
  laid_out.list_at(2) = one_by_one.at(images[2].id);
  EXPECT_EQ(laid_out, one_by_one);
  one_by_one[domain::ImageId::generate()];
  EXPECT_NE(laid_out, one_by_one) << "an extra empty list counts";
}

}  // namespace
}  // namespace kestrova::editing
