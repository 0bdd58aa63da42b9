// What data.yaml leaves trainers: images outside every split folder it names, and validation
// that falls back on the training images, against the description file the exporters write.

#include <gtest/gtest.h>

#include "kestrova/export/split_coverage.hpp"
#include "kestrova/export/testing/fixtures.hpp"
#include "kestrova/formats/yolo/export.hpp"

namespace kestrova {
namespace {

using domain::DatasetSplit;
using export_::SplitTally;

// Checks the split warnings twice: against a table of hand-written tallies, and against the train
// and val lines that the YOLO exporter writes. The helpers below build the expected sentences for
// both tests, so a change of wording in the library must be matched here. The second test reads
// the folders from the written text, which keeps the warnings and the exporter from drifting
// apart.
const std::string kOne = std::string(export_::kNoSplitOne);
std::string many(int n) {
  return std::to_string(n) +
         " images have no split: they are written under images/ but data.yaml names no folder that holds them, so "
         "trainers will not see them; redistribute the splits to include them";
}
// The folder is inserted as given, so callers include the trailing slash.
std::string no_split(std::string_view split, std::string_view folder) {
  return "No image is in the " + std::string(split) + " split: data.yaml names " + std::string(folder) +
         " for both train and val, so training is validated on the images it learns from; redistribute the splits to "
         "make one";
}
std::string no_validation(std::string_view folder) { return no_split("validation", folder); }
std::string no_training(std::string_view folder) { return no_split("training", folder); }

TEST(SplitCoverage, WarnsOfImagesNoFolderHoldsAndOfValidationOnTrainingImages) {
  struct Case {
    const char* what;
    SplitTally tally;
    std::vector<std::string> warnings;
  };
  // Loose images are reported by themselves only if some image has a split; with none at all,
  // images/ is named directly and holds them. Val falls back on test before train, so train with
  // test is silent. Train falls back on validation before test, so validation with test still
  // warns. With test alone both lines name images/test/, and the missing validation is what gets
  // reported.
  const std::vector<Case> cases = {
      {"nothing exported", {}, {}},
      {"train and validation", {.train = 4, .validation = 4}, {}},
      {"one image left at the top", {.train = 4, .validation = 4, .unassigned = 1}, {kOne}},
      {"two left", {.train = 4, .validation = 4, .test = 1, .unassigned = 2}, {many(2)}},
      {"no splits at all", {.unassigned = 1}, {no_validation("images/")}},
      {"no splits, many images", {.unassigned = 9}, {no_validation("images/")}},
      {"train alone", {.train = 3}, {no_validation("images/train/")}},
      {"train and a loose image", {.train = 3, .unassigned = 1}, {kOne, no_validation("images/train/")}},
      {"test alone", {.test = 2}, {no_validation("images/test/")}},
      {"train and test: val names the test folder", {.train = 3, .test = 1}, {}},
      {"validation alone", {.validation = 2}, {no_training("images/val/")}},
      {"validation and test: train names the validation folder", {.validation = 2, .test = 1},
       {no_training("images/val/")}},
      {"validation and a loose image", {.validation = 1, .unassigned = 1}, {kOne, no_training("images/val/")}},
      {"one training image is enough", {.train = 1, .validation = 5}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(export_::split_coverage_warnings(c.tally), c.warnings) << c.what;
}

// A warning of a missing split stands exactly where the description file's val line names the
// train line's folder, and names the split that is missing.
TEST(SplitCoverage, FollowsTheDescriptionFileTheExportersWrite) {
  // The four bits of mask stand for the four splits, so 0 to 15 covers each combination of present
  // and absent. Mask 5, for example, has a training and a test image.
  for (int mask = 0; mask < 16; ++mask) {
    std::vector<domain::ImageRecord> images;
    SplitTally tally;
    for (auto [bit, split] : {std::pair{1, DatasetSplit::Train}, {2, DatasetSplit::Validation}, {4, DatasetSplit::Test},
                              {8, DatasetSplit::Unassigned}})
      if (mask & bit) {
        images.push_back(export_testing::image("x.jpg"));
        images.back().split = split;
        // The tally must gain the same split as the image list, since the two are compared as
        // descriptions of one export.
        tally.add(split);
      }
    const std::string yaml = formats::yolo::export_::yaml_split_fields(images);
    const std::size_t train_end = yaml.find('\n');
    const std::string train = yaml.substr(7, train_end - 7);  // after "train: "
    // The offsets rely on train being the first line and val the second; the 6 skips the line
    // break and the five characters of the val key.
    const std::string val = yaml.substr(train_end + 6, yaml.find('\n', train_end + 1) - train_end - 6);  // "\nval: "
    const auto warnings = export_::split_coverage_warnings(tally);
    // The missing-split warning comes last, after one about loose images, so looking at the back
    // is enough.
    const bool warned = !warnings.empty() && warnings.back().starts_with("No image is in the");
    // With no images no warning is due, whatever the two lines say.
    EXPECT_EQ(warned, !images.empty() && train == val) << yaml;
    if (warned) {
      // The written folder has no trailing slash, so one is added. Mask 8 gives images, and the
      // expected text then names images/.
      EXPECT_EQ(warnings.back(), tally.validation == 0 ? no_validation(train + "/") : no_training(train + "/")) << yaml;
    }
  }
}

}  // namespace
}  // namespace kestrova
