// The export writer: where each image goes, YOLO class renumbering, and whole runs into a
// staging folder with their phases, warnings and refusals.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "kestrova/export/testing/fixtures.hpp"
#include "kestrova/export/writer.hpp"
#include "kestrova/formats/testing/import_dataset.hpp"
#include "kestrova/platform/json.hpp"
#include "kestrova/testing/temp_dir.hpp"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using domain::DatasetSplit;
using export_testing::image;
using test_support::TempDir;

// Places the records by their own split and returns the output path of each image id. When
// warnings is given, its old content is replaced, not added to.
std::map<domain::ImageId, std::string> placed(const std::vector<domain::ImageRecord>& records,
                                              std::vector<formats::ImportDiagnostic>* warnings = nullptr) {
  auto out = export_::place_outputs(export_testing::pointers(records), [](const domain::ImageRecord& r) { return r.split; });
  if (warnings != nullptr) *warnings = out.warnings;
  return out.paths;
}

// A split image loses its leading images/ and split folder and goes below the folder of its split,
// so images/val/x.jpg becomes val/x.jpg. An image without a split keeps its path, even where that
// names a split folder.
TEST(OutputPlacement, SplitFoldersAndUnassignedPaths) {
  auto val = image("images/val/x.jpg");
  val.split = DatasetSplit::Validation;
  auto loose = image("images/val/y.jpg");
  auto dotted = image("./a//b/../c.jpg");
  auto paths = placed({val, loose, dotted});
  EXPECT_EQ(paths.at(val.id), "val/x.jpg");
  EXPECT_EQ(paths.at(loose.id), "images/val/y.jpg");
  // The "." and ".." parts and the doubled slash are dropped, not resolved: a, b and c.jpg remain.
  // Resolving ".." would have given a/c.jpg.
  EXPECT_EQ(paths.at(dotted.id), "a/b/c.jpg");
}

// Paths collide when they match without regard to case and extension. Both images here come down
// to a/cat within train, so both are renamed with their id, and each keeps its own spelling and
// extension.
TEST(OutputPlacement, CollisionsRenameEveryMember) {
  auto cat = image("train/a/Cat.jpg");
  auto cat2 = image("images/train/a/cat.PNG");
  cat.split = cat2.split = DatasetSplit::Train;
  std::vector<formats::ImportDiagnostic> warnings;
  auto paths = placed({cat, cat2}, &warnings);
  EXPECT_EQ(paths.at(cat.id), "train/a/Cat__" + cat.id.to_string() + ".jpg");
  EXPECT_EQ(paths.at(cat2.id), "train/a/cat__" + cat2.id.to_string() + ".PNG");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].message, "renamed to train/a/Cat__" + cat.id.to_string() +
                                     ".jpg to avoid a normalized path collision with another image assigned to the same split");
  EXPECT_EQ(warnings[0].file, "train/a/Cat.jpg");
  // In another split the same name is free again. The assigned split decides the folder, not the
  // train/ in the image's path.
  cat2.split = DatasetSplit::Validation;
  EXPECT_EQ(placed({cat, cat2}).at(cat2.id), "val/a/cat.PNG");

  // Just the last extension is left out of the comparison: a.jpg and a.jpeg both give "a" and
  // collide, while a.b.jpg gives "a.b" and keeps its name.
  auto a = image("a.jpg"), b = image("a.jpeg"), c = image("a.b.jpg");
  auto loose = placed({a, b, c}, &warnings);
  EXPECT_EQ(loose.at(c.id), "a.b.jpg");
  EXPECT_EQ(loose.at(a.id), "a__" + a.id.to_string() + ".jpg");
  ASSERT_EQ(warnings.size(), 2u);
  // Without a split the folder name before the slash is empty, so the message says /a__ although
  // the path itself begins with a__.
  EXPECT_TRUE(warnings[0].message.starts_with("renamed to /a__")) << warnings[0].message;
}

TEST(ClassRenumbering, OnlyWhenIdsAreNotZeroToN) {
  // These ids are 0, 1 and 2 in another order. The order of the list does not matter, so there is
  // nothing to renumber and no map.
  EXPECT_EQ(export_::yolo_class_map(std::vector<domain::ClassDef>{{2, "c", ""}, {0, "a", ""}, {1, "b", ""}}), std::nullopt);
  EXPECT_EQ(export_::yolo_class_map(std::vector<domain::ClassDef>{}), std::nullopt);
  auto map = export_::yolo_class_map(std::vector<domain::ClassDef>{{7, "z", ""}, {1, "a", ""}, {4, "m", ""}});
  ASSERT_TRUE(map);
  // New ids follow the rank of the old ones, not their place in the list: 1, 4, 7 become 0, 1, 2.
  EXPECT_EQ(*map, (std::map<domain::ClassId, domain::ClassId>{{1, 0}, {4, 1}, {7, 2}}));
}

