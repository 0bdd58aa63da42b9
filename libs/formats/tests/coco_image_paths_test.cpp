// Where a COCO file's images are found in the layouts that split annotation files by subset, and
// which split each image takes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrova/formats/coco/detection.hpp"
#include "kestrova/formats/coco/polygon.hpp"
#include "support/coco_fixtures.hpp"

namespace kestrova::formats::coco {
namespace {

namespace fs = std::filesystem;
using domain::DatasetSplit;
using testing::write_png;

// The subset is what stands between a known prefix and ".json", with its case and inner
// underscores kept, as in my_set. "keypoints_" alone is no such prefix, and ".JSON" does not
// match. The rows with one and two extra dots would give "." and "..", which are folders of
// another kind and so count as no subset. A subset may still name no split: "default" has a folder
// name but stays Unassigned.
TEST(CocoSubset, TheNameBetweenInstancesAndJsonNamesTheFolderAndTheSplit) {
  struct Case {
    const char* file;
    std::optional<std::string> subset;
    DatasetSplit split;
  };
  const Case cases[] = {
      {"a/instances_train2017.json", "train2017", DatasetSplit::Train},
      {"instances_val2017.json", "val2017", DatasetSplit::Validation},
      {"instances_test2017.json", "test2017", DatasetSplit::Test},
      {"annotations/instances_val.json", "val", DatasetSplit::Validation},
      {"instances_Training.json", "Training", DatasetSplit::Train},
      {"instances_default.json", "default", DatasetSplit::Unassigned},
      {"instances_train2014.json", "train2014", DatasetSplit::Train},
      {"instances_val2014.json", "val2014", DatasetSplit::Validation},
      {"annotations/person_keypoints_train2017.json", "train2017", DatasetSplit::Train},
      {"person_keypoints_val2014.json", "val2014", DatasetSplit::Validation},
      {"panoptic_val2017.json", "val2017", DatasetSplit::Validation},
      {"captions_train2017.json", "train2017", DatasetSplit::Train},
      {"image_info_test-dev2017.json", "test-dev2017", DatasetSplit::Test},
      {"instances_my_set.json", "my_set", DatasetSplit::Unassigned},
      {"person_keypoints_.json", std::nullopt, DatasetSplit::Unassigned},
      {"keypoints_train2017.json", std::nullopt, DatasetSplit::Unassigned},
      {"instances_x.json", "x", DatasetSplit::Unassigned},
      {"instances_.json", std::nullopt, DatasetSplit::Unassigned},
      {"instances_..json", std::nullopt, DatasetSplit::Unassigned},
      {"instances_...json", std::nullopt, DatasetSplit::Unassigned},
      {"train/_annotations.coco.json", std::nullopt, DatasetSplit::Unassigned},
      {"instances.json", std::nullopt, DatasetSplit::Unassigned},
      {"instances_train.JSON", std::nullopt, DatasetSplit::Unassigned},
  };
  for (const auto& c : cases) {
    // Both functions look at the file's name and not at its folders: train/_annotations.coco.json
    // gives neither a subset nor a split, although it lies in train/.
    EXPECT_EQ(detection::subset_folder_name(c.file), c.subset) << c.file;
    EXPECT_EQ(detection::split_of_annotation_file(c.file), c.split) << c.file;
  }
}

// A dataset folder with its annotations/ folder; the images folder is the root or images/.
class SubsetFolders : public ::testing::Test {
 protected:
  // The dataset sits one level below the temporary folder, which leaves room for files that are
  // outside the root but still cleaned up with it.
  fs::path root() const { return dir_.path() / "data"; }
  fs::path annotations(std::string_view name) const { return root() / "annotations" / name; }
  // Gives the path to open and, second, the same place relative to the images folder, written with
  // slashes. The annotation file is passed as a path alone; several tests resolve against files
  // they never create.
  std::pair<fs::path, std::string> resolve(const fs::path& images, std::string_view file, std::string_view name) const {
    return detection::resolve_image_path(root(), images, annotations(file), name);
  }

