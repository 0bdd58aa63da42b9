/*
 * Checks which annotation files collect_coco_json_files finds, in what order, and how split_rank
 * ranks a path. Each table row lists files to create in a temporary folder and the exact sequence
 * expected back, so an extra file, a lost one or a wrong order fails. Separate tests cover a path
 * to a single file, folders that give nothing, symbolic links and the ranking itself.
 */
#include "kestrova/formats/coco/discovery.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrova/testing/temp_dir.hpp"

namespace kestrova::formats::coco {
namespace {

namespace fs = std::filesystem;

struct Tree {
  const char* name;
  std::vector<std::string> files;     // created under the searched folder
  std::vector<std::string> expected;  // found, relative to the searched folder
  // The name is part of what is ranked. Under "pretrained" the word train occurs in every path, so
  // all files rank alike and path order decides.
  std::string searched = "dataset";   // the folder searched, under the temporary folder
};

class Discovery : public ::testing::TestWithParam<Tree> {};

TEST_P(Discovery, FindsAnnotationFilesInSplitOrder) {
  const test_support::TempDir dir("coco-discovery");
  const fs::path root = dir.path() / GetParam().searched;
  fs::create_directories(root);
  // Each file holds just an empty JSON object, so the expected lists rest on names and places, not
  // on content.
  for (const auto& f : GetParam().files) test_support::write_bytes(root / f, "{}");
  std::vector<std::string> found;
  for (const auto& p : collect_coco_json_files(root)) {
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(p.parent_path().string().rfind(root.string(), 0), 0u) << "paths carry the searched folder";
    found.push_back(p.lexically_relative(root).string());
  }
  EXPECT_EQ(found, GetParam().expected);
}

// Split rank comes before path order, so test, valid and train folders come back as train, valid,
// test. Ties are ordered by path component: a/x.coco.json precedes a.coco.json, although '.' sorts
// before '/' in plain text. Person keypoint files are expected only where no other annotation file
// is found.
INSTANTIATE_TEST_SUITE_P(
    Table, Discovery,
    ::testing::Values(
        Tree{"SplitSubfolders",
             {"test/_annotations.coco.json", "valid/_annotations.coco.json", "train/_annotations.coco.json"},
             {"train/_annotations.coco.json", "valid/_annotations.coco.json", "test/_annotations.coco.json"}},
        Tree{"TrainBeforeVal", {"instances_val2017.json", "instances_train2017.json"},
             {"instances_train2017.json", "instances_val2017.json"}},
        Tree{"NoSplitWordsInPathOrder", {"instances.json", "annotations.json"}, {"annotations.json", "instances.json"}},
        Tree{"SubfolderComponentBeforeLongerName", {"a.coco.json", "a/x.coco.json"}, {"a/x.coco.json", "a.coco.json"}},
        Tree{"NeverTwoFoldersDown", {"annotations/train/x.coco.json", "annotations/y.coco.json"},
             {"annotations/y.coco.json"}},
        Tree{"HiddenSubfolderNotEnteredHiddenFileTaken", {".cache/instances.json", "._train.coco.json"},
             {"._train.coco.json"}},
        Tree{"NamesComparedByteForByte",
             {"Instances.json", "instances.JSON", "instances_.json", ".coco.json", "labels.json", "x.json"},
             {".coco.json", "instances_.json"}},
        Tree{"SearchedFolderNamedPretrainedRanksAllAsTraining",
             {"test/_annotations.coco.json", "valid/_annotations.coco.json", "a.coco.json"},
             {"a.coco.json", "test/_annotations.coco.json", "valid/_annotations.coco.json"},
             "pretrained"},
        Tree{"KeypointFilesAlone",
             {"annotations/person_keypoints_val2017.json", "annotations/person_keypoints_train2017.json"},
             {"annotations/person_keypoints_train2017.json", "annotations/person_keypoints_val2017.json"}},
        Tree{"KeypointFilesBesideInstanceFilesAreLeftOut",
             {"annotations/person_keypoints_train2017.json", "annotations/instances_train2017.json",
              "annotations/person_keypoints_val2017.json", "annotations/instances_val2017.json"},
             {"annotations/instances_train2017.json", "annotations/instances_val2017.json"}},
        Tree{"KeypointFilesBesideAnyOtherAnnotationFile", {"person_keypoints_train.json", "a/_annotations.coco.json"},
             {"a/_annotations.coco.json"}},
        Tree{"PanopticAndCaptionFilesAreNotAnnotationFiles",
             {"panoptic_train2017.json", "captions_train2017.json", "Person_keypoints_train2017.json"}, {}},
        Tree{"BothWords", {"val_test/x.coco.json", "train_test/x.coco.json", "testing/x.coco.json"},
             {"train_test/x.coco.json", "val_test/x.coco.json", "testing/x.coco.json"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Discovery, AFileIsTakenWhateverItsNameAndAnUnreadableFolderGivesNothing) {
  const test_support::TempDir dir("coco-discovery");
  test_support::write_bytes(dir / "labels.json", "{}");
  // A file named directly is returned even though labels.json is not a name the folder search
  // accepts.
  EXPECT_EQ(collect_coco_json_files(dir / "labels.json"), std::vector<fs::path>{dir / "labels.json"});
  EXPECT_TRUE(collect_coco_json_files(dir / "missing").empty());
  // The folder does hold labels.json, so the empty result shows that the search applies its name
  // rules.
  EXPECT_TRUE(collect_coco_json_files(dir.path()).empty());
}

TEST(Discovery, LinksAreFollowedAndDanglingOnesPassedOver) {
  const test_support::TempDir dir("coco-discovery");
  const fs::path root = dir / "dataset";
  // Both real files lie outside the searched folder, so they can be found only through the links.
  test_support::write_bytes(dir / "elsewhere" / "train" / "instances.json", "{}");
  test_support::write_bytes(dir / "real.json", "{}");
  fs::create_directories(root);
  fs::create_directory_symlink(dir / "elsewhere" / "train", root / "train");
  fs::create_symlink(dir / "real.json", root / "annotations.json");
  fs::create_symlink(dir / "nowhere.json", root / "instances.json");
  // The expected paths are those of the links, not their targets. The train folder ranks first,
  // annotations.json has no split word, and the dangling instances.json is absent.
  EXPECT_EQ(collect_coco_json_files(root),
            (std::vector<fs::path>{root / "train" / "instances.json", root / "annotations.json"}));
}

// Ranks are 0 for train, 1 for val, 2 for test and 3 for none. The order of the words counts, not
// their place in the path: val_test gives 1 because val is tried before test. TRAIN shows that
// case is ignored.
TEST(SplitRank, FirstWordThatHoldsDecides) {
  EXPECT_EQ(split_rank("/d/TRAIN/x.json"), 0);
  EXPECT_EQ(split_rank("/d/valid/x.json"), 1);
  EXPECT_EQ(split_rank("/d/val_test/x.json"), 1);
  EXPECT_EQ(split_rank("/d/train_test/x.json"), 0);
  EXPECT_EQ(split_rank("/d/test/x.json"), 2);
  EXPECT_EQ(split_rank("/d/other/x.json"), 3);
}

}  // namespace
}  // namespace kestrova::formats::coco
