/*
 * Checks how a dataset folder is recognised, from the file walks and path helpers up to the ranked
 * candidates with their confidence and reason. Most tests build a small tree in a temporary
 * folder, scan it and compare the result exactly, including float values, message text and order.
 * The expected confidences share a few bases: 0.2 for images alone, 0.65 for a YOLO layout without
 * a description, 0.9 with one, 0.9 for a single COCO file and 0.95 for a set of split files.
 * Partial or competing readings scale these down, so a change to a base moves the expected values
 * of many tests.
 */
#include "kestrova/project_store/discovery.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "kestrova/formats/catalogue.hpp"
#include "kestrova/platform/json_writer.hpp"
#include "kestrova/testing/build_paths.hpp"
#include "support/temp_dir.hpp"

namespace kestrova::project_store::discovery {
namespace {
namespace fs = std::filesystem;
using domain::image::DatasetSplit;
using testing::TempDir;
using testing::write_bytes;

// Callers pass nested paths without making the folders first, so they rely on write_bytes to
// create them. The default content is enough for files that count by name only.
void touch(const fs::path& p, std::string_view bytes = "x") { write_bytes(p, bytes); }

// Makes paths relative to the temporary root, so that expected lists can be written as constants.
std::vector<std::string> rel(const fs::path& root, const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(relative_string(root, p));
  return out;
}

// --- Walks ---------------------------------------------------------------------------------

TEST(FindNamedFile, ShallowerFolderFirstThenEarlierNameThenFolderOrder) {
  // The order of the names is the order of preference, but only within one folder.
  constexpr std::string_view names[] = {"data.yaml", "dataset.yaml"};
  {
    TempDir d;
    touch(d / "dataset.yaml");
    touch(d / "sub/data.yaml");
    // Depth comes before preference: dataset.yaml in the root beats the preferred data.yaml one
    // folder down.
    EXPECT_EQ(find_named_file(d.path(), names), d / "dataset.yaml");
    touch(d / "data.yaml");
    EXPECT_EQ(find_named_file(d.path(), names), d / "data.yaml");
  }
  {
    TempDir d;
    // b is written before a, so an answer that followed the order of creation would fail.
    touch(d / "b/data.yaml");
    touch(d / "a/data.yaml");
    EXPECT_EQ(find_named_file(d.path(), names), d / "a/data.yaml");
  }
}

TEST(FindNamedFile, LimitsHiddenFoldersAndLinks) {
  constexpr std::string_view names[] = {"data.yaml"};
  TempDir d;
  touch(d / "1/2/3/4/5/data.yaml");  // five levels down
  touch(d / ".hidden/data.yaml");
  // This folder lies beside the temporary one, so the walk could reach it only through the link
  // made on the next line.
  touch(d.path().parent_path() / (d.path().filename().string() + "-outside/data.yaml"));
  fs::create_directory_symlink(d.path().parent_path() / (d.path().filename().string() + "-outside"), d / "linked");
  // Three files bear the name and none counts: one is too deep, one is in a hidden folder and one
  // is behind a folder link.
  EXPECT_EQ(find_named_file(d.path(), names), std::nullopt);
  touch(d / "1/2/3/4/data.yaml");  // four levels down
  EXPECT_EQ(find_named_file(d.path(), names), d / "1/2/3/4/data.yaml");
  TempDir e;
  touch(e / "real.yaml");
  fs::create_symlink(e / "real.yaml", e / "data.yaml");
  // A link to a file is accepted, unlike a link to a folder, and the result is the path of the
  // link, not of its target.
  EXPECT_EQ(find_named_file(e.path(), names), e / "data.yaml");
  // The folder is outside d's own tree, so it has to be removed separately. The checks above are
  // EXPECTs, which carry on after a failure, so this line is still reached.
  fs::remove_all(d.path().parent_path() / (d.path().filename().string() + "-outside"));
}

TEST(FindImageDirs, ReportsNamedFoldersHoldingImages) {
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> want;
  };
  // A matching folder ends the search below it: images/a/img is not listed beside images, while
  // imgs is no accepted name and so its subfolder img is reported. Names match in any case, as
  // Images shows. Images may lie deeper inside the folder, but not under a hidden one.
  const std::vector<Case> cases = {
      {{"images/train/1.jpg", "images/val/2.jpg"}, {"images"}},
      {{"train/images/1.jpg", "val/images/2.jpg"}, {"train/images", "val/images"}},
      {{"Images/1.png", "x/JPEGImages/2.jpg"}, {"Images", "x/JPEGImages"}},
      {{"imgs/1.jpg", "imgs/img/2.jpg"}, {"imgs/img"}},
      {{"1/2/3/4/5/images/1.jpg"}, {}},
      {{"1/2/3/4/images/1.jpg"}, {"1/2/3/4/images"}},
      {{"images/.hidden/1.jpg"}, {}},
      {{"images/readme.txt", "images/a/img/1.jpg"}, {"images"}},
  };
  for (const auto& c : cases) {
    TempDir d;
    for (const auto& f : c.files) touch(d / f);
    std::vector<fs::path> out;
    // The limit of 4 counts the folders above the match: 1/2/3/4/images is found and
    // 1/2/3/4/5/images is not.
    find_image_dirs(d.path(), 4, out);
    EXPECT_EQ(rel(d.path(), out), c.want) << c.files.front();
  }
  TempDir named;
  touch(named / "images/1.jpg");
  std::vector<fs::path> out;
  // The starting folder is not reported even if its own name matches; only folders below it are.
  find_image_dirs(named / "images", 4, out);
  EXPECT_TRUE(out.empty());
}

TEST(ImageFiles, LinksDotNamesAndFolders) {
  TempDir d;
  touch(d / "target.bin");
  // The suffix of the link counts, not that of its target, so x.png is taken although it leads to
  // target.bin. The next link has no target and is left out.
  fs::create_symlink(d / "target.bin", d / "x.png");
  fs::create_symlink(d / "missing.bin", d / "y.png");
  // A folder with an image suffix is no image, but it is walked like any other folder.
  fs::create_directories(d / "z.jpg");
  touch(d / "z.jpg/inner.tif");
  touch(d / ".cover.jpg");
  // A name that is only a dot and letters has no extension in std::filesystem, so .jpg is left out
  // while .cover.jpg is taken.
  touch(d / ".jpg");
  // Hidden folders are skipped whole, in contrast to hidden files.
  touch(d / ".dot/in-hidden.jpg");
  touch(d / "note.txt");
  std::vector<std::string> out;
  collect_files(d.path(), out);
  EXPECT_EQ(rel(d.path(), {out.begin(), out.end()}), (std::vector<std::string>{".cover.jpg", "x.png", "z.jpg/inner.tif"}));

  TempDir hidden_only;
  touch(hidden_only / ".cache/1.jpg");
  // contains_image has to agree with collect_files about hidden folders; otherwise a folder could
  // seem to hold images and then list none.
  EXPECT_FALSE(contains_image(hidden_only.path()));
  std::vector<std::string> none;
  collect_files(hidden_only.path(), none);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(contains_image(d.path()));
}

// Path order puts "/" below every other byte: a folder's tree before a sibling whose name only
// starts with the folder's, however the folder lists its entries.
TEST(ImageFiles, ComeInPathOrder) {
  TempDir d;
  // The bytes \x01, "-" and "." are all below "/" in plain byte order, which would put a\x01.jpg,
  // a-c.jpg and a.jpg before the tree of folder a. The expected list has that tree first. Upper
  // case sorts before lower case, both at the top and inside the folder. A.jpg and a.jpg are two
  // files only where the file system tells case apart.
  for (const char* name : {"a.jpg", "a-c.jpg", "a/z.jpg", "a/b/1.jpg", "a/B.jpg", "b.jpg", "a\x01.jpg", "A.jpg"})
    touch(d / name);
  std::vector<std::string> out;
  collect_files(d.path(), out);
  EXPECT_EQ(rel(d.path(), {out.begin(), out.end()}),
            (std::vector<std::string>{"A.jpg", "a/B.jpg", "a/b/1.jpg", "a/z.jpg", "a\x01.jpg", "a-c.jpg", "a.jpg", "b.jpg"}));
}

TEST(PathHelpers, CommonAncestorRelativeStringAndOrder) {
  // Takes a vector so that the checks can pass braced lists.
  auto ca = [](std::vector<fs::path> p) { return common_ancestor(p); };
  EXPECT_EQ(ca({"/d/a/x", "/d/b/y"}), fs::path("/d"));
  // Compared by whole path components. A comparison by characters would give /d/img, which is no
  // parent of /d/imgs.
  EXPECT_EQ(ca({"/d/img", "/d/imgs"}), fs::path("/d"));
  EXPECT_EQ(ca({"/d/img"}), fs::path("/d/img"));
  // No paths, or relative paths without a common first part, give no ancestor rather than an empty
  // path.
  EXPECT_EQ(ca({}), std::nullopt);
  EXPECT_EQ(ca({"a/x", "b/y"}), std::nullopt);

  EXPECT_EQ(relative_string("/d", "/d"), ".");
  EXPECT_EQ(relative_string("/d", "/d/a/b"), "a/b");
  // A path outside the root is not an error: it comes back whole, without its leading slash.
  EXPECT_EQ(relative_string("/d", "/e/f"), "e/f");
  // The byte \xff cannot occur in UTF-8, so it is replaced by U+FFFD, whose three bytes are EF BF
  // BD.
  EXPECT_EQ(relative_string("/d", std::string("/d/a\xff")), "a\xEF\xBF\xBD");

  std::vector<std::string> names = {"ab", "a-b", "a/z", "B", "a"};
  std::stable_sort(names.begin(), names.end(), path_less);
  // Plain byte order would put a-b before a/z, because "-" is 0x2D and "/" is 0x2F.
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "a/z", "a-b", "ab"}));
}

