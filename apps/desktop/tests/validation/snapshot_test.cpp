/*
 * Checks the copy of an open project that a scan works from. One test builds a large project with
 * uneven annotations and partly filled caches, then compares a copy made by one thread with one
 * made by four, and both with the project itself. The other checks how the masks a scan needs are
 * listed, without copying a project.
 */
#include "commands/validation/snapshot.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "project/fixture.hpp"

namespace kestrova::desktop::commands::validation {
namespace {

TEST(ScanSnapshotCopy, FourThreadsCopyWhatOneDoes) {
  std::vector<domain::ImageRecord> images;
  std::vector<domain::Annotation> annotations;
  for (int i = 0; i < 2500; ++i) {
    images.push_back(testing::image("i" + std::to_string(i) + ".jpg"));
    // Gives 0 to 3 boxes, and every tenth image also a mask. Image 4 gets neither, so some lists
    // stay empty. The mask names repeat as m0, m10 and m20, which is why three masks are expected
    // below.
    for (int k = 0; k < i % 4; ++k) annotations.push_back(testing::box_on(images.back().id));
    if (i % 10 == 0) annotations.push_back(testing::mask_on(images.back().id, "m" + std::to_string(i % 30)));
  }
  auto project = editing::OpenProject::with_review_sets("/p", testing::project_file(), images, std::move(annotations),
                                                      project_store::review_sets::ReviewSets::empty());
  // Only every third image has cached values, so the copy has to cope with images that have none.
  for (int i = 0; i < 2500; i += 3) {
    project.content_hashes[images[i].id] = "hash " + std::to_string(i);
    project.hash_stamps[images[i].id] = editing::FileStamp{static_cast<std::uint64_t>(i), std::nullopt};
  }
  const ScanSnapshot one = take_snapshot(project, 1);
  const ScanSnapshot four = take_snapshot(project, 4);
  EXPECT_TRUE(std::ranges::equal(one.images, images));
  EXPECT_TRUE(std::ranges::equal(four.images, one.images));
  EXPECT_EQ(four.annotations, one.annotations);
  // Every image has a list in the project; only those with annotations are copied.
  std::size_t annotated = 0;
  for (const auto& [id, list] : project.annotations_by_image) {
    if (list.empty()) {
      EXPECT_FALSE(one.annotations.contains(id));
      continue;
    }
    ++annotated;
    EXPECT_EQ(one.annotations.at(id), list);
  }
  EXPECT_EQ(one.annotations.size(), annotated);
  EXPECT_LT(annotated, images.size());
  EXPECT_EQ(four.cached_hashes, one.cached_hashes);
  EXPECT_EQ(one.cached_hashes.size(), project.content_hashes.size());
  EXPECT_EQ(four.file_stamps, one.file_stamps);
  EXPECT_EQ(one.file_stamps.size(), project.hash_stamps.size());
  for (const auto& [id, stamp] : project.hash_stamps) EXPECT_EQ(one.file_stamps.at(id), stamp);
  EXPECT_EQ(four.masks, one.masks);
  EXPECT_EQ(one.masks.size(), 3u);
}

TEST(ScanSnapshotCopy, EachMaskIdIsListedOnceFromTheCacheOrForLoading) {
  const auto image = testing::image("a.jpg");
  editing::AnnotationLists by_image;
  // m1 is used twice but listed once, to be loaded at 640 by 480. m2 is in the cache, so it needs
  // no load, and the box adds nothing.
  by_image[image.id] = {testing::mask_on(image.id, "m1"), testing::mask_on(image.id, "m1"),
                        testing::mask_on(image.id, "m2"), testing::box_on(image.id)};
  editing::TextMap<image_engine::mask::MaskTiles> cache;
  cache.emplace("m2", image_engine::mask::MaskTiles(640, 480));
  const auto list = masks_to_check(by_image, cache);
  EXPECT_EQ(list, (std::vector<MaskToCheck>{{MaskToCheck::Load{"m1", 640, 480}}, {MaskToCheck::Cached{"m2", true}}}));
}

}  // namespace
}  // namespace kestrova::desktop::commands::validation
