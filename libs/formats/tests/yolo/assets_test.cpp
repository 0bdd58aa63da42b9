/*
 * Checks enumerate_yolo_assets, which walks an images folder and returns, for each image, its
 * path, the path of its label file and its dataset split. The split comes from the folders named
 * in data.yaml when one of them holds the image, and otherwise from the names of the image's own
 * folders. The fixture builds a small tree in a temporary folder, and its helpers write the
 * description, run the listing and reduce the result to what a test compares. Results are sorted
 * by path, so tests can pick assets by index.
 */
#include "kestrova/formats/yolo/assets.hpp"

#include <gtest/gtest.h>

#include "kestrova/testing/temp_dir.hpp"

namespace kestrova::formats::yolo::assets {
namespace {

namespace fs = std::filesystem;
using domain::DatasetSplit;
using test_support::TempDir;
using test_support::write_bytes;

class AssetsTest : public ::testing::Test {
 protected:
  // The content is a single letter, because files are listed by their extension and not by what
  // they hold.
  void image(const std::string& rel) { write_bytes(dir / rel, "x"); }
  fs::path root() const { return dir.path(); }

  // Without a yaml text no description is passed, so folder names alone decide the splits. An
  // empty images argument makes the dataset root itself the images folder.
  std::vector<YoloAsset> list(std::optional<std::string> yaml = std::nullopt, std::string images = "images") {
    std::optional<fs::path> yaml_path;
    if (yaml) {
      write_bytes(dir / "data.yaml", *yaml);
      yaml_path = dir / "data.yaml";
    }
    auto r = enumerate_yolo_assets(root(), root() / images, root() / "labels", yaml_path);
    EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
    return r ? *r : std::vector<YoloAsset>{};
  }
  // Gives the error text, or a marker when the listing succeeds, so an accepted description shows
  // up as a readable mismatch.
  std::string failure(const std::string& yaml) {
    write_bytes(dir / "data.yaml", yaml);
    auto r = enumerate_yolo_assets(root(), root() / "images", root() / "labels", dir / "data.yaml");
    return r ? "<listed>" : r.error().to_string();
  }
  static std::vector<std::pair<std::string, DatasetSplit>> splits(const std::vector<YoloAsset>& assets) {
    std::vector<std::pair<std::string, DatasetSplit>> out;
    for (const auto& a : assets) out.emplace_back(a.relative_path, a.split);
    return out;
  }