// --- Detection -----------------------------------------------------------------------------

std::string json_of(const std::vector<DetectionCandidate>& c) { return to_json(c).dump(); }

// Images under images/<split>, label files under labels/<split> holding `row`.
void yolo_tree(const TempDir& d, const std::vector<std::string>& splits, int per_split, std::string_view row) {
  // Calls add up: a test can call this once per split to give the splits different numbers of
  // files.
  for (const auto& s : splits)
    for (int i = 0; i < per_split; ++i) {
      touch(d / ("images/" + s + "/" + std::to_string(i) + ".jpg"));
      touch(d / ("labels/" + s + "/" + std::to_string(i) + ".txt"), row);
    }
}

// Ties the text of each detected format to the catalogue row of the same format, so that renaming
// one side alone fails here.
TEST(DetectedFormats, NameTheCatalogueRowOfTheirFormat) {
  namespace cat = formats::catalogue;
  const std::vector<std::pair<DetectedFormat, std::string_view>> cases = {
      {DetectedFormat::YoloDetection, cat::kYoloDetection}, {DetectedFormat::YoloSegmentation, cat::kYoloSegmentation},
      {DetectedFormat::YoloObb, cat::kYoloObb},             {DetectedFormat::YoloPose, cat::kYoloPose},
      {DetectedFormat::CocoDetection, cat::kCocoDetection}, {DetectedFormat::CocoPolygon, cat::kCocoPolygon},
  };
  for (const auto& [format, id] : cases) {
    const cat::Format* row = cat::find(id);
    // Must stop the test on a missing row, since row is dereferenced on the next line.
    ASSERT_NE(row, nullptr) << id;
    EXPECT_EQ(to_text(format), row->detected) << id;
  }
}

TEST(ScanDirectory, EmptyOrImagelessFolders) {
  TempDir d;
  EXPECT_TRUE(scan_directory(d.path()).empty());
  // Label files do not make a dataset by themselves: without an image there is no candidate.
  touch(d / "labels/a.txt", "0 0.5 0.5 0.1 0.1\n");
  EXPECT_TRUE(scan_directory(d.path()).empty());
}

TEST(ScanDirectory, ImagesAloneFallBackToUnlabelledDetection) {
  TempDir d;
  touch(d / "a.jpg");
  touch(d / "b.png");
  auto c = scan_directory(d.path());
  ASSERT_EQ(c.size(), 1u);
  // Compares the serialised text, which fixes the order of the keys too. labelsDir and yamlPath
  // have no value here and are left out instead of being written as null.
  EXPECT_EQ(json_of(c),
            R"([{"format":"yoloDetection","confidence":0.2,"imagesDir":".","reason":"sampled nested label rows )"
            R"(consistent with YOLO detection; Unassigned: 2 images/0 labels","imageCount":2,"labelCount":0,)"
            R"("splits":[{"split":"unassigned","imageCount":2,"labelCount":0}]}])");
}

