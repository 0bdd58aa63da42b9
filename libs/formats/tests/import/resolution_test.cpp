/*
 * Checks the step before an import reads its data: turning a source description into folders, a
 * class list and a pose schema. Two parameterised suites write a small description or label file
 * into a fresh Dataset and compare the resolved classes or keypoints, and plain tests cover the
 * path defaults and refusals. An empty path and an absent one are different inputs, and what the
 * empty one means depends on the function that reads it.
 */
#include "kestrova/formats/import/resolution.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrova/formats/testing/import_dataset.hpp"

namespace kestrova::formats::import {
namespace {

namespace fs = std::filesystem;
using testing::Dataset;

// Flattens each class to "id name colour" so that one vector comparison covers all three values
// and their order.
std::vector<std::string> names(const std::vector<domain::ClassDef>& classes) {
  std::vector<std::string> out;
  for (const auto& c : classes) out.push_back(std::to_string(c.id) + " " + c.name + " " + c.color);
  return out;
}

struct ClassCase {
  const char* name;
  const char* yaml;  // nullptr: no description file, classes inferred from these labels
  const char* labels;
  // In the form names() gives. Colours are handed out by position from a list of ten, so position
  // 10 wraps to 10 % 10 = 0 and repeats the first.
  std::vector<std::string> expected;
};

class YoloClasses : public ::testing::TestWithParam<ClassCase> {};

TEST_P(YoloClasses, Resolve) {
  Dataset d;
  const auto& c = GetParam();
  if (c.yaml) d.file("data.yaml", c.yaml);
  if (c.labels) d.label("train/a.jpg", c.labels);
  // An empty description path stands for none here, which sends the call to infer classes from the
  // label files.
  auto paths = yolo_paths_and_classes(d.root(), Dataset::source("yolo_detection", c.yaml ? "data.yaml" : ""));
  ASSERT_TRUE(paths) << paths.error().message;
  EXPECT_EQ(names(paths->classes), c.expected);
  EXPECT_EQ(paths->yaml_path.has_value(), c.yaml != nullptr);
}

// A number in a names list becomes text, so 7 is the name "7". Map entries are sorted by id and
// coloured by rank: id 7 is second and gets the second colour. An empty names list still counts as
// a description, so the class 3 label beside it adds nothing. Inference goes up to the highest id
// seen and fills the gaps: labels 0 and 3 give four classes, class_0 to class_3.
INSTANTIATE_TEST_SUITE_P(
    Cases, YoloClasses,
    ::testing::Values(
        ClassCase{
            "NamesList", "names: [person, car, 7]\n", nullptr, {"0 person #4F8A8B", "1 car #C0524A", "2 7 #6A8759"}},
        ClassCase{"EleventhClassTakesTheFirstColourAgain",
                  "names: [a, b, c, d, e, f, g, h, i, j, k]\n",
                  nullptr,
                  {"0 a #4F8A8B", "1 b #C0524A", "2 c #6A8759", "3 d #B08642", "4 e #7A5FB0", "5 f #3E7CB1",
                   "6 g #B0527A", "7 h #5E9E7A", "8 i #A86B3E", "9 j #5B6EAE", "10 k #4F8A8B"}},
        ClassCase{"MapInRankOrder", "names:\n  7: b\n  2: a\n", nullptr, {"2 a #4F8A8B", "7 b #C0524A"}},
        ClassCase{"EmptyListInfersNothing", "names: []\n", "3 0.5 0.5 0.1 0.1\n", {}},
        ClassCase{"InferredFromLinesOfClass0And3",
                  nullptr,
                  "0 0.5 0.5 0.1 0.1\n3 0.5 0.5 0.1 0.1\n",
                  {"0 class_0 #4F8A8B", "1 class_1 #C0524A", "2 class_2 #6A8759", "3 class_3 #B08642"}},
        ClassCase{"NoUsableLineInfersNothing", nullptr, "abc\n", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(YoloPaths, LabelsDefaultToTheImagesFolderAndAnEmptyYamlPathMeansNone) {
  Dataset d;
  auto source = Dataset::source("yolo_detection", "");
  // An empty labels path falls back to the images folder rather than to the dataset root.
  source.labels_path = "";
  auto paths = yolo_paths_and_classes(d.root(), source);
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->images_dir, d.root() / "images");
  EXPECT_EQ(paths->labels_dir, d.root() / "images");
  EXPECT_FALSE(paths->yaml_path);
  EXPECT_TRUE(paths->classes.empty());  // a labels folder that does not exist infers nothing
}

TEST(YoloPaths, RefusesADescriptionWithoutNamesOrThatCannotBeRead) {
  Dataset d;
  d.file("data.yaml", "train: images\n");
  auto no_names = yolo_paths_and_classes(d.root(), Dataset::source("yolo_detection"));
  ASSERT_FALSE(no_names);
  EXPECT_EQ(no_names.error().code, "import.data_yaml_invalid");
  EXPECT_EQ(no_names.error().message, (d.root() / "data.yaml").string() + " has no names field");

  // An unreadable description shares its code with one lacking names, so only the message tells
  // them apart. Just its start is compared.
  auto missing = yolo_paths_and_classes(d.root(), Dataset::source("yolo_detection", "absent.yaml"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "import.data_yaml_invalid");
  EXPECT_TRUE(missing.error().message.starts_with("failed to read ")) << missing.error().message;
}

struct PoseCase {
  const char* name;
  const char* format;
  // Absent and empty differ here: nullopt is refused as missing, while "" resolves to the dataset
  // root, which then fails to read as a description.
  std::optional<std::string> yaml_path;
  const char* file_name;  // written with `content` when set
  const char* content;
  const char* code;  // nullptr: success
  // When this is nullptr for a failing case, only the code is compared.
  const char* message;
  std::uint32_t keypoints;  // on success; 0 for no schema
};

class PoseSchemas : public ::testing::TestWithParam<PoseCase> {};

TEST_P(PoseSchemas, Resolve) {
  Dataset d;
  const auto& c = GetParam();
  if (c.file_name) d.file(c.file_name, c.content);
  auto source = Dataset::source(c.format, c.yaml_path);
  auto schema = pose_schema_for(d.root(), source);
  if (c.code) {
    ASSERT_FALSE(schema);
    EXPECT_EQ(schema.error().code, c.code);
    if (c.message) {
      EXPECT_EQ(schema.error().message, c.message);
    }
    return;
  }
  ASSERT_TRUE(schema) << schema.error().message;
  // Success with an empty optional means that the format has no pose schema, which is different
  // from an error.
  if (c.keypoints == 0) {
    EXPECT_FALSE(*schema);
    return;
  }
  ASSERT_TRUE(*schema);
  EXPECT_EQ((*schema)->keypoint_count, c.keypoints);
  // Must stop the test on a mismatch, because front() and back() below are undefined on an empty
  // vector.
  ASSERT_EQ((*schema)->labels.size(), c.keypoints);
  EXPECT_EQ((*schema)->labels.front(), "kp0");
  // Labels count from zero, so 17 keypoints end at "kp16".
  EXPECT_EQ((*schema)->labels.back(), "kp" + std::to_string(c.keypoints - 1));
  EXPECT_TRUE((*schema)->edges.empty());
  auto count = pose_keypoint_count(d.root(), source);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, c.keypoints);
}

// The limit is tested on both sides, 65535 and 65536. The larger counts catch a narrowing to 16
// bits before the range check: 65536 would become 0 and report the wrong bound, 70000 would become
// 4464 and pass, and 4000000000 would become 10240. A kpt_shape in the description is ignored
// unless the format is exactly "yolo_pose", and a plain class list can never supply one.
INSTANTIATE_TEST_SUITE_P(
    Cases, PoseSchemas,
    ::testing::Values(
        PoseCase{"Seventeen", "yolo_pose", "data.yaml", "data.yaml", "names: [p]\nkpt_shape: [17, 3]\n", nullptr,
                 nullptr, 17},
        PoseCase{"LargestCount", "yolo_pose", "data.yaml", "data.yaml", "names: [p]\nkpt_shape: [65535, 3]\n", nullptr,
                 nullptr, 65535},
        PoseCase{"ZeroKeypoints", "yolo_pose", "data.yaml", "data.yaml", "names: [p]\nkpt_shape: [0, 3]\n",
                 "import.invalid_pose_schema", "invalid pose schema: keypoint_count must be at least 1", 0},
        PoseCase{"OneAboveTheLargest", "yolo_pose", "data.yaml", "data.yaml", "names: [p]\nkpt_shape: [65536, 3]\n",
                 "import.invalid_pose_schema", "invalid pose schema: keypoint_count must be at most 65535", 0},
        PoseCase{"SeventyThousand", "yolo_pose", "data.yaml", "data.yaml", "names: [p]\nkpt_shape: [70000, 3]\n",
                 "import.invalid_pose_schema", "invalid pose schema: keypoint_count must be at most 65535", 0},
        PoseCase{"FourBillion", "yolo_pose", "data.yaml", "data.yaml", "names: [p]\nkpt_shape: [4000000000, 3]\n",
                 "import.invalid_pose_schema", "invalid pose schema: keypoint_count must be at most 65535", 0},
        PoseCase{"NoYamlPath", "yolo_pose", std::nullopt, nullptr, nullptr, "import.missing_yaml_path",
                 "YOLO pose import requires yaml_path", 0},
        PoseCase{"EmptyYamlPathReadsTheRootFolder", "yolo_pose", "", nullptr, nullptr, "import.data_yaml_invalid",
                 nullptr, 0},
        PoseCase{"NoKptShape", "yolo_pose", "data.yaml", "data.yaml", "names: [p]\n", "import.missing_kpt_shape",
                 "data.yaml has no kpt_shape: [count, dims] field required for YOLO pose", 0},
        PoseCase{"ClassListFile", "yolo_pose", "classes.txt", "classes.txt", "person\n", "import.missing_kpt_shape",
                 nullptr, 0},
        PoseCase{"OtherFormatsHaveNoSchema", "yolo_detection", "data.yaml", "data.yaml",
                 "names: [p]\nkpt_shape: [17, 3]\n", nullptr, nullptr, 0},
        PoseCase{"FormatComparedExactly", "YOLO_pose", std::nullopt, nullptr, nullptr, nullptr, nullptr, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CocoPaths, NeedsACocoPathAndNamesTheDialect) {
  Dataset d;
  auto source = Dataset::source("coco_polygon", std::nullopt);
  auto refused = coco_paths(d.root(), source, "COCO polygon");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "import.missing_coco_path");
  EXPECT_EQ(refused.error().message, "COCO polygon import requires coco_path");
  // Unlike an absent path, an empty one is accepted and means the dataset root.
  source.coco_path = "";
  auto root = coco_paths(d.root(), source, "COCO polygon");
  ASSERT_TRUE(root);
  // Joining an empty path leaves a trailing separator, which counts when paths are compared, so
  // the expected value is built by the same join.
  EXPECT_EQ(root->annotation_path, d.root() / "");
  EXPECT_EQ(root->images_dir, d.root() / "images");
}

}  // namespace
}  // namespace kestrova::formats::import
