/*
 * Checks how an OpenProject serves pose rows read from the labels its images were imported with.
 * The fixture passes in a reader that counts its reads per image, so a test can tell a cached
 * answer from a fresh one. The labels folder has to exist on disk, as the project looks for it
 * before it calls the reader.
 */
#include <gtest/gtest.h>

#include <map>

#include "kestrova/platform/log.hpp"
#include "project/fixture.hpp"
#include "project/open_project.hpp"
#include "project/temp_dir.hpp"

namespace kestrova::desktop::state {
namespace {
namespace fs = std::filesystem;
using testing::image;

class PoseSourceTest : public ::testing::Test {
 protected:
  PoseSourceTest() {
    auto file = testing::project_file();
    file.source.format = "yolo_pose";
    file.source.labels_path = "labels";
    // Two keypoints: the reader below expects this count back as its third argument.
    file.pose_schema = domain::PoseSchema{2, {"head", "tail"}, {}};
    fs::create_directories(dir.path() / "labels");
    project = OpenProject::with_review_sets(dir.path(), file, {a, b, c}, {},
                                            project_store::review_sets::ReviewSets::empty());
  }

  // Rows for a.jpg and c.jpg; none for b.jpg.
  PoseRowReader reader() {
    return [this](std::span<const domain::ImageRecord* const> images, const fs::path& labels, std::uint32_t keypoints,
                  const std::set<std::uint32_t>& classes) {
      EXPECT_EQ(labels, dir.path() / "labels");
      EXPECT_EQ(keypoints, 2u);
      // The constructor sets no classes, so ids 0 and 2 have to come with testing::project_file().
      EXPECT_EQ(classes, (std::set<std::uint32_t>{0, 2}));
      SourcePoseRows rows;
      for (const domain::ImageRecord* i : images) {
        // Counted before the rows are chosen, so a read that finds nothing counts as well.
        ++reads[i->relative_path];
        // b.jpg gets an empty list rather than no key, and the project must still leave it out of
        // its answer.
        if (i->relative_path != "b.jpg") rows[i->relative_path] = {SourcePoseRow{{}, {0.5, 0.5, 0.1, 0.1}, 0}};
        else rows[i->relative_path] = {};
      }
      return rows;
    };
  }

  testing::ScratchDir dir;
  domain::ImageRecord a = image("a.jpg"), b = image("b.jpg"), c = image("c.jpg");
  OpenProject project;
  std::map<std::string, int> reads;
};

TEST_F(PoseSourceTest, EachFileWithRowsIsReadOnce) {
  const domain::ImageRecord* ab[] = {&a, &b};
  auto first = project.source_pose_rows_for_images(ab, reader());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->size(), 1u);
  EXPECT_TRUE((*first)->contains("a.jpg"));

  const domain::ImageRecord* abc[] = {&a, &b, &c};
  auto second = project.source_pose_rows_for_images(abc, reader());
  // The first call read a.jpg and b.jpg. The second takes a.jpg from the cache and passes only
  // b.jpg and c.jpg to the reader.
  EXPECT_EQ(reads["a.jpg"], 1);
  EXPECT_EQ(reads["b.jpg"], 2) << "an image without rows is read again";
  EXPECT_EQ(reads["c.jpg"], 1);
  EXPECT_EQ((*second)->size(), 2u);

  const domain::ImageRecord* only_c[] = {&c};
  auto third = project.source_pose_rows_for_images(only_c, reader());
  EXPECT_EQ((*third)->size(), 1u) << "only requested images, though the cache holds more";
  EXPECT_TRUE((*third)->contains("c.jpg"));
}

TEST_F(PoseSourceTest, NoRowsForProjectsThatAreNotPoseImports) {
  const domain::ImageRecord* ab[] = {&a, &b};
  auto empty = project.source_pose_rows_for_images({}, reader());
  ASSERT_TRUE(empty && *empty);
  EXPECT_TRUE((*empty)->empty());

  OpenProject detection = OpenProject::with_review_sets(dir.path(), testing::project_file(), {a, b}, {},
                                                        project_store::review_sets::ReviewSets::empty());
  EXPECT_FALSE(detection.source_pose_rows_for_images(ab, reader()));
  // An empty request succeeds even here, while the line above gets nothing for the same project
  // once images are named.
  EXPECT_FALSE(detection.source_pose_rows_for_images({}, reader()) == std::nullopt) << "empty request: empty map";
  EXPECT_TRUE(reads.empty());
}

TEST_F(PoseSourceTest, GoneLabelsFolderIsLoggedAndGivesNone) {
  // Removed after the project was opened, so the folder must be checked at the time of the
  // request.
  fs::remove_all(dir.path() / "labels");
  // Has to be in place before the call whose event it collects.
  platform::log::ScopedCapture capture;
  const domain::ImageRecord* ab[] = {&a, &b};
  EXPECT_FALSE(project.source_pose_rows_for_images(ab, reader()));
  auto events = capture.sink().find(kPoseLabelsUnavailable);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "desktop::state");
  EXPECT_EQ(events[0].fields.at(0).second, (dir.path() / "labels").string());
  EXPECT_TRUE(reads.empty());
}

}  // namespace
}  // namespace kestrova::desktop::state