TEST(ScanDirectory, SplitFoldersFromTheDescriptionOrTheirNames) {
  TempDir d;
  yolo_tree(d, {"val", "train"}, 2, "0 0.5 0.5 0.2 0.2\n");
  // An image without a label file makes the counts of the splits differ, 3 images against 2, so a
  // swap of the splits shows up below.
  touch(d / "images/train/extra.jpg");
  auto without = scan_directory(d.path());
  ASSERT_EQ(without.size(), 1u);
  EXPECT_EQ(without[0].confidence, 0.65f);
  EXPECT_EQ(without[0].images_dir, "images");
  EXPECT_EQ(without[0].labels_dir, "labels");
  EXPECT_EQ(without[0].yaml_path, std::nullopt);
  EXPECT_EQ(without[0].reason,
            "sampled nested label rows consistent with YOLO detection; Train: 3 images/2 labels, "
            "Validation: 2 images/2 labels");

  touch(d / "data.yaml", "train: images/val\nval: images/train\n");  // the description wins over names
  auto with = scan_directory(d.path());
  ASSERT_EQ(with.size(), 1u);
  EXPECT_EQ(with[0].confidence, 0.9f);
  EXPECT_EQ(with[0].yaml_path, "data.yaml");
  // The description gives images/val to Train and images/train to Validation, so the 3 images now
  // count as Validation.
  EXPECT_EQ(with[0].splits, (std::vector<CandidateSplit>{{DatasetSplit::Train, 2, 2}, {DatasetSplit::Validation, 3, 2}}));

  // The same folder named for two splits settles nothing: names decide, as the import does; of
  // two nested folders the deeper one wins.
  const std::vector<std::pair<std::string_view, std::vector<CandidateSplit>>> shared = {
      {"train: images\nval: images\n", without[0].splits},
      {"train: images/train\nval: images/train\n", without[0].splits},
      {"train: images\nval: images/val\n", {{DatasetSplit::Train, 3, 2}, {DatasetSplit::Validation, 2, 2}}},
      {"val: images/val\ntrain: images\n", {{DatasetSplit::Train, 3, 2}, {DatasetSplit::Validation, 2, 2}}},
      {"train: images\nval: images/train\n", {{DatasetSplit::Validation, 3, 2}, {DatasetSplit::Train, 2, 2}}},
  };
  // Each round overwrites data.yaml in the same tree. In the last case images/train is the deeper
  // entry, so its 3 images go to Validation, and the 2 left under images go to Train.
  for (const auto& [yaml, splits] : shared) {
    touch(d / "data.yaml", yaml);
    auto c = scan_directory(d.path());
    ASSERT_EQ(c.size(), 1u);
    // Both lists are sorted by split, because these cases are about the counts and not about the
    // order in which the splits are reported.
    auto sorted = c[0].splits;
    auto wanted = splits;
    const auto by_split = [](const CandidateSplit& a, const CandidateSplit& b) { return a.split < b.split; };
    std::sort(sorted.begin(), sorted.end(), by_split);
    std::sort(wanted.begin(), wanted.end(), by_split);
    EXPECT_EQ(sorted, wanted) << yaml;
  }

  // Repeated entries make a description the import refuses: nothing is offered, and detection
  // says why.
  touch(d / "data.yaml", "train: images/val\ntrain: images/train\n");
  const Detection repeated = detect_layouts(d.path());
  EXPECT_TRUE(repeated.candidates.empty());
  // Guards the access to the first element below.
  ASSERT_EQ(repeated.refusals.size(), 1u);
  EXPECT_TRUE(repeated.refusals[0].starts_with("YOLO layout not offered: data.yaml cannot be read: duplicate field `train`"))
      << repeated.refusals[0];
}

// classes.txt takes the place of a YAML description: it is reported in yaml_path and raises the
// confidence from 0.65 to 0.9.
TEST(ScanDirectory, ClassListCountsAsDescription) {
  TempDir d;
  yolo_tree(d, {"train"}, 1, "0 0.5 0.5 0.2 0.2\n");
  touch(d / "classes.txt", "cat\n");
  auto c = scan_directory(d.path());
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].yaml_path, "classes.txt");
  EXPECT_EQ(c[0].confidence, 0.9f);
}

// Public datasets name their description after themselves (coco8.yaml): the root's one YAML
// file counts when none of the usual names is found.
TEST(ScanDirectory, DescriptionFileUnderItsOwnName) {
  // Holds keys without a value, trailing comments and names as a mapping by index, which must all
  // be readable. train and val are swapped against the folder names, so the splits reveal whether
  // the file was used.
  constexpr std::string_view kCoco8Like =
      "path: # dataset root dir\ntrain: images/val\nval: images/train\ntest: # optional\n"
      "names:\n  0: person\n  1: bicycle\ndownload:\n";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // path, content
    std::vector<std::pair<std::string, std::string>> links;  // link, target
    std::optional<std::string> yaml_path;
    float confidence;
  };
  // The confidence shows whether a description was taken: 0.9 with one, 0.65 without. Two YAML
  // files under names of their own settle nothing, so neither is used. A link is not accepted
  // here, whereas find_named_file takes a link under one of the names it is given.
  const std::vector<Case> cases = {
      {"named after the dataset", {{"coco8.yaml", std::string(kCoco8Like)}}, {}, "coco8.yaml", 0.9f},
      {"any ASCII case of the extension", {{"Mine.YML", std::string(kCoco8Like)}}, {}, "Mine.YML", 0.9f},
      {"the usual names first", {{"data.yaml", "names: [a]\n"}, {"other.yaml", std::string(kCoco8Like)}}, {},
       "data.yaml", 0.9f},
      {"a class list before an own name", {{"classes.txt", "a\n"}, {"x.yaml", ""}}, {}, "classes.txt", 0.9f},
      {"two candidates", {{"a.yaml", std::string(kCoco8Like)}, {"b.yaml", "names: [a]\n"}}, {}, std::nullopt, 0.65f},
      {"only in a subfolder", {{"meta/x.yaml", std::string(kCoco8Like)}}, {}, std::nullopt, 0.65f},
      {"hidden", {{".x.yaml", std::string(kCoco8Like)}}, {}, std::nullopt, 0.65f},
      {"a link", {{"meta/real.yaml", std::string(kCoco8Like)}}, {{"x.yaml", "meta/real.yaml"}}, std::nullopt, 0.65f},
      {"a folder with the name", {{"x.yaml/readme.md", "x"}}, {}, std::nullopt, 0.65f},
      {"another suffix", {{"x.yaml.bak", std::string(kCoco8Like)}, {"notes.yamlx", ""}}, {}, std::nullopt, 0.65f},
  };
  for (const auto& c : cases) {
    TempDir d;
    yolo_tree(d, {"train", "val"}, 2, "0 0.5 0.5 0.2 0.2\n");
    for (const auto& [path, content] : c.files) touch(d / path, content);
    // Runs after the files are written, so the target of the link exists.
    for (const auto& [link, target] : c.links) fs::create_symlink(d / target, d / link);
    auto got = scan_directory(d.path());
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].yaml_path, c.yaml_path) << c.name;
    EXPECT_EQ(got[0].confidence, c.confidence) << c.name;
  }
  // The own-name file is read as a description: its splits (swapped here) win over folder names.
  TempDir d;
  // Three train images against one val image: after the swap the expected counts are Train 1 and
  // Validation 3.
  yolo_tree(d, {"train"}, 3, "0 0.5 0.5 0.2 0.2\n");
  yolo_tree(d, {"val"}, 1, "0 0.5 0.5 0.2 0.2\n");
  touch(d / "coco8.yaml", kCoco8Like);
  auto got = scan_directory(d.path());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].splits, (std::vector<CandidateSplit>{{DatasetSplit::Train, 1, 1}, {DatasetSplit::Validation, 3, 3}}));
  EXPECT_EQ(find_own_description(d.path()), d / "coco8.yaml");
}

