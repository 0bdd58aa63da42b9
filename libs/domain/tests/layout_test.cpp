#include "kestrova/domain/layout.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "kestrova/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kestrova::domain;
using namespace kestrova::domain::layout;
using Outcome = SplitDirOutcome::Kind;

TEST(PathComponents, FollowTheDotRules) {
  using K = PathComponent::Kind;
  struct Case {
    const char* path;
    std::vector<PathComponent> parts;
  };
  const Case cases[] = {
      {"a//b/", {{K::Normal, "a"}, {K::Normal, "b"}}},
      {"./a/./b", {{K::CurDir, "."}, {K::Normal, "a"}, {K::Normal, "b"}}},
      {"/./a", {{K::Root, "/"}, {K::Normal, "a"}}},
      {"../a/../b", {{K::ParentDir, ".."}, {K::Normal, "a"}, {K::ParentDir, ".."}, {K::Normal, "b"}}},
      {"//x", {{K::Root, "/"}, {K::Normal, "x"}}},
      {".", {{K::CurDir, "."}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(path_components(c.path), c.parts) << c.path;
  EXPECT_TRUE(starts_with_components("/data/a/b", "/data/a/"));
  EXPECT_FALSE(starts_with_components("/data/ab", "/data/a"));
}

TEST(SplitNames, AsciiCaseInsensitive) {
  for (const char* yes : {"Train", "VALID", "Testing", "training", "val", "validation", "test", "train2017",
                          "VAL2017", "test2017", "train2014", "Val2014", "TEST2014", "test2015", "test-dev2017",
                          "Test-Dev2015"})
    EXPECT_TRUE(is_split_dir_name(yes)) << yes;
  for (const char* no : {"trains", "dev", "", "vál", "train2015", "val2018", "train2017x", "2017", "test-dev",
                         "testdev2017", "minival2014", "unlabeled2017"})
    EXPECT_FALSE(is_split_dir_name(no)) << no;
}

TEST(SplitFromPath, FirstSplitNameWins) {
  struct Case {
    const char* path;
    DatasetSplit split;
  };
  const Case cases[] = {
      {"images/train/a.jpg", DatasetSplit::Train},        {"TEST/a.jpg", DatasetSplit::Test},
      {"validation_set/a.jpg", DatasetSplit::Unassigned}, {"data/test", DatasetSplit::Test},
      {"train/val/a.jpg", DatasetSplit::Train},           {"data/Validation/x.png", DatasetSplit::Validation},
      {"../val/x.png", DatasetSplit::Validation},         {"", DatasetSplit::Unassigned},
      {"train2017/a.jpg", DatasetSplit::Train},           {"images/val2017/a.jpg", DatasetSplit::Validation},
      {"test2017/a.jpg", DatasetSplit::Test},             {"coco2017/a.jpg", DatasetSplit::Unassigned},
      {"TRAIN2014/a.jpg", DatasetSplit::Train},           {"images/val2014/a.jpg", DatasetSplit::Validation},
      {"test-dev2017/a.jpg", DatasetSplit::Test},         {"Train2017/val/a.jpg", DatasetSplit::Train},
  };
  for (const auto& c : cases) EXPECT_EQ(split_from_path(c.path), c.split) << c.path;
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_ / "data";
    fs::create_directories(root_);
  }
  void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "";
  }
  kestrova::test_support::TempDir tmp_{"kestrova-layout"};
  const fs::path dir_ = tmp_.path();
  fs::path root_;
};

using LabelPath = TempDir;

TEST_F(LabelPath, SiblingLabelsTreeOrBesideTheImage) {
  // No labels folder: beside the image.
  EXPECT_EQ(label_path_for(root_, "train/images/a.jpg"), root_ / "train/images/a.txt");
  // A labels sibling folder makes the labels tree the answer, even before the file exists.
  fs::create_directories(root_ / "train/labels");
  EXPECT_EQ(label_path_for(root_, "train/images/a.jpg"), root_ / "train/labels/a.txt");
  // An existing file beside the image wins over the labels folder.
  touch(root_ / "train/images/b.txt");
  EXPECT_EQ(label_path_for(root_, "train/images/b.jpg"), root_ / "train/images/b.txt");
  // Only the deepest image folder name is replaced, case-insensitively.
  fs::create_directories(root_ / "images/x/labels");
  EXPECT_EQ(label_path_for(root_, "images/x/images/c.jpg"), root_ / "images/x/labels/c.txt");
  fs::create_directories(root_ / "Images/labels");
  EXPECT_EQ(label_path_for(root_, "Images/IMG/x.jpg"), root_ / "Images/labels/x.txt");
  fs::create_directories(root_ / "labels");
  EXPECT_EQ(label_path_for(root_, "JPEGImages/b.png"), root_ / "labels/b.txt");
  // The image folder name as the last component is the file itself.
  EXPECT_EQ(label_path_for(root_, "images"), root_ / "images.txt");
  // Extension rules: none is added to, the last dot is replaced, a leading dot is no extension.
  EXPECT_EQ(label_path_for(root_, "a/noext"), root_ / "a/noext.txt");
  EXPECT_EQ(label_path_for(root_, "a/b.tar.gz"), root_ / "a/b.tar.txt");
  EXPECT_EQ(label_path_for(root_, "a/.hidden"), root_ / "a/.hidden.txt");
}

using ResolveSplitDir = TempDir;

TEST_F(ResolveSplitDir, InsideBeatsOutsideAndFallbackIsUsedOnlyForDottedEntries) {
  // ../train/images from a description at the root: the parent's folder is outside, the root's
  // own folder is inside and wins.
  fs::create_directories(dir_ / "train/images");
  auto outside_only = resolve_split_dir(root_, root_, root_, "../train/images");
  EXPECT_EQ(outside_only.kind, Outcome::Outside);
  EXPECT_EQ(outside_only.path, fs::canonical(dir_ / "train/images"));

  fs::create_directories(root_ / "train/images");
  auto inside = resolve_split_dir(root_, root_, root_, "../train/images");
  EXPECT_EQ(inside.kind, Outcome::Inside);
  EXPECT_EQ(inside.path, fs::canonical(root_ / "train/images"));

  // A plain entry is looked up under the base only.
  fs::path base = root_ / "base";
  fs::path fallback = root_ / "fallback";
  fs::create_directories(base);
  fs::create_directories(fallback / "images/val");
  EXPECT_EQ(resolve_split_dir(root_, base, fallback, "images/val").kind, Outcome::NotFound);
  // With a leading "." the remainder is also tried under the fallback base.
  auto dotted = resolve_split_dir(root_, base, fallback, "./images/val");
  EXPECT_EQ(dotted.kind, Outcome::Inside);
  EXPECT_EQ(dotted.path, fs::canonical(fallback / "images/val"));
  // Only ".." components: the single candidate base/.. (the root itself here).
  EXPECT_EQ(resolve_split_dir(root_, base, fallback, "..").path, fs::canonical(root_));
  // A file is not a folder.
  touch(root_ / "list.d");
  EXPECT_EQ(resolve_split_dir(root_, root_, root_, "list.d").kind, Outcome::NotFound);
}

TEST_F(ResolveSplitDir, AbsoluteEntriesLinksAndSimilarNames) {
  fs::create_directories(root_ / "val");
  auto absolute = resolve_split_dir(root_, dir_, dir_, (root_ / "val").string());
  EXPECT_EQ(absolute.kind, Outcome::Inside);
  // Absolute entry: no other candidate, so the base is never consulted.
  EXPECT_EQ(resolve_split_dir(root_, root_, root_, "/nonexistent-kestrova/val").kind, Outcome::NotFound);

  // A link inside the root that leads out of it counts as outside.
  fs::create_directories(dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", root_ / "link");
  auto linked = resolve_split_dir(root_, root_, root_, "link");
  EXPECT_EQ(linked.kind, Outcome::Outside);
  EXPECT_EQ(linked.path, fs::canonical(dir_ / "elsewhere"));

  // A sibling whose name only starts with the root's name is outside (components, not text).
  fs::create_directories(dir_ / "data2/train");
  auto sibling = resolve_split_dir(root_, root_, root_, "../data2/train");
  EXPECT_EQ(sibling.kind, Outcome::Outside);
}

TEST_F(ResolveSplitDir, RootThatCannotBeCanonicalisedIsUsedAsGiven) {
  fs::path missing_root = dir_ / "missing";
  fs::create_directories(dir_ / "train");
  // The candidate exists, the root does not: compared with the root's text unchanged.
  auto result = resolve_split_dir(missing_root, dir_, dir_, "train");
  EXPECT_EQ(result.kind, Outcome::Outside);
  auto within = resolve_split_dir(fs::canonical(dir_), dir_, dir_, "train");
  EXPECT_EQ(within.kind, Outcome::Inside);
}

}  // namespace
