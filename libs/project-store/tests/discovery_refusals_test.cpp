// Layouts that detection recognises but the import would refuse are not offered, and the
// detection says why.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrova/project_store/discovery.hpp"
#include "support/temp_dir.hpp"

namespace kestrova::project_store::discovery {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_bytes;

// images/{train,val}/<i>.jpg with labels/{train,val}/<i>.txt holding the rows `rows(i)` gives.
template <class Rows>
void labelled_dataset(const TempDir& d, int per_split, Rows rows) {
  // rows(i) receives only the index, so both splits carry the same stems and the same mix of label
  // rows.
  for (const char* split : {"train", "val"})
    for (int i = 0; i < per_split; ++i) {
      // The one-byte content is no real image. The layouts below are still offered, so these
      // results rest on names and label text, not on decoded pixels.
      write_bytes(d / (std::string("images/") + split + "/" + std::to_string(i) + ".jpg"), "x");
      write_bytes(d / (std::string("labels/") + split + "/" + std::to_string(i) + ".txt"), rows(i));
    }
}

// Keeps the order of the candidates, so comparing with a list also checks which reading ranks
// first.
std::vector<DetectedFormat> formats_of(const Detection& detection) {
  std::vector<DetectedFormat> out;
  for (const auto& c : detection.candidates) out.push_back(c.format);
  return out;
}

// Five values: class 0, then the box centre, width and height as fractions of the image. With
// labels that read well, a refusal can only come from the description.
constexpr std::string_view kBox = "0 0.5 0.5 0.2 0.2\n";

TEST(DetectionRefusals, DescriptionsNamingSplitsByTextManifestsOrAddresses) {
  struct Case {
    const char* yaml;
    std::string refusal;
  };
  // In the first case both splits name text files, but only train is reported. In the second the
  // value is a list, and its second entry is the manifest, with the suffix in upper case. In the
  // third the address of the test split is enough to refuse, although train and val name real
  // folders.
  const Case cases[] = {
      {"train: train.txt\nval: val.txt\nnames: [a]\n",
       "YOLO layout not offered: data.yaml lists the train images in the text file train.txt, and the import reads "
       "only image folders; write the folder there instead"},
      {"train: images/train\nval: [images/val, extra/LIST.TXT]\nnames: [a]\n",
       "YOLO layout not offered: data.yaml lists the val images in the text file extra/LIST.TXT, and the import reads "
       "only image folders; write the folder there instead"},
      {"train: images/train\nval: images/val\ntest: https://example.org/test.zip\nnames: [a]\n",
       "YOLO layout not offered: data.yaml names the test images by the web address https://example.org/test.zip, and "
       "the import reads only image folders in the dataset; write the folder there instead"},
  };
  for (const auto& c : cases) {
    TempDir d;
    labelled_dataset(d, 2, [](int) { return std::string(kBox); });
    write_bytes(d / "data.yaml", c.yaml);
    const Detection got = detect_layouts(d.path());
    EXPECT_TRUE(got.candidates.empty()) << c.yaml;
    // Compares the whole list, so a second refusal for the same layout would fail here too.
    EXPECT_EQ(got.refusals, std::vector<std::string>{c.refusal}) << c.yaml;
  }
  // Folders alone, as before: offered, nothing refused.
  TempDir folders;
  labelled_dataset(folders, 2, [](int) { return std::string(kBox); });
  write_bytes(folders / "data.yaml", "train: images/train\nval: images/val\nnames: [a]\n");
  const Detection offered = detect_layouts(folders.path());
  EXPECT_EQ(formats_of(offered), std::vector<DetectedFormat>{DetectedFormat::YoloDetection});
  EXPECT_TRUE(offered.refusals.empty());
  // scan_directory must give the same candidates as detect_layouts, which adds the refusals to
  // them.
  EXPECT_EQ(scan_directory(folders.path()), offered.candidates);
}

TEST(DetectionRefusals, LabelRowsThatNoFormatReads) {
  struct Case {
    const char* name;
    const char* yaml;  // nullptr: no description
    std::vector<std::string> rows;  // one label file each, in each split
    std::vector<DetectedFormat> offered;
    std::vector<std::string> refusals;
  };
  // Ten values fit no width: not 5, not 9, and polygons need an odd number because x, y pairs
  // follow the class.
  const std::string ten = "0 0.1 0.2 0.3 0.4 0.5 0.6 0.7 0.8 0.9\n";
  const std::string six = "0 0.1 0.2 0.3 0.4 0.5\n";
  // 5 + 17 × 2 = 39 values. That is odd and above 7, so without a kpt_shape the row also reads as
  // a polygon.
  const std::string pose_xy = [] {
    std::string row = "0 0.5 0.5 0.2 0.2";
    for (int k = 0; k < 17; ++k) row += " 0.5 0.5";
    return row + "\n";
  }();
  // 5 + 17 × 3 = 56 values. That is even, so no polygon reading competes with pose.
  const std::string pose_xyv = [] {
    std::string row = "0 0.5 0.5 0.2 0.2";
    for (int k = 0; k < 17; ++k) row += " 0.5 0.5 2";
    return row + "\n";
  }();
  // The ending used where no kpt_shape is given. With one, the message states the pose width as a
  // number instead: [3, 3] gives 5 + 3 × 3 = 14.
  const std::string widths_tail = ", a width that no YOLO format reads: boxes take 5, oriented boxes 9, polygons an "
                                  "odd number from 7, pose 5 and the values of its keypoints";
  // The width is judged first, then the row itself. Under kpt_shape [1, 3] a row of 5 + 3 = 8
  // values has the pose width, but its visibility of 7 makes the reader refuse it, and that error
  // is quoted. With 39 and 56 values under [17, 3], the longer row reads as pose and the shorter
  // as a polygon, so both formats are offered and nothing is refused.
  const std::vector<Case> cases = {
      {"ten values", nullptr, {ten}, {}, {"YOLO layout not offered: the label rows hold 10 values" + widths_tail}},
      {"six and ten values", nullptr, {six, ten}, {}, {"YOLO layout not offered: the label rows hold 6 and 10 values" + widths_tail}},
      {"ten values against a pose length", "kpt_shape: [3, 3]\nnames: [a]\n", {ten}, {},
       {"YOLO layout not offered: the label rows hold 10 values, a width that no YOLO format reads: boxes take 5, "
        "oriented boxes 9, polygons an odd number from 7, pose 14 as kpt_shape [3, 3] gives"}},
      {"keypoints as x, y", "kpt_shape: [17, 2]\nnames: [a]\n", {pose_xy}, {},
       {"YOLO layout not offered: the keypoints are written as x, y without visibility (kpt_shape [17, 2]); YOLO pose "
        "reads x, y and visibility for each keypoint (kpt_shape [17, 3])"}},
      {"a width that votes but a row the reader refuses", "kpt_shape: [1, 3]\nnames: [a]\n",
       {"0 0.5 0.5 0.2 0.2 0.5 0.5 7\n"}, {},
       {"YOLO layout not offered: no YOLO format reads the sampled label rows; the first is refused with: "
        "keypoint visibility must be 0, 1, or 2, got 7"}},
      // One row of a readable width is enough for a reading: offered, partly, nothing refused.
      {"ten values and one box", nullptr, {ten, ten, ten, std::string(kBox)}, {DetectedFormat::YoloDetection}, {}},
      // Without kpt_shape, x, y keypoints read as polygons.
      {"keypoints as x, y without kpt_shape", nullptr, {pose_xy}, {DetectedFormat::YoloSegmentation}, {}},
      // A description that says pose: rows of its keypoints with another number of values each.
      {"keypoints as x, y under kpt_shape [17, 3]", "kpt_shape: [17, 3]\nnames: [a]\n", {pose_xy, pose_xy}, {},
       {"YOLO layout not offered: data.yaml describes pose rows of 56 values (kpt_shape [17, 3]), but the label rows "
        "hold 39: 17 keypoints of x, y"}},
      {"keypoints with visibility under kpt_shape [17, 2]", "kpt_shape: [17, 2]\nnames: [a]\n", {pose_xyv}, {},
       {"YOLO layout not offered: data.yaml describes pose rows of 39 values (kpt_shape [17, 2]), but the label rows "
        "hold 56: 17 keypoints of x, y and visibility"}},
      // One row of the description's own width, or rows of another kind, leave it to the votes.
      {"one pose row of its own width", "kpt_shape: [17, 3]\nnames: [a]\n", {pose_xy, pose_xyv},
       {DetectedFormat::YoloPose, DetectedFormat::YoloSegmentation}, {}},
      {"boxes under a pose description", "kpt_shape: [17, 3]\nnames: [a]\n", {std::string(kBox)},
       {DetectedFormat::YoloDetection}, {}},
  };
  for (const auto& c : cases) {
    TempDir d;
    // One image and label file per row, so the index i stays inside c.rows.
    labelled_dataset(d, static_cast<int>(c.rows.size()), [&](int i) { return c.rows[static_cast<std::size_t>(i)]; });
    // A null yaml writes no file at all, which is a different input from an empty description.
    if (c.yaml) write_bytes(d / "data.yaml", c.yaml);
    const Detection got = detect_layouts(d.path());
    EXPECT_EQ(formats_of(got), c.offered) << c.name;
    EXPECT_EQ(got.refusals, c.refusals) << c.name;
  }
}

// The import reads the description with its own reader: what that reader refuses is not offered.
TEST(DetectionRefusals, DescriptionsTheImportCannotRead) {
  // The refusals are compared as prefixes, so a case can leave out the end of the reader's
  // message, as the one with a list does.
  struct Case {
    const char* name;
    const char* file;
    const char* content;
    std::vector<std::string> refusals;
  };
  // The first `test` key has no value and still counts as given, so the second one is a duplicate.
  // The third case puts the fault in set.yaml, which shows that a description under its own name
  // is held to the same reader.
  const Case cases[] = {
      {"a key given twice", "data.yaml", "train: images/train\nval: images/val\ntest:\ntest: images/val\nnames: [a]\n",
       {"YOLO layout not offered: data.yaml cannot be read: duplicate field `test`"}},
      {"a list, not a mapping", "data.yaml", "- a\n- b\n", {"YOLO layout not offered: data.yaml cannot be read: "}},
      {"the dataset's own description", "set.yaml", "names: [a]\nnames: [b]\n",
       {"YOLO layout not offered: set.yaml cannot be read: duplicate field `names`"}},
      {"readable", "data.yaml", "train: images/train\nval: images/val\nnames: [a]\n", {}},
  };
  for (const auto& c : cases) {
    TempDir d;
    labelled_dataset(d, 1, [](int) { return std::string(kBox); });
    write_bytes(d / c.file, c.content);
    const Detection got = detect_layouts(d.path());
    // Must stop the test on a mismatch: front() below needs an element in both lists.
    ASSERT_EQ(got.refusals.size(), c.refusals.size()) << c.name;
    if (c.refusals.empty()) {
      EXPECT_FALSE(got.candidates.empty()) << c.name;
      // The found layout is set only along with a refusal in these cases; a readable description
      // leaves it empty.
      EXPECT_FALSE(got.found) << c.name;
      continue;
    }
    EXPECT_TRUE(got.refusals.front().starts_with(c.refusals.front())) << c.name << ": " << got.refusals.front();
    EXPECT_TRUE(got.candidates.empty()) << c.name;
    // Where the refused layout was found: the manual reading starts there.
    EXPECT_EQ(got.found, (LayoutFound{"images", "labels", c.file})) << c.name;
  }
}

TEST(DetectionRefusals, PanopticFilesSayWhyTheyAreNotRead) {
  // Holds the three top-level keys of a COCO file, and the same text is accepted below under an
  // instances_ name. The file name therefore decides the refusal.
  const std::string coco = R"({"images": [], "annotations": [], "categories": []})";
  // The plural ending, for two files. The single file further down needs its own wording, "is a
  // panoptic file, which keeps".
  const std::string tail =
      "panoptic files, which keep their segments in PNG images that the import does not read; the import reads boxes "
      "and polygons from instance files (instances_*.json)";
  TempDir two;
  write_bytes(two / "images/train2017/a.jpg", "x");
  write_bytes(two / "annotations/panoptic_train2017.json", coco);
  write_bytes(two / "annotations/panoptic_val2017.json", coco);
  const Detection got = detect_layouts(two.path());
  EXPECT_EQ(formats_of(got), std::vector<DetectedFormat>{DetectedFormat::YoloDetection});  // the images alone, 0.2
  // Both files share one refusal, named in path order and joined by "and".
  EXPECT_EQ(got.refusals, std::vector<std::string>{"COCO layout not offered: annotations/panoptic_train2017.json and "
                                                   "annotations/panoptic_val2017.json are " + tail});
  // Only the image folder was found; there are no labels and no description to report.
  EXPECT_EQ(got.found, (LayoutFound{"images", std::nullopt, std::nullopt}));
  TempDir one;
  write_bytes(one / "images/a.jpg", "x");
  write_bytes(one / "panoptic_val2017.json", coco);
  EXPECT_EQ(detect_layouts(one.path()).refusals,
            std::vector<std::string>{"COCO layout not offered: panoptic_val2017.json is a panoptic file, which keeps "
                                     "its segments in PNG images that the import does not read; the import reads "
                                     "boxes and polygons from instance files (instances_*.json)"});
  // Beside an instance file nothing is refused.
  write_bytes(one / "instances_val2017.json", coco);
  // The panoptic file is still in the folder. The instance file beside it is what silences the
  // refusal.
  EXPECT_TRUE(detect_layouts(one.path()).refusals.empty());
}

// A refusal concerns one layout only: the text manifest rules out YOLO, while the COCO file in the
// same folder is still offered.
TEST(DetectionRefusals, OtherReadingsOfTheFolderStayOffered) {
  TempDir d;
  labelled_dataset(d, 1, [](int) { return std::string(kBox); });
  write_bytes(d / "data.yaml", "train: train.txt\nnames: [a]\n");
  write_bytes(d / "annotations/instances_train.json", R"({"images": [], "annotations": [], "categories": []})");
  const Detection got = detect_layouts(d.path());
  EXPECT_EQ(formats_of(got), std::vector<DetectedFormat>{DetectedFormat::CocoDetection});
  // Guards the front() call on the next line.
  ASSERT_EQ(got.refusals.size(), 1u);
  EXPECT_TRUE(got.refusals.front().starts_with("YOLO layout not offered: data.yaml lists the train images")) << got.refusals.front();
}

}  // namespace
}  // namespace kestrova::project_store::discovery