TEST(ScanDirectory, ImageAndLabelFolderLayouts) {
  struct Case {
    std::string name;
    std::vector<std::string> files;
    std::string images_dir;
    std::optional<std::string> labels_dir;
    std::uint64_t labels;
  };
  // When images and labels lie inside split folders, the dataset folder is the one above the
  // splits, hence "." for both. Labels beside the images also give "." for both. A labels folder
  // without label files is still reported, with a count of 0.
  const std::vector<Case> cases = {
      {"split-named parent", {"train/images/a.jpg", "train/labels/a.txt"}, ".", ".", 1},
      {"split folders each with images and labels",
       {"train/images/a.jpg", "train/labels/a.txt", "val/images/b.jpg", "val/labels/b.txt"}, ".", ".", 2},
      {"labels beside the images", {"pics/a.jpg", "pics/a.txt", "pics/b.jpg"}, ".", ".", 1},
      {"an empty labels folder", {"images/a.jpg", "labels/readme.md"}, "images", "labels", 0},
  };
  for (const auto& c : cases) {
    TempDir d;
    // Only .txt files get a box row; readme.md must not be counted as a label.
    for (const auto& f : c.files) touch(d / f, f.ends_with(".txt") ? "0 0.5 0.5 0.2 0.2\n" : "x");
    auto got = scan_directory(d.path());
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].images_dir, c.images_dir) << c.name;
    EXPECT_EQ(got[0].labels_dir, c.labels_dir) << c.name;
    EXPECT_EQ(got[0].label_count, c.labels) << c.name;
    // The confidence stays at 0.65 even for the empty labels folder; the value 0.2 belongs to
    // images without any labels folder.
    EXPECT_EQ(got[0].confidence, 0.65f) << c.name;
  }
  // A root that is itself named like a split: its own name is no split folder of the scan.
  TempDir d;
  touch(d / "train/images/a.jpg");
  touch(d / "train/labels/a.txt", "0 0.5 0.5 0.2 0.2\n");
  // Scans the train folder itself. Below this root images and labels are plain folders, so they
  // are reported by name and not as ".".
  auto got = scan_directory(d / "train");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].images_dir, "images");
  EXPECT_EQ(got[0].labels_dir, "labels");
}

TEST(ScanDirectory, VotesOfSampledRows) {
  const std::string det = "3 0.5 0.5 0.2 0.2\n";
  // Nine values fit two formats: an oriented box with four corners, or a polygon of four points.
  // Without a task in the description both are offered.
  const std::string nine = "1 0.1 0.1 0.2 0.1 0.2 0.2 0.1 0.2\n";
  std::string pose = "0 0.5 0.5 0.2 0.2";
  for (int i = 0; i < 17; ++i) pose += " 0.5 0.5 2";
  pose += "\n";
  const std::string ten = "0 0.5 0.5 0.2 0.2 0.4 0.4 0.6 0.6 2\n";  // pose-like, without a matching kpt_shape
  // A box row with one value too many. No format reads it, but it still counts among the sampled
  // rows and so lowers the share that was read.
  const std::string six = "0 0.5 0.5 0.2 0.2 0.9\n";
  // A reading of only some rows: scaled by the share it reads, then by 0.75.
  auto partly = [](float full, float read, float rows) { return full * (read / rows) * 0.75f; };
  struct Case {
    std::string name;
    std::string yaml;  // empty: no description file
    std::vector<std::string> rows;
    std::vector<std::pair<DetectedFormat, float>> want;
  };
  // 20 box rows and 12 rows of nine values, 32 in all. Apart from its share, a format with fewer
  // votes than the leader is scaled by 0.75 + 0.25 × votes / leading votes: 12 against 20 gives
  // 0.75 + 0.15 = 0.9, the factor used in the first case.
  std::vector<std::string> mixed(20, det);
  mixed.insert(mixed.end(), 12, nine);
  // A first line that is not made of numbers, such as one with abc, -1 or a lone plus as class,
  // gives no row and does not lower the share. A numeric row that no format reads does lower it.
  // Under kpt_shape [2, 2] a row of nine values has the pose width 5 + 2 × 2; the pose reader
  // refuses it, and it is not offered as an oriented box or a polygon either.
  const std::vector<Case> cases = {
      {"20 five-token and 12 nine-token rows", "", mixed,
       {{DetectedFormat::YoloDetection, partly(0.65f, 20, 32)},
        {DetectedFormat::YoloObb, partly(0.65f * 0.9f, 12, 32)},
        {DetectedFormat::YoloSegmentation, partly(0.65f * 0.9f, 12, 32)}}},
      {"nine tokens without a task", "", {nine, nine},
       {{DetectedFormat::YoloObb, 0.65f}, {DetectedFormat::YoloSegmentation, 0.65f}}},
      {"nine tokens with the task OBB", "task: OBB\n", {nine, nine}, {{DetectedFormat::YoloObb, 0.9f}}},
      {"nine tokens with a segment task", "task: Segment\n", {nine}, {{DetectedFormat::YoloSegmentation, 0.9f}}},
      {"pose rows with kpt_shape", "kpt_shape: [17, 3]\n", {pose}, {{DetectedFormat::YoloPose, 0.9f}}},
      {"pose rows without kpt_shape are no detection", "names: [a]\n", {pose}, {}},
      {"ten-value rows with a description", "names: [person]\n", {ten, ten, ten}, {}},
      {"kpt_shape [2, 2] rows that the pose reader refuses", "kpt_shape: [2, 2]\n",
       {"0 0.5 0.5 0.2 0.2 0.4 0.4 0.6 0.6\n"}, {}},
      {"pose rows with a visibility of 3", "kpt_shape: [1, 3]\n",
       {"0 0.5 0.5 0.2 0.2 0.5 0.5 2\n", "0 0.5 0.5 0.2 0.2 0.5 0.5 3\n"},
       {{DetectedFormat::YoloPose, partly(0.9f, 1, 2)}}},
      {"a third of the rows unreadable", "names: [a]\n", {det, det, six, det, det, six},
       {{DetectedFormat::YoloDetection, partly(0.9f, 4, 6)}}},
      {"a partial reading ranks below a whole one", "", {nine, nine, "0 0.1 0.1 0.2 0.2 0.3 0.1\n"},
       {{DetectedFormat::YoloSegmentation, 0.65f}, {DetectedFormat::YoloObb, partly(0.65f * ((2 * 0.25f) / 3.0f + 0.75f), 2, 3)}}},
      {"kpt_shape [0, 3] takes five-token rows", "kpt_shape: [0, 3]\n", {det}, {{DetectedFormat::YoloPose, 0.9f}}},
      {"polygon of seven tokens", "", {"0 0.1 0.1 0.2 0.2 0.3 0.1\n"}, {{DetectedFormat::YoloSegmentation, 0.65f}}},
      {"a word among the numbers", "", {"0 0.5 abc 0.2 0.2\n", nine},
       {{DetectedFormat::YoloObb, 0.65f}, {DetectedFormat::YoloSegmentation, 0.65f}}},
      {"blank lines then a row, plus-signed class", "", {"\n  \r\n+3 0.5 0.5 0.2 0.2\n"},
       {{DetectedFormat::YoloDetection, 0.65f}}},
      {"minus one and a lone plus give no row", "", {"-1 0.5 0.5 0.2 0.2\n", "+ 0.5 0.5 0.2 0.2\n", nine},
       {{DetectedFormat::YoloObb, 0.65f}, {DetectedFormat::YoloSegmentation, 0.65f}}},
  };
  for (const auto& c : cases) {
    TempDir d;
    // An empty yaml means no file, because even a description with little in it would raise the
    // base to 0.9.
    if (!c.yaml.empty()) touch(d / "data.yaml", c.yaml);
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      // Padding to three digits keeps name order equal to row order; without it 10 would sort
      // before 2.
      const std::string stem = fmt::format("{:03}", i);
      touch(d / ("images/" + stem + ".jpg"));
      touch(d / ("labels/" + stem + ".txt"), c.rows[i]);
    }
    auto got = scan_directory(d.path());
    std::vector<std::pair<DetectedFormat, float>> have;
    for (const auto& g : got) have.emplace_back(g.format, g.confidence);
    // The order of the candidates is part of the comparison, so ranking and ties are checked along
    // with the values.
    EXPECT_EQ(have, c.want) << c.name << ": " << json_of(got);
  }
}