  TempDir dir;
};

TEST_F(AssetsTest, SplitsFromFolderNamesAndLabelPaths) {
  for (const char* rel : {"images/train/a.jpg", "images/Val/b.png", "images/training/c.jpg", "images/d.jpg",
                          "images/notes.txt", "images/e.JPEG"})
    image(rel);
  auto assets = list();
  // The name Val matches in any case, but training is not train and stays unassigned. Capitals
  // sort before small letters, so Val/b.png comes first.
  EXPECT_EQ(splits(assets),
            (std::vector<std::pair<std::string, DatasetSplit>>{{"Val/b.png", DatasetSplit::Validation},
                                                               {"d.jpg", DatasetSplit::Unassigned},
                                                               {"e.JPEG", DatasetSplit::Unassigned},
                                                               {"train/a.jpg", DatasetSplit::Train},
                                                               {"training/c.jpg", DatasetSplit::Unassigned}}));
  // No label file exists in this tree: the path is built from the image's relative path with the
  // extension replaced by .txt.
  EXPECT_EQ(assets[0].label_path, root() / "labels/Val/b.txt");
  EXPECT_EQ(assets[3].label_path, root() / "labels/train/a.txt");
  EXPECT_EQ(assets[3].image_path, root() / "images/train/a.jpg");

  // Listed from the root, each relative path gains the images/ prefix. The train folder is then
  // the second component and still gives the split.
  auto whole = list(std::nullopt, "");
  ASSERT_FALSE(whole.empty());
  EXPECT_EQ(whole.back().relative_path, "images/training/c.jpg");
  EXPECT_EQ(whole[3].relative_path, "images/train/a.jpg");
  EXPECT_EQ(whole[3].split, DatasetSplit::Train);
}

TEST_F(AssetsTest, ComponentByteOrderHiddenFoldersAndLinks) {
  for (const char* rel :
       {"images/a.jpg", "images/a/b.jpg", "images/B.jpg", "images/.cache/h.jpg", "outside/o.jpg", "outside/dir/p.jpg"})
    image(rel);
  fs::create_symlink(root() / "outside/o.jpg", root() / "images/link.jpg");
  fs::create_symlink(root() / "outside/dir", root() / "images/linked_dir");
  fs::create_symlink(root() / "missing.jpg", root() / "images/broken.jpg");
  std::vector<std::string> rels;
  for (const auto& a : list()) rels.push_back(a.relative_path);
  // A linked file is listed under the link's name, while a linked folder is not entered and a
  // broken link is left out.
  EXPECT_EQ(rels, (std::vector<std::string>{".cache/h.jpg", "B.jpg", "a/b.jpg", "a.jpg", "link.jpg"}));
  // Paths are compared one component at a time. The component a is a prefix of a.jpg and sorts
  // first, although in a plain string comparison the dot would come before the slash.
  EXPECT_TRUE(component_less("images/a/b.jpg", "images/a.jpg"));
}

TEST_F(AssetsTest, ANameThatIsNotUtf8KeepsItsBytesInThePathsOnly) {
  image("images/train/a\xff.jpg");
  const auto assets = list();
  ASSERT_EQ(assets.size(), 1u);
  // The relative path must be valid text, so the byte 0xFF becomes the replacement character
  // U+FFFD. The image and label paths keep the byte, or they would name files that do not exist.
  EXPECT_EQ(assets[0].relative_path, "train/a\xEF\xBF\xBD.jpg");
  EXPECT_EQ(assets[0].image_path, (root() / "images/train/a\xff.jpg").native());
  EXPECT_EQ(assets[0].label_path, (root() / "labels/train/a\xff.txt").native());
  EXPECT_EQ(assets[0].split, DatasetSplit::Train);
}

TEST_F(AssetsTest, SplitFoldersOfTheDescriptionDeepestFirst) {
  for (const char* rel : {"images/train/a.jpg", "images/val/b.jpg", "images/extra/c.jpg", "images/test/d.jpg"})
    image(rel);
  using P = std::pair<std::string, DatasetSplit>;
  // The description has no test entry, so test/d.jpg gets its split from its folder name.
  EXPECT_EQ(splits(list("train: images/train\nval: images/val\n")),
            (std::vector<P>{{"extra/c.jpg", DatasetSplit::Unassigned},
                            {"test/d.jpg", DatasetSplit::Test},
                            {"train/a.jpg", DatasetSplit::Train},
                            {"val/b.jpg", DatasetSplit::Validation}}));
  // The same folder twice: equal depth, different splits, so the names decide.
  EXPECT_EQ(splits(list("train: images\nval: images\n"))[0].second, DatasetSplit::Unassigned);
  // Both folders hold val/b.jpg, and the deeper one wins. The description also goes before the
  // names: test/d.jpg becomes Train through the entry for images.
  EXPECT_EQ(splits(list("train: images\nval: images/val\n")),
            (std::vector<P>{{"extra/c.jpg", DatasetSplit::Train},
                            {"test/d.jpg", DatasetSplit::Train},
                            {"train/a.jpg", DatasetSplit::Train},
                            {"val/b.jpg", DatasetSplit::Validation}}));
  // Index 1 is test/d.jpg, which the train list claims despite its folder name. The missing folder
  // images/nowhere causes no failure.
  EXPECT_EQ(splits(list("path: .\ntrain: [images/extra, images/test]\ntest: "
                        "images/nowhere\n"))[1]
                .second,
            DatasetSplit::Train);
}

TEST_F(AssetsTest, SpellingsOfTheImagesFolderAndSplitFolderBoundaries) {
  for (const char* rel : {"images/train/a.jpg", "images/tr/b.jpg", "images/train2/c.jpg", "images/x.jpg"}) image(rel);
  fs::create_directory_symlink(root() / "images", root() / "linked");
  using P = std::pair<std::string, DatasetSplit>;
  // "images/tr" holds tr/b.jpg only, not train/a.jpg or train2/c.jpg.
  const std::vector<P> expected{{"tr/b.jpg", DatasetSplit::Train},
                                {"train/a.jpg", DatasetSplit::Validation},
                                {"train2/c.jpg", DatasetSplit::Unassigned},
                                {"x.jpg", DatasetSplit::Unassigned}};
  // Split folders are matched by the place they lead to, so images/tr also holds for files walked
  // through linked. The images folder itself may be a link, unlike the folders below it.
  for (const char* spelling : {"images", "images/", "./images", "images/.", "linked"}) {
    const auto assets = list("train: images/tr\nval: images/train\n", spelling);
    EXPECT_EQ(splits(assets), expected) << spelling;
    ASSERT_EQ(assets.size(), 4u);
    // The image path keeps the spelling it was given, so both sides are normalized to remove parts
    // such as a lone dot.
    EXPECT_EQ(fs::path(assets[0].image_path).lexically_normal(), (root() / spelling / "tr/b.jpg").lexically_normal())
        << spelling;
    EXPECT_EQ(assets[1].label_path, root() / "labels/train/a.txt") << spelling;
  }
}

TEST_F(AssetsTest, RefusedSplitEntriesAndFailures) {
  image("images/a.jpg");
  EXPECT_EQ(failure("val: http://x/y\n"),
            "unsupported YOLO split path http://x/y; URLs and text manifests "
            "are not supported");
  // One refused entry stops the listing even though train is valid, and the .txt ending counts in
  // any case.
  EXPECT_EQ(failure("train: images\nval: VAL.TXT\n"),
            "unsupported YOLO split path VAL.TXT; URLs and text manifests are "
            "not supported");
  TempDir elsewhere;
  // The folder has to exist, because a missing split folder is not an error and the refusal must
  // come from its location.
  fs::create_directories(elsewhere / "imgs");
  const fs::path outside = fs::canonical(elsewhere / "imgs");
  EXPECT_EQ(failure("train: " + outside.string() + "\n"),
            "YOLO split path is outside the selected dataset: " + outside.string());
  // Compares only the start of the text, since the temporary path and the parser's detail follow
  // it.
  EXPECT_EQ(failure("names: x\n").rfind("failed to parse YAML in ", 0), 0u);

  auto missing = enumerate_yolo_assets(root(), root() / "nope", root() / "labels", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "failed to read " + (root() / "nope").string() + ": No such file or directory (os error 2)");
  // The walk runs first: its failure wins over a bad description.
  write_bytes(dir / "data.yaml", "names: x\n");
  EXPECT_EQ(enumerate_yolo_assets(root(), root() / "nope", root() / "labels", dir / "data.yaml").error().kind(),
            YoloAssetError::Kind::Io);
}

TEST(AssetsOutside, ParentEntryFallsBackToAFolderInsideTheDataset) {
  TempDir dir;
  const fs::path ds = dir / "ds";
  write_bytes(ds / "images/elsewhere/a.jpg", "x");
  fs::create_directories(dir / "elsewhere");
  write_bytes(ds / "data.yaml", "path: images\ntrain: ../elsewhere\n");
  // images/../elsewhere is outside the dataset; images/elsewhere is inside and
  // wins.
  auto found = enumerate_yolo_assets(ds, ds / "images", ds / "labels", ds / "data.yaml");
  ASSERT_TRUE(found) << found.error().to_string();
  // The name elsewhere gives no split by itself, so Train can come only from the description.
  EXPECT_EQ(found->at(0).split, DatasetSplit::Train);
  fs::remove_all(ds / "images/elsewhere");
  write_bytes(ds / "images/a.jpg", "x");
  // Shares only the beginning of its name with elsewhere, so it must not be taken for that folder.
  fs::create_directories(ds / "elsewhere-not");
  write_bytes(ds / "data.yaml", "train: ../elsewhere\n");
  auto outside = enumerate_yolo_assets(ds, ds / "images", ds / "labels", ds / "data.yaml");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().to_string(),
            "YOLO split path is outside the selected dataset: " + fs::canonical(dir / "elsewhere").string());
}

}  // namespace
}  // namespace kestrova::formats::yolo::assets