// Fixture for run_export_into, which writes into the staging folder it is handed. Each run in a
// test gets its own staging path, while snapshot, filter, hold and phases are shared and carry
// over from one run to the next.
class WriterRun : public ::testing::Test {
 protected:
  TempDir dir;
  export_::ExportSnapshot snapshot;
  std::vector<std::string> phases;
  // Filled by the run and kept by the fixture, so the marker's lock outlives run() and a test can
  // still look at it.
  export_::StagingHold hold;
  export_::ExportFilter filter;

  void SetUp() override {
    snapshot.project_id = domain::ProjectId::generate();
    snapshot.dataset_root = dir / "dataset";
    snapshot.images_path = ".";  // relative paths here start with "images/"
    snapshot.workspace_revision = 4;
    // The ids have gaps, so a YOLO export has to renumber them, while a COCO export can keep them.
    snapshot.classes = {{1, "one", "#FF0000"}, {4, "four", "#00FF00"}, {7, "seven", "#0000FF"}};
    for (std::string_view name : {"train/a.jpg", "val/b.jpg"}) {
      auto r = image("images/" + std::string(name), domain::WorkflowStatus::Approved, 64, 48);
      r.split = name.starts_with("val") ? DatasetSplit::Validation : DatasetSplit::Train;
      fs::create_directories((snapshot.dataset_root / r.relative_path).parent_path());
      std::ofstream(snapshot.dataset_root / r.relative_path, std::ios::binary) << formats::testing::jpeg(64, 48);
      // Class 4 is defined and class 9 is not, so of the two boxes on each image one is exported
      // and one is left out.
      snapshot.annotations[r.id] = {export_testing::box(r.id, 4), export_testing::box(r.id, 9)};
      snapshot.records.push_back(std::move(r));
    }
  }
  std::expected<export_::ExportManifest, domain::ErrorEnvelope> run(std::string format, const fs::path& staging,
                                                                  platform::work::Controls controls = {}) {
    export_::ExportConfig config;
    config.format = std::move(format);
    config.destination = export_::FolderDestination{dir.path().string(), "out"};
    config.filter = filter;
    const export_::ExportJobReporter reporter([&](std::string_view p) { phases.emplace_back(p); });
    return export_::run_export_into(staging, snapshot, config, "9.9.9", controls, reporter, hold);
  }
};

TEST_F(WriterRun, YoloDetectionRenumbersAndWritesTheManifest) {
  const fs::path staging = dir / ".out.staging-x";
  auto manifest = run("yolo_detection", staging);
  ASSERT_TRUE(manifest) << manifest.error().message;
  // A folder export through run_export goes on to "finalizing"; this function ends with the
  // manifest and leaves the output in staging.
  EXPECT_EQ(phases, (std::vector<std::string>{"preparing", "writing", "manifest"}));
  EXPECT_TRUE(hold.held());
  EXPECT_TRUE(fs::is_regular_file(staging / ".kestrova-staging"));
  EXPECT_TRUE(fs::is_regular_file(staging / "images/train/a.jpg"));
  EXPECT_TRUE(fs::is_regular_file(staging / "labels/val/b.txt"));
  EXPECT_EQ(manifest->image_count, 2u);
  EXPECT_EQ(manifest->annotation_count, 2u);  // the class-9 annotations were left out
  ASSERT_FALSE(manifest->warnings.empty());
  EXPECT_EQ(manifest->warnings.back().message,
            "class ids were renumbered from 0, as YOLO requires; the mapping is in export-manifest.json. 2 annotation(s) "
            "with an undefined class were left out");
  // The map holds all defined classes, also 1 and 7, which no annotation uses.
  EXPECT_EQ(manifest->class_id_map, (std::map<domain::ClassId, domain::ClassId>{{1, 0}, {4, 1}, {7, 2}}));
  // Counts go by the new ids. Key 1 is the former class 4, with one box on each of the two images;
  // the former class 1 has no boxes at all.
  EXPECT_EQ(manifest->counts_by_class.at(1).annotation_count, 2u);
  EXPECT_EQ(manifest->pose_box, std::nullopt);
  std::ifstream in(staging / "export-manifest.json");
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  // The file must hold the very text of the returned manifest, so that a caller and a later reader
  // of the folder see the same data.
  EXPECT_EQ(text, platform::json::to_pretty(*manifest));
  // The hash is stored inside the manifest, so it was taken before that file was written. Taking
  // it again with the file in place must give the same value.
  EXPECT_EQ(manifest->label_content_sha256, *export_::hash_label_content("yolo_detection", staging));
}