TEST(ScanDirectory, ReadingOfSomeRowsSaysHowMany) {
  TempDir d;
  touch(d / "data.yaml", "names: [a]\n");
  // The middle row has six values and is read by no format, which leaves 2 of 3. The count of
  // label files in the reason stays at 3, as it covers files and not readable rows.
  const std::vector<std::string> rows = {"0 0.5 0.5 0.2 0.2\n", "0 0.5 0.5 0.2 0.2 0.9\n", "0 0.5 0.5 0.2 0.2\n"};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    touch(d / ("images/train/" + std::to_string(i) + ".jpg"));
    touch(d / ("labels/train/" + std::to_string(i) + ".txt"), rows[i]);
  }
  auto got = scan_directory(d.path());
  ASSERT_EQ(got.size(), 1u) << json_of(got);
  EXPECT_EQ(got[0].reason,
            "sampled nested label rows consistent with YOLO detection, which reads 2 of the 3 sampled rows; "
            "Train: 3 images/3 labels");
  // Every row read: the reason as before.
  touch(d / "labels/train/1.txt", rows[0]);
  got = scan_directory(d.path());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].reason, "sampled nested label rows consistent with YOLO detection; Train: 3 images/3 labels");
  // With the third row readable the reduction is gone; before, the value was 0.9 × 2/3 × 0.75,
  // about 0.45.
  EXPECT_EQ(got[0].confidence, 0.9f);
}

TEST(ScanDirectory, ConfidenceIsWrittenAsItsFloatsShortestText) {
  TempDir d;
  // Two box rows and one row of nine values give three candidates: detection with 2 votes, then
  // OBB and segmentation with 1 each. Their factor is 0.75 + 0.25 × 1/2 = 0.875.
  std::vector<std::string> rows(2, "0 0.5 0.5 0.2 0.2\n");
  rows.push_back("1 0.1 0.1 0.2 0.1 0.2 0.2 0.1 0.2\n");
  touch(d / "data.yaml", "names: [a]\n");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    touch(d / ("images/" + std::to_string(i) + ".jpg"));
    touch(d / ("labels/" + std::to_string(i) + ".txt"), rows[i]);
  }
  auto got = scan_directory(d.path());
  // Guards the accesses to elements 0 and 1 below.
  ASSERT_EQ(got.size(), 3u);
  // (0.9f × 0.875f) × (1/3) × 0.75f and 0.9f × (2/3) × 0.75f in 32 bits, written with the
  // float's own shortest digits.
  EXPECT_EQ(to_json(got[1])["confidence"].dump(), "0.19687499");
  // The exact product would be 0.45. The digits show the nearest 32-bit result, neither rounded
  // for display nor widened to a double with more digits.
  EXPECT_EQ(to_json(got[0])["confidence"].dump(), "0.45000002");
}

TEST(ScanDirectory, SampledLabelFilesAreReadAsBoundedUtf8) {
  const std::string row = "0 0.5 0.5 0.2 0.2\n";
  struct Case {
    std::string name;
    std::string content;
    bool row;
  };
  // The row has 18 bytes. In the first case the bad byte comes at offset 70,018, after the first
  // 65,536 bytes, and still costs the file its row, so a good first line is not enough. In the
  // second the filler ends at 65,535 bytes, so the two bytes of one character fall into different
  // chunks; they must be joined before the UTF-8 check. The third has a first line beyond 1 MiB,
  // which gives no row.
  const std::vector<Case> cases = {
      {"a valid first row with bytes that are not UTF-8 past 64 KiB", row + std::string(70000, 'a') + "\xff\n", false},
      {"a character cut by the chunk boundary", row + std::string(65536 - row.size() - 1, 'a') + "\xC3\xA9\n", true},
      {"a first line longer than 1 MiB", std::string(1024 * 1024 + 10, '7') + " 0.5\n", false},
      {"not UTF-8 in the first line", "0 0.5 \xff 0.2 0.2\n", false},
  };
  for (const auto& c : cases) {
    TempDir d;
    touch(d / "images/a.jpg");
    touch(d / "labels/a.txt", c.content);
    touch(d / "images/b.jpg");
    // A second label file with a readable row keeps the result from being empty, so the cases
    // differ only in whether the first file adds a vote.
    touch(d / "labels/b.txt", "1 0.1 0.1 0.2 0.1 0.2 0.2 0.1 0.2\n");
    auto got = scan_directory(d.path());
    ASSERT_FALSE(got.empty()) << c.name;
    // With the row, detection (1 vote) ties OBB and segmentation; without it, OBB leads.
    EXPECT_EQ(got.size(), c.row ? 3u : 2u) << c.name << ": " << json_of(got);
    // On equal votes detection comes first, so the leading format also tells whether the first row
    // was read.
    EXPECT_EQ(got[0].format, c.row ? DetectedFormat::YoloDetection : DetectedFormat::YoloObb) << c.name;
  }
  // A label file that is a link counts as a label but is never sampled.
  TempDir d;
  touch(d / "images/a.jpg");
  touch(d / "elsewhere.txt", "1 0.1 0.1 0.2 0.1 0.2 0.2 0.1 0.2\n");
  fs::create_directories(d / "labels");
  fs::create_symlink(d / "elsewhere.txt", d / "labels/a.txt");
  auto got = scan_directory(d.path());
  ASSERT_EQ(got.size(), 1u);
  // The linked file holds nine values; had it been sampled, OBB and segmentation would be offered
  // instead of detection.
  EXPECT_EQ(got[0].format, DetectedFormat::YoloDetection);
  EXPECT_EQ(got[0].label_count, 1u);
}

