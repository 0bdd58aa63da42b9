/*
 * Checks how an open project answers requests for the pose rows of given images, read from the
 * label files of a pose import. The fixture builds a project in a temporary folder, and the tests
 * write label files and later replace them, so that a second request shows whether rows came from
 * disk or from the cache. An answer is either none or a map from image name to rows, and the two
 * are tested apart.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "kestrova/editing/open_project.hpp"
#include "kestrova/editing/testing/corpus.hpp"
#include "kestrova/platform/log.hpp"
#include "kestrova/testing/temp_dir.hpp"

namespace kestrova::editing {
namespace {
namespace fs = std::filesystem;
using testing::image;

class PoseSourceTest : public ::testing::Test {
 protected:
  PoseSourceTest() {
    auto file = testing::project_file();
    file.source.format = "yolo_pose";
    file.source.labels_path = "labels";
    // Two keypoints of three numbers each, after the class and four box numbers, make rows of 11
    // numbers, as in kRow.
    file.pose_schema = domain::PoseSchema{2, {"head", "tail"}, {}};
    fs::create_directories(dir.path() / "labels");
    project = OpenProject::with_review_sets(dir.path(), file, {a, b, c}, {},
                                            project_store::review_sets::ReviewSets::empty());
  }

  // A label file under labels/ for the image; class 2 is defined, class 1 is not.
  void label(const std::string& image, const std::string& text) {
    // Cuts four characters, so names need a three-letter extension: "a.jpg" becomes "a.txt".
    // Opening truncates, so a second call replaces the file, and the temporary stream closes at
    // the end of the statement, before any read.
    std::ofstream(dir.path() / "labels" / (image.substr(0, image.size() - 4) + ".txt")) << text;
  }
  static constexpr const char* kRow = "2 0.5 0.5 0.1 0.1 0.25 0.5 2 0 0 0\n";

  // Members are initialised before the constructor body, which needs the folder and the images to
  // build the project. Being first, dir is destroyed last.
  test_support::TempDir dir;
  domain::ImageRecord a = image("a.jpg"), b = image("b.jpg"), c = image("c.jpg");
  OpenProject project;
};

TEST_F(PoseSourceTest, EachFileWithRowsIsReadOnce) {
  label("a.jpg", kRow);
  label("b.jpg", "1 0.5 0.5 0.1 0.1 0.25 0.5 2 0 0 0\n");
  label("c.jpg", std::string("\n") + kRow);
  const domain::ImageRecord* ab[] = {&a, &b};
  auto first = project.source_pose_rows_for_images(ab);
  ASSERT_TRUE(first && *first);
  // The only row of b.jpg names the undefined class 1, so b.jpg is left out of the map.
  ASSERT_EQ((*first)->size(), 1u);
  EXPECT_EQ((*first)->at("a.jpg"),
            (std::vector<SourcePoseRow>{{{{0.25, 0.5, domain::geometry::KeypointVisibility::Visible},
                                          {0, 0, domain::geometry::KeypointVisibility::NotLabeled}},
                                         {0.5, 0.5, 0.1, 0.1},
                                         2}}));

  // a.jpg comes from the cache now; b.jpg had no rows and is read again.
  label("a.jpg", "");
  label("b.jpg", kRow);
  const domain::ImageRecord* abc[] = {&a, &b, &c};
  auto second = project.source_pose_rows_for_images(abc);
  EXPECT_EQ((*second)->size(), 3u);
  // The file is empty by now, so this one row can only come from the cache.
  EXPECT_EQ((*second)->at("a.jpg").size(), 1u);

  const domain::ImageRecord* only_c[] = {&c};
  auto third = project.source_pose_rows_for_images(only_c);
  EXPECT_EQ((*third)->size(), 1u) << "only requested images, though the cache holds more";
  EXPECT_TRUE((*third)->contains("c.jpg"));
}

TEST_F(PoseSourceTest, NoRowsForProjectsThatAreNotPoseImports) {
  label("a.jpg", kRow);
  const domain::ImageRecord* ab[] = {&a, &b};
  auto empty = project.source_pose_rows_for_images({});
  ASSERT_TRUE(empty && *empty);
  EXPECT_TRUE((*empty)->empty());

  // The label file of a.jpg is still in this folder, so the refusal below rests on the project's
  // settings, not on a missing file.
  OpenProject detection = OpenProject::with_review_sets(dir.path(), testing::project_file(), {a, b}, {},
                                                        project_store::review_sets::ReviewSets::empty());
  EXPECT_FALSE(detection.source_pose_rows_for_images(ab));
  EXPECT_FALSE(detection.source_pose_rows_for_images({}) == std::nullopt) << "empty request: empty map";
}

TEST_F(PoseSourceTest, GoneLabelsFolderIsLoggedAndGivesNone) {
  fs::remove_all(dir.path() / "labels");
  // Must exist before the request, or the event would not be captured.
  platform::log::ScopedCapture capture;
  const domain::ImageRecord* ab[] = {&a, &b};
  EXPECT_FALSE(project.source_pose_rows_for_images(ab));
  auto events = capture.sink().find(kPoseLabelsUnavailable);
  // One event for the request, though two images were asked for.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "desktop::state");
  EXPECT_EQ(events[0].fields.at(0).second, (dir.path() / "labels").string());
}

}  // namespace
}  // namespace kestrova::editing