// The phases show how far a run came before it was refused: a missing pose schema and an unknown
// format are found in "writing", an empty selection already in "preparing".
TEST_F(WriterRun, RefusalsComeAtTheirStep) {
  auto pose = run("yolo_pose", dir / ".a.staging-1");
  ASSERT_FALSE(pose);
  EXPECT_EQ(pose.error().code, "export.missing_pose_schema");
  EXPECT_EQ(phases, (std::vector<std::string>{"preparing", "writing"}));
  EXPECT_FALSE(fs::exists(dir / ".a.staging-1"));
  phases.clear();
  // The name ends in a space. Formats are matched exactly, so this is an unknown format and not a
  // pose export without its schema.
  auto unknown = run("yolo_pose ", dir / ".b.staging-1");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "unsupported export format: yolo_pose ");
  EXPECT_EQ(phases.back(), "writing");
  snapshot.records[1].relative_path = "../b.jpg";
  auto outside = run("coco_detection", dir / ".c.staging-1");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().code, "export.path_outside_project");
  EXPECT_EQ(outside.error().message, "../b.jpg is outside the images folder, so it cannot be exported safely");
  for (auto& r : snapshot.records) r.workflow_status = domain::WorkflowStatus::Skipped;
  // All records are now skipped and the filter asks for approved ones. The path outside the images
  // folder is still in the snapshot, yet the empty selection is what gets reported.
  filter.statuses = {domain::WorkflowStatus::Approved};
  phases.clear();
  auto nothing = run("coco_detection", dir / ".d.staging-1");
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().code, "export.empty_selection");
  EXPECT_EQ(phases, (std::vector<std::string>{"preparing"}));
}

TEST_F(WriterRun, CocoKeepsClassIdsAndACancelAfterTheLastImageStillCancels) {
  int asks = 0;
  // The first two questions are answered no, as many as there are images, and all later ones yes.
  // A writer that stopped asking after its last image would finish here instead of cancelling.
  const platform::work::Controls controls{[&] { return ++asks > 2; }, {}};
  auto cancelled = run("coco_detection", dir / ".e.staging-1", controls);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().code, "export.cancelled");
  EXPECT_FALSE(fs::exists(dir / ".e.staging-1/export-manifest.json"));
  auto coco = run("coco_detection", dir / ".f.staging-1");
  ASSERT_TRUE(coco);
  EXPECT_EQ(coco->class_id_map, std::nullopt);
  EXPECT_EQ(coco->label_content_sha256, *export_::hash_label_content("coco_detection", dir / ".f.staging-1"));
}

// An image written at the top of images/ beside the split folders is one no data.yaml line
// names: the manifest keeps the warning with the counts of what was written.
TEST_F(WriterRun, YoloManifestsWarnOfImagesNoSplitFolderHolds) {
  // No split is set on this record, and its path has no folder, so it is placed directly under
  // images/ and not under images/train or images/val.
  auto loose = image("c.jpg", domain::WorkflowStatus::Approved, 64, 48);
  std::ofstream(snapshot.dataset_root / loose.relative_path, std::ios::binary) << formats::testing::jpeg(64, 48);
  snapshot.annotations[loose.id] = {export_testing::box(loose.id, 1)};
  snapshot.records.push_back(std::move(loose));
  const fs::path staging = dir / ".g.staging-1";
  auto manifest = run("yolo_segmentation", staging);
  ASSERT_TRUE(manifest) << manifest.error().message;
  EXPECT_TRUE(fs::is_regular_file(staging / "images/c.jpg"));
  EXPECT_EQ(manifest->image_count, 3u);
  // Looks for a data.yaml warning by the start of its message, so the wording after that can
  // change without breaking the test.
  const auto has = [&](const export_::ExportManifest& m, std::string_view start) {
    return std::any_of(m.warnings.begin(), m.warnings.end(), [&](const formats::ImportDiagnostic& w) {
      return w.file == "data.yaml" && w.message.starts_with(start);
    });
  };
  EXPECT_TRUE(has(*manifest, "1 image has no split: it is written under images/")) << platform::json::to_pretty(*manifest);
  EXPECT_FALSE(has(*manifest, "No image is in the validation split"));

  // With no split left at all, the warning about a single loose image gives way to the one that
  // says train and val both use images/.
  for (auto& r : snapshot.records) r.split = DatasetSplit::Unassigned;
  auto none = run("yolo_detection", dir / ".h.staging-1");
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_EQ(none->image_count, 3u);
  EXPECT_FALSE(has(*none, "1 image has no split"));
  EXPECT_TRUE(has(*none, "No image is in the validation split: data.yaml names images/ for both train and val"));
  // The same unassigned images exported as COCO bring no such warning, as it concerns data.yaml.
  auto coco = run("coco_detection", dir / ".i.staging-1");
  ASSERT_TRUE(coco);
  EXPECT_FALSE(has(*coco, "No image is in the validation split"));
}

}  // namespace
}  // namespace kestrova