TEST(ScanDirectory, CocoFiles) {
  const std::string all = R"({"images": [], "annotations": [{"segmentation": [[1, 2, 3, 4, 5, 6]]}], "categories": []})";
  // With an empty annotations list the reason ends after "(bounding box)". The sentence that the
  // annotations carry boxes only appears in the next test, where segmentation keys exist but hold
  // no polygon.
  const std::string boxes = R"({"images": [], "annotations": [], "categories": []})";
  {
    TempDir d;
    yolo_tree(d, {"train"}, 1, "0 0.5 0.5 0.2 0.2\n");
    touch(d / "classes.txt", "a\n");
    // Several split files make one candidate, with "." as the annotation path instead of a file
    // name and a base of 0.95.
    for (std::string s : {"train", "val", "test"}) touch(d / ("annotations/instances_" + s + ".json"), all);
    auto got = scan_directory(d.path());
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(to_json(got[0]).dump(),
              R"j({"format":"cocoPolygon","confidence":0.95,"imagesDir":"images","annotationsPath":".",)j"
              R"j("reason":"found 3 COCO split annotation files (polygon)","imageCount":1,"labelCount":0,)j"
              R"j("splits":[{"split":"train","imageCount":1,"labelCount":1}]})j");
    // YOLO with its class list has 0.9 and stands between the two COCO readings: below the
    // polygons at 0.95 and ahead of the boxes at 0.95 − 0.05.
    EXPECT_EQ(got[1].format, DetectedFormat::YoloDetection);
    // The same files read as boxes, just below.
    EXPECT_EQ(got[2].format, DetectedFormat::CocoDetection);
    EXPECT_EQ(got[2].confidence, 0.95f - 0.05f);
    EXPECT_EQ(got[2].annotations_path, ".");
    EXPECT_EQ(got[2].reason,
              "found 3 COCO split annotation files (polygon); read as boxes, it keeps every annotation's box, box-only "
              "ones included");
  }
  {
    TempDir d;
    yolo_tree(d, {"train"}, 1, "0 0.5 0.5 0.2 0.2\n");
    touch(d / "data.yaml", "names: [a]\n");
    touch(d / "x/_annotations.coco.json", boxes);
    auto got = scan_directory(d.path());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].format, DetectedFormat::YoloDetection);  // equal confidence: YOLO stays first
    EXPECT_EQ(got[1].format, DetectedFormat::CocoDetection);
    EXPECT_EQ(got[1].reason, "found 3/3 COCO keys (bounding box)");
    EXPECT_EQ(got[1].annotations_path, "x/_annotations.coco.json");
    EXPECT_EQ(got[1].confidence, 0.9f);
  }
  struct Case {
    std::string name;
    std::string file;
    std::string content;
    std::optional<std::string> reason;  // none: no COCO candidate
  };
  const std::string cut = std::string(65536 - 5, ' ') + all;  // "images" straddles the first chunk's end
  // 16 MiB of spaces before the JSON puts every key beyond the part that is read, so 0 of 3 keys
  // are found although the file has them all.
  std::string far(16 * 1024 * 1024, ' ');
  far += boxes;
  // A file with an accepted name becomes a candidate even if it holds none of the keys, as {}
  // shows. Instances.json with a capital is not such a name: it is taken in the root for its
  // content, but not one folder down.
  const std::vector<Case> cases = {
      {"no keys", "annotations.json", "{}", "found 0/3 COCO keys (bounding box)"},
      {"a key cut at 65,536 bytes", "annotations.json", cut, "found 3/3 COCO keys (polygon)"},
      {"keys past 16 MiB", "instances.json", far,
       "found 0/3 COCO keys (bounding box); no polygon in the first 16 MiB; the rest was not read"},
      // Not an accepted name, but a JSON file of the folder holding all three keys.
      {"capital I", "Instances.json", all, "found 3/3 COCO keys (polygon)"},
      {"capital I below a folder", "x/Instances.json", all, std::nullopt},
      {"below a dot folder", ".cache/instances.json", all, std::nullopt},
      {"five folders down", "1/2/3/4/5/instances.json", all, std::nullopt},
      {"four folders down", "1/2/3/4/instances.json", all, "found 3/3 COCO keys (polygon)"},
  };
  for (const auto& c : cases) {
    TempDir d;
    // An image in the root is needed in each case, since no COCO file is offered without one.
    touch(d / "a.jpg");
    touch(d / c.file, c.content);
    auto got = scan_directory(d.path());
    std::optional<std::string> reason;
    // Takes the reason of the first COCO reading. If there is none the value stays empty, which is
    // what the cases without a reason expect.
    for (const auto& g : got)
      if (!reason && (g.format == DetectedFormat::CocoDetection || g.format == DetectedFormat::CocoPolygon))
        reason = g.reason;
    EXPECT_EQ(reason, c.reason) << c.name;
  }
  TempDir linked;
  touch(linked / "a.jpg");
  touch(linked / "elsewhere/real.json", all);
  fs::create_symlink(linked / "elsewhere/real.json", linked / "instances.json");
  // The one candidate is the unlabelled YOLO reading of the image. The link is not followed, and
  // the real file has another name in a folder where such names are not looked for.
  EXPECT_EQ(scan_directory(linked.path()).size(), 1u);
  TempDir no_images;
  touch(no_images / "instances.json", all);
  EXPECT_TRUE(scan_directory(no_images.path()).empty());
}

// The COCO candidates as (format, annotation file, reason, confidence).
using CocoReading = std::tuple<DetectedFormat, std::string, std::string, float>;
// Drops the YOLO candidates and keeps the order of the rest. The "-" stands for a missing
// annotation path, so that it cannot match a path expected by a test.
std::vector<CocoReading> coco_readings(const fs::path& root) {
  std::vector<CocoReading> out;
  for (const auto& g : scan_directory(root))
    if (g.format == DetectedFormat::CocoDetection || g.format == DetectedFormat::CocoPolygon)
      out.emplace_back(g.format, g.annotations_path.value_or("-"), g.reason, g.confidence);
  return out;
}