  test_support::TempDir dir_{"coco-subsets"};
};

// Each image is placed to settle one question of order. c.png lies both in images/ and in
// images/val/, and the images folder itself wins. d.png lies in annotations/ and in val/, and the
// annotation file's folder wins. The others lie in one place each, or, like x.png, nowhere.
TEST_F(SubsetFolders, TheSubsetFolderBeneathTheImagesFolderThenBeneathTheRoot) {
  write_png(root() / "train2017" / "a.png", 2, 2);
  write_png(root() / "images" / "val" / "b.png", 2, 2);
  write_png(root() / "images" / "val" / "c.png", 2, 2);
  write_png(root() / "images" / "c.png", 2, 2);
  write_png(root() / "annotations" / "d.png", 2, 2);
  write_png(root() / "val" / "d.png", 2, 2);
  struct Case {
    fs::path images;
    const char* file;
    const char* name;
    fs::path full;
    std::string relative;
  };
  const Case cases[] = {
      // COCO 2017: the root is the images folder, so "." as the caller joins it.
      {root() / ".", "instances_train2017.json", "a.png", root() / "." / "train2017" / "a.png", "train2017/a.png"},
      {root(), "instances_train2017.json", "a.png", root() / "train2017" / "a.png", "train2017/a.png"},
      {root() / "images", "instances_val.json", "b.png", root() / "images" / "val" / "b.png", "val/b.png"},
      // The images folder and the annotation file's folder come first, as before.
      {root() / "images", "instances_val.json", "c.png", root() / "images" / "c.png", "c.png"},
      {root(), "instances_val.json", "d.png", root() / "annotations" / "d.png", "annotations/d.png"},
      // Beneath the root but outside the images folder: a path that leaves it, so refused.
      {root() / "images", "instances_train2017.json", "a.png", root() / "train2017" / "a.png", "../train2017/a.png"},
      // No such image anywhere, or a file whose name gives no subset: the images folder's path.
      {root(), "instances_val.json", "x.png", root() / "x.png", "x.png"},
      {root() / "images", "annotations.json", "b.png", root() / "images" / "b.png", "b.png"},
      {root() / "images", "instances_..json", "b.png", root() / "images" / "b.png", "b.png"},
  };
  for (const auto& c : cases) {
    // The full path is compared part by part, so a "." in the images folder must come back in it,
    // while the relative path must not show it.
    const auto [full, relative] = resolve(c.images, c.file, c.name);
    EXPECT_EQ(full, c.full) << c.images << " " << c.file << " " << c.name;
    EXPECT_EQ(relative, c.relative) << c.images << " " << c.file << " " << c.name;
  }
}

// The COCO tools and dataset converters write the split folder in a letter case of their own.
TEST_F(SubsetFolders, TheSubsetFolderInAnyLetterCase) {
  // These folders differ in letter case alone, so the test needs a file system that keeps TRAIN,
  // Train and train apart. No single folder holds all the images, which shows that the search
  // moves on when a matching folder lacks the one asked for.
  write_png(root() / "TRAIN2017" / "a.png", 2, 2);
  write_png(root() / "Val2017" / "b.png", 2, 2);
  write_png(root() / "images" / "TRAIN" / "c.png", 2, 2);
  write_png(root() / "images" / "train" / "d.png", 2, 2);
  write_png(root() / "images" / "Train" / "e.png", 2, 2);
  write_png(root() / "images" / "TRAIN" / "e.png", 2, 2);
  write_png(root() / "images" / "VAL" / "f.png", 2, 2);
  write_png(root() / "images" / "val" / "g.png", 2, 2);
  fs::create_directories(root() / "annotations");
  struct Case {
    fs::path images;
    const char* file;
    const char* name;
    std::string relative;
  };
  // For instances_train.json, e.png is missing from train/ but present in both TRAIN/ and Train/;
  // "R" sorts before "r" by byte, so TRAIN/ is taken. For instances_Val.json there is no Val/
  // folder, and VAL/ is tried before val/, so g.png is found in the second of them.
  const Case cases[] = {
      {root(), "instances_train2017.json", "a.png", "TRAIN2017/a.png"},
      {root(), "instances_val2017.json", "b.png", "Val2017/b.png"},
      {root(), "person_keypoints_train2017.json", "a.png", "TRAIN2017/a.png"},
      {root() / "images", "instances_train.json", "c.png", "TRAIN/c.png"},
      {root() / "images", "instances_TRAIN.json", "d.png", "train/d.png"},
      // The spelling of the file's name first, then every other spelling in byte order.
      {root() / "images", "instances_train.json", "d.png", "train/d.png"},
      {root() / "images", "instances_train.json", "e.png", "TRAIN/e.png"},
      {root() / "images", "instances_Val.json", "f.png", "VAL/f.png"},
      {root() / "images", "instances_Val.json", "g.png", "val/g.png"},
      // A name that is no spelling of the subset is not taken.
      {root(), "instances_train2014.json", "a.png", "a.png"},
  };
  for (const auto& c : cases) {
    const auto [full, relative] = resolve(c.images, c.file, c.name);
    EXPECT_EQ(relative, c.relative) << c.file << " " << c.name;
    // A relative path without a slash is the fallback into the images folder, where no file
    // exists, so only the found ones are checked on disk.
    if (c.relative.find('/') != std::string::npos) {
      EXPECT_TRUE(fs::is_regular_file(full)) << full;
    }
  }
}

// Keypoint files are read as instance files are, and one diagnostic says the keypoints are not.
TEST_F(SubsetFolders, KeypointFilesGiveTheirBoxesOrPolygonsAndSayKeypointsAreNotRead) {
  write_png(root() / "images" / "train2017" / "a.png", 4, 3);
  write_png(root() / "images" / "val2017" / "b.png", 4, 3);
  // Each annotation has a box, a polygon and keypoints at once, so the same files serve both
  // importers and the importer decides which geometry comes out.
  const auto file = [&](std::string_view name, std::string_view image) {
    const fs::path path = annotations(name);
    test_support::write_bytes(
        path, std::string(R"({"images": [{"id": 1, "file_name": ")") + std::string(image) +
                  R"("}], "annotations": [{"image_id": 1, "category_id": 1, "bbox": [0, 0, 2, 2], )"
                  R"("segmentation": [[0, 0, 2, 0, 2, 2]], "num_keypoints": 1, "keypoints": [1, 1, 2]}], )"
                  R"("categories": [{"id": 1, "name": "person", "keypoints": ["nose"], "skeleton": []}]})");
    return path;
  };
  const std::vector<fs::path> files{file("person_keypoints_train2017.json", "a.png"),
                                    file("person_keypoints_val2017.json", "b.png")};
  const auto user = domain::UserId::generate();
  // The images are named without their folder, so finding train2017/a.png also shows that the
  // subset of a person_keypoints_ file is used in the search.
  for (const bool polygons : {false, true}) {
    const auto result = polygons ? polygon::import_coco_polygon_multi_controlled(root(), root() / "images", files, {}, user)
                                 : detection::import_coco_detection_multi_controlled(root(), root() / "images", files, {}, user);
    ASSERT_EQ(result.images.size(), 2u) << polygons;
    EXPECT_EQ(result.images[0].relative_path, "train2017/a.png");
    EXPECT_EQ(result.images[0].split, DatasetSplit::Train);
    EXPECT_EQ(result.images[1].split, DatasetSplit::Validation);
    ASSERT_EQ(result.annotations.size(), 2u) << polygons;
    EXPECT_EQ(result.annotations[0].geometry.is<domain::Geometry::Polygon>(), polygons);
    // Two keypoint files are read but one warning is given, under the name of the first.
    ASSERT_EQ(result.diagnostics.size(), 1u) << polygons;
    EXPECT_EQ(result.diagnostics[0].severity, ImportSeverity::Warning);
    EXPECT_EQ(result.diagnostics[0].file, "person_keypoints_train2017.json");
    EXPECT_EQ(result.diagnostics[0].message,
              std::string("keypoints are not read: each annotation of the keypoint files is imported as its ") +
                  (polygons ? "polygon" : "box") + " alone");
  }
  // Instance files say nothing of keypoints, whatever their annotations hold.
  const fs::path instances = annotations("instances_train2017.json");
  // The content is the same, keypoints included, and only the name changes, so it is the file's
  // name that brings the warning.
  fs::copy_file(files[0], instances);
  const auto plain = detection::import_coco_detection_multi_controlled(root(), root() / "images",
                                                                       std::vector{instances}, {}, user);
  EXPECT_EQ(plain.annotations.size(), 1u);
  EXPECT_TRUE(plain.diagnostics.empty());
}

// The links make a.png reachable by name in both places where a subset folder is looked for,
// beneath the root and beneath images/. In each case the answer falls back to the images folder's
// own path, which does not go through the link.
TEST_F(SubsetFolders, NeverOutsideTheRootThroughALinkOrADotDotSubset) {
  write_png(dir_.path() / "outside" / "a.png", 2, 2);
  // This file is bait for the subset "..": looked up beneath the root, "../b.png" would reach it.
  write_png(dir_.path() / "b.png", 2, 2);
  fs::create_directories(root() / "annotations");
  fs::create_directory_symlink(dir_.path() / "outside", root() / "train2017");
  fs::create_directories(root() / "images");
  fs::create_directory_symlink(dir_.path() / "outside", root() / "images" / "val2017");
  EXPECT_EQ(resolve(root(), "instances_train2017.json", "a.png").first, root() / "a.png");
  EXPECT_EQ(resolve(root() / "images", "instances_val2017.json", "a.png").first, root() / "images" / "a.png");
  EXPECT_EQ(resolve(root() / "images", "instances_...json", "b.png").first, root() / "images" / "b.png");
  // A link that stays inside the root is followed.
  write_png(root() / "frames" / "c.png", 2, 2);
  // The relative path keeps the link's name, test2017, and not frames, the folder it points to.
  fs::create_directory_symlink(root() / "frames", root() / "test2017");
  EXPECT_EQ(resolve(root(), "instances_test2017.json", "c.png").second, "test2017/c.png");
}

// The import of COCO 2017's layout and of flat images: every image found, each in the split its
// path names, else the split its annotation file names; one outside the images folder refused.
TEST_F(SubsetFolders, TheImportTakesTheSplitFromThePathElseFromTheFile) {
  write_png(root() / "train2017" / "a.png", 4, 3);
  write_png(root() / "val2017" / "b.png", 4, 3);
  write_png(root() / "train2017" / "val" / "c.png", 4, 3);
  write_png(root() / "d.png", 4, 3);
  // The three files have no annotations or categories, so the results depend on image paths and
  // splits alone.
  const auto file = [&](std::string_view name, std::string_view images) {
    const fs::path path = annotations(name);
    test_support::write_bytes(path, std::string(R"({"images": [)") + std::string(images) +
                                        R"(], "annotations": [], "categories": []})");
    return path;
  };
  // d.png lies directly in the root and is listed in two files. Its path names no split, so each
  // file supplies its own: Train from instances_train2017.json and none from
  // instances_default.json.
  const std::vector<fs::path> files{
      file("instances_train2017.json",
           R"({"id": 1, "file_name": "a.png"}, {"id": 2, "file_name": "val/c.png"}, {"id": 3, "file_name": "d.png"})"),
      file("instances_val2017.json", R"({"id": 1, "file_name": "b.png"})"),
      file("instances_default.json", R"({"id": 1, "file_name": "d.png"})")};
  const auto user = domain::UserId::generate();
  for (const bool polygons : {false, true}) {
    // One importer gets the root with "." joined to it and the other the plain root; both must
    // give the same relative paths.
    const auto result = polygons ? polygon::import_coco_polygon_multi_controlled(root(), root() / ".", files, {}, user)
                                 : detection::import_coco_detection_multi_controlled(root(), root(), files, {}, user);
    // Five entries come from four files on disk, since the two listings of d.png are not merged.
    // Stopping here on another count also keeps the loop below from reading past the end.
    ASSERT_EQ(result.images.size(), 5u) << polygons;
    // Images come in the order of the annotation files and then of their entries. The inner val
    // folder of train2017/val/c.png does not make it Validation; it stays Train.
    const std::pair<std::string, DatasetSplit> want[] = {{"train2017/a.png", DatasetSplit::Train},
                                                         {"train2017/val/c.png", DatasetSplit::Train},
                                                         {"d.png", DatasetSplit::Train},
                                                         {"val2017/b.png", DatasetSplit::Validation},
                                                         {"d.png", DatasetSplit::Unassigned}};
    for (std::size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(result.images[i].relative_path, want[i].first) << i;
      EXPECT_EQ(result.images[i].split, want[i].second) << i;
    }
    EXPECT_TRUE(result.diagnostics.empty());
  }
  // With images/ as the images folder, the subset folders lie outside it.
  const auto outside = detection::import_coco_detection_multi_controlled(root(), root() / "images", files, {}, user);
  ASSERT_FALSE(outside.diagnostics.empty());
  EXPECT_EQ(outside.diagnostics.front().message, detection::kImageEscapes);
  EXPECT_EQ(outside.diagnostics.front().file, "a.png");
}

}  // namespace
}  // namespace kestrova::formats::coco