// A polygon is counted only where a "segmentation" value holds a coordinate list with a number:
// the key alone, empty lists, run-length objects and flat lists say the file carries boxes.
TEST(ScanDirectory, CocoPolygonsFromSegmentationValues) {
  // Puts the annotations last and closes the list and the object itself, so the argument must be
  // only the elements of the list.
  const auto file = [](std::string annotations) {
    return R"({"images": [], "categories": [], "annotations": [)" + annotations + "]}";
  };
  const auto padded = [](std::size_t before, std::string_view text) {
    return std::string(before, ' ') + std::string(text);
  };
  const std::string boxes_only =
      "found 3/3 COCO keys (bounding box); the annotations carry boxes only: no segmentation holds a polygon";
  const std::string polygon = "found 3/3 COCO keys (polygon)";
  // The wording for a scan that hit the limit: it does not claim that the file has boxes only,
  // because the rest is unknown.
  const std::string not_read_whole = "found 3/3 COCO keys (bounding box); no polygon in the first 16 MiB; the rest was not read";
  constexpr std::size_t kLimit = 16 * 1024 * 1024;
  // Pads with spaces up to an exact size. The text must not be longer than size, as the unsigned
  // subtraction would wrap round.
  const auto sized = [](std::string text, std::size_t size) { return text + std::string(size - text.size(), ' '); };
  // One reading means boxes only; two mean a polygon reading followed by the same files read as
  // boxes.
  struct Case {
    std::string name;
    std::string content;
    DetectedFormat first;
    std::string reason;
    std::size_t readings;
  };
  const std::string head = R"({"images": [], "categories": [], "annotations": [)";
  // Closes the list and the object, as it follows head directly. Its first 38 characters end with
  // the annotation's own brace, so substr(0, 38) leaves the closing to file().
  const std::string_view key_then_ring = R"({"segmentation": [[1, 2, 3, 4, 5, 6]]}]})";
  // The offsets place the end of the first read inside the text. With 8 bytes left the read ends
  // after {"segmen, with 14 just before the closing quote of the key, and with 19 after the two
  // opening brackets, before the first number. In the limit cases a file of exactly 16 MiB counts
  // as read whole, and one byte more makes the polygon reading come first.
  const std::vector<Case> cases = {
      {"every segmentation empty", file(R"({"segmentation": [], "bbox": [1, 2, 3, 4]}, {"segmentation": []})"),
       DetectedFormat::CocoDetection, boxes_only, 1},
      {"only empty coordinate lists", file(R"({"segmentation": [[], []]})"), DetectedFormat::CocoDetection, boxes_only, 1},
      {"run-length, null and a flat list",
       file(R"({"segmentation": {"counts": [1, 2], "size": [4, 4]}}, {"segmentation": null}, {"segmentation": [1, 2, 3, 4, 5, 6]})"),
       DetectedFormat::CocoDetection, boxes_only, 1},
      {"the word as a value, not a key", file(R"({"task": "segmentation", "segmentation": []})"),
       DetectedFormat::CocoDetection, boxes_only, 1},
      {"a ring after empty lists", file(R"({"segmentation": []}, {"segmentation": [[], [-1.5, 2, 3, 4, 5, 6]]})"),
       DetectedFormat::CocoPolygon, polygon, 2},
      {"white space everywhere", file("{\"segmentation\" :\n [\t[\r\n ]\n,\n[ 7, 2, 3, 4, 5, 6]]}"),
       DetectedFormat::CocoPolygon, polygon, 2},
      {"a key right after a value word", file(R"({"a": "segmentation" "segmentation": [[1, 2, 3, 4, 5, 6]]})"),
       DetectedFormat::CocoPolygon, polygon, 2},
      // The first read is 65,536 bytes: the key, then the value, cut where it ends.
      {"the key cut by a read", head + padded(65536 - head.size() - 8, key_then_ring), DetectedFormat::CocoPolygon,
       polygon, 2},
      {"the value cut by a read", head + padded(65536 - head.size() - 19, key_then_ring), DetectedFormat::CocoPolygon,
       polygon, 2},
      {"the key cut just before its last byte", head + padded(65536 - head.size() - 14, key_then_ring),
       DetectedFormat::CocoPolygon, polygon, 2},
      // Where the scan stops before the end, polygons may follow: the polygon reading comes first.
      {"a ring past 16 MiB", file(R"({"segmentation": []},)" + padded(kLimit, key_then_ring.substr(0, 38))),
       DetectedFormat::CocoPolygon, not_read_whole, 2},
      {"boxes over exactly 16 MiB", sized(file(R"({"segmentation": []})"), kLimit), DetectedFormat::CocoDetection,
       boxes_only, 1},
      {"boxes over 16 MiB and a byte", sized(file(R"({"segmentation": []})"), kLimit + 1), DetectedFormat::CocoPolygon,
       not_read_whole, 2},
  };
  for (const auto& c : cases) {
    TempDir d;
    touch(d / "images/a.jpg");
    touch(d / "instances.json", c.content);
    const auto readings = coco_readings(d.path());
    EXPECT_EQ(readings.size(), c.readings) << c.name;
    // The failed count is already reported above; going on would access an element that does not
    // exist.
    if (readings.empty()) continue;
    EXPECT_EQ(std::get<0>(readings[0]), c.first) << c.name;
    EXPECT_EQ(std::get<2>(readings[0]), c.reason) << c.name;
    // The box reading repeats the reason of the polygon reading, adds its own sentence and ranks
    // 0.05 lower.
    if (readings.size() == 2) {
      EXPECT_EQ(std::get<0>(readings[1]), DetectedFormat::CocoDetection) << c.name;
      EXPECT_EQ(std::get<2>(readings[1]),
                c.reason + "; read as boxes, it keeps every annotation's box, box-only ones included")
          << c.name;
      EXPECT_EQ(std::get<3>(readings[1]), std::get<3>(readings[0]) - 0.05f) << c.name;
    }
  }
  // Files are read together: boxes in one, polygons in another make one polygon reading.
  TempDir split;
  touch(split / "images/a.jpg");
  touch(split / "annotations/instances_train.json", file(R"({"segmentation": []})"));
  touch(split / "annotations/instances_val.json", file(R"({"segmentation": [[1, 2, 3, 4, 5, 6]]})"));
  const auto readings = coco_readings(split.path());
  // Guards readings[0] below.
  ASSERT_EQ(readings.size(), 2u);
  EXPECT_EQ(readings[0], CocoReading(DetectedFormat::CocoPolygon, ".", "found 2 COCO split annotation files (polygon)", 0.95f));
  // One of them not read whole: polygons may lie in its rest.
  touch(split / "annotations/instances_val.json", sized(file(R"({"segmentation": [[]]})"), kLimit + 1));
  // The val file is now one byte over the limit. Neither file shows a polygon, yet polygons could
  // follow in the unread rest, so the polygon reading is still offered and leads.
  EXPECT_EQ(coco_readings(split.path()),
            (std::vector<CocoReading>{
                {DetectedFormat::CocoPolygon, ".",
                 "found 2 COCO split annotation files (bounding box); no polygon in the first 16 MiB; the rest was "
                 "not read",
                 0.95f},
                {DetectedFormat::CocoDetection, ".",
                 "found 2 COCO split annotation files (bounding box); no polygon in the first 16 MiB; the rest was "
                 "not read; read as boxes, it keeps every annotation's box, box-only ones included",
                 0.95f - 0.05f}}));
  // Now both files are read to the end and their segmentation values hold no number, so the
  // polygon reading disappears and only the boxes remain.
  touch(split / "annotations/instances_val.json", file(R"({"segmentation": [[]]})"));
  EXPECT_EQ(coco_readings(split.path()),
            std::vector<CocoReading>{CocoReading(
                DetectedFormat::CocoDetection, ".",
                "found 2 COCO split annotation files (bounding box); the annotations carry boxes only: no segmentation "
                "holds a polygon",
                0.95f)});
}

TEST(ScanDirectory, CocoFilesUnderOtherNames) {
  const std::string boxes = R"({"images": [], "annotations": [], "categories": []})";
  // A list with a single number is enough to count as a polygon here; the scan does not ask for a
  // complete ring.
  const std::string polygons = R"({"images": [], "annotations": [{"segmentation": [[1]]}], "categories": []})";
  const std::string no_categories = R"({"images": [], "annotations": []})";
  const std::string box_reason = "found 3/3 COCO keys (bounding box)";
  const std::string polygon_reason = "found 3/3 COCO keys (polygon)";
  const std::string twin_reason = polygon_reason + "; read as boxes, it keeps every annotation's box, box-only ones included";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<CocoReading> want;
  };
  // Names decide before content. An accepted name anywhere within the walk stops the search for
  // other names, so other.json in the root is ignored beside x/instances.json. Keypoint files are
  // used only where no instance file exists. Other names are taken from the root and from
  // annotations/ itself, each as a candidate of its own; Train.JSON comes before val.json because
  // upper case sorts first.
  const std::vector<Case> cases = {
      {"one file in the folder", {{"coco_sample.json", boxes}},
       {{DetectedFormat::CocoDetection, "coco_sample.json", box_reason, 0.9f}}},
      {"a polygon file: both readings", {{"sample.json", polygons}},
       {{DetectedFormat::CocoPolygon, "sample.json", polygon_reason, 0.9f},
        {DetectedFormat::CocoDetection, "sample.json", twin_reason, 0.9f - 0.05f}}},
      {"two files under annotations/, one each in path order, any case of .json",
       {{"annotations/val.json", boxes}, {"annotations/Train.JSON", boxes}},
       {{DetectedFormat::CocoDetection, "annotations/Train.JSON", box_reason, 0.9f},
        {DetectedFormat::CocoDetection, "annotations/val.json", box_reason, 0.9f}}},
      {"a file without categories, a hidden one, one in another folder, one too deep",
       {{"partial.json", no_categories}, {".hidden.json", boxes}, {"meta/x.json", boxes},
        {"annotations/more/x.json", boxes}, {"notes.jsonl", boxes}},
       {}},
      {"an accepted name is found first: other names are not looked at",
       {{"other.json", boxes}, {"x/instances.json", boxes}},
       {{DetectedFormat::CocoDetection, "x/instances.json", box_reason, 0.9f}}},
      {"keypoint files alone: one split pair",
       {{"annotations/person_keypoints_val2017.json", polygons}, {"annotations/person_keypoints_train2017.json", polygons}},
       {{DetectedFormat::CocoPolygon, ".", "found 2 COCO split annotation files (polygon)", 0.95f},
        {DetectedFormat::CocoDetection, ".",
         "found 2 COCO split annotation files (polygon); read as boxes, it keeps every annotation's box, box-only ones "
         "included",
         0.95f - 0.05f}}},
      {"one keypoint file", {{"annotations/person_keypoints_val2017.json", boxes}},
       {{DetectedFormat::CocoDetection, "annotations/person_keypoints_val2017.json", box_reason, 0.9f}}},
      {"keypoint files beside the instance files: the instance pair alone",
       {{"annotations/instances_train2017.json", boxes}, {"annotations/instances_val2017.json", boxes},
        {"annotations/person_keypoints_train2017.json", polygons}, {"annotations/person_keypoints_val2017.json", polygons}},
       {{DetectedFormat::CocoDetection, ".", "found 2 COCO split annotation files (bounding box)", 0.95f}}},
      {"a keypoint file beside one instance file", {{"instances.json", boxes}, {"a/person_keypoints_x.json", polygons}},
       {{DetectedFormat::CocoDetection, "instances.json", box_reason, 0.9f}}},
      {"panoptic files alone are not offered",
       {{"annotations/panoptic_train2017.json", boxes}, {"annotations/panoptic_val2017.json", boxes}}, {}},
      {"a panoptic file beside another COCO file", {{"panoptic_val2017.json", boxes}, {"sample.json", boxes}},
       {{DetectedFormat::CocoDetection, "sample.json", box_reason, 0.9f}}},
  };
  for (const auto& c : cases) {
    TempDir d;
    touch(d / "images/a.jpg");
    for (const auto& [name, content] : c.files) touch(d / name, content);
    // Compares the full list, so an extra reading from a file that should be ignored fails as
    // well.
    EXPECT_EQ(coco_readings(d.path()), c.want) << c.name;
  }
  // A link to a COCO file is not taken, nor a folder named like one.
  TempDir linked;
  touch(linked / "images/a.jpg");
  touch(linked / "elsewhere/real.txt", boxes);
  // The target ends in .txt, so it is no candidate itself, and only the link could bring its
  // content in.
  fs::create_symlink(linked / "elsewhere/real.txt", linked / "link.json");
  fs::create_directories(linked / "folder.json");
  EXPECT_EQ(coco_readings(linked.path()), std::vector<CocoReading>{});
}

TEST(ScanDirectory, SharedCoco8) {
  const fs::path coco8 = fs::path(kestrova::test_support::shared_dir()) / "datasets/coco8";
  // Skips instead of failing where the shared data is not there, so the suite also runs without
  // it.
  if (!fs::exists(coco8)) GTEST_SKIP() << "no shared datasets";
  auto got = scan_directory(coco8);
  // Checks the whole result on a real dataset tree: the description is found under its own name,
  // which gives 0.9, and the 8 images divide into 4 and 4.
  EXPECT_EQ(json_of(got),
            R"([{"format":"yoloDetection","confidence":0.9,"imagesDir":"images","labelsDir":"labels",)"
            R"("yamlPath":"coco8.yaml","reason":"sampled nested label rows consistent with YOLO detection; Train: 4 images/4 labels, )"
            R"(Validation: 4 images/4 labels","imageCount":8,"labelCount":8,"splits":[{"split":"train",)"
            R"("imageCount":4,"labelCount":4},{"split":"validation","imageCount":4,"labelCount":4}]}])");
}

}  // namespace
}  // namespace kestrova::project_store::discovery
