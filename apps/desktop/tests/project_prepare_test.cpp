/*
 * Checks the step that turns a request to initialise or repair a project into an imported dataset
 * held in memory, before any project file is written. The fixture holds an app state and a dataset
 * with one labelled image. Tests bend the folder or the request, call prepare_project_import and
 * compare the error code or the prepared result. Several take a listing of the folder before and
 * after to prove that the step left the disk alone.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "commands/project/prepare.hpp"
#include "kestrova/formats/testing/import_dataset.hpp"
#include "kestrova/platform/json.hpp"
#include "kestrova/project_store/workspace.hpp"
#include "project/app_state.hpp"
#include "project/temp_dir.hpp"
#include "project/fixture.hpp"

namespace kestrova::desktop::commands::project {
namespace {

namespace fs = std::filesystem;
using formats::testing::Dataset;

// Every path below the folder with its modification time.
std::map<std::string, fs::file_time_type> listing(const fs::path& root) {
  // With the times in the map, a file rewritten with the same content shows up as a change, not
  // only one added or removed.
  std::map<std::string, fs::file_time_type> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out[e.path().string()] = e.last_write_time();
  return out;
}

struct Prepare : ::testing::Test {
  desktop::testing::ScratchDir app_data;
  std::shared_ptr<state::AppState> state = desktop::testing::make_state(app_data.path());
  Dataset d;

  // One 40 by 30 image with one box of class 0, so a full import gives exactly one image and one
  // annotation.
  Prepare() { d.image("train/a.jpg", 40, 30, "0 0.5 0.5 0.2 0.2\n"); }

  // The last two fields are the yaml and COCO paths; tests of those formats fill them in on the
  // returned copy.
  InitializeProjectRequest request(std::string format = "yolo_detection") const {
    return {d.root().string(), std::move(format), "images", "labels", std::nullopt, std::nullopt};
  }
  std::string error_code(InitializeProjectRequest r, bool repair) {
    auto prepared = prepare_project_import(std::move(r), *state, repair);
    // A non-fatal check, so the function goes on after an unexpected success; the marker below
    // then keeps it from reading an error that is not there.
    EXPECT_FALSE(prepared);
    return prepared ? "(prepared)" : prepared.error().code;
  }
  void make_project() {
    // Makes the folder count as initialised: repair is accepted from here on and a plain
    // initialise is refused.
    auto written = project_store::project::write_project_file(d.root(), desktop::testing::project_file());
    ASSERT_TRUE(written);
  }
};

TEST_F(Prepare, InitialiseRecordsTheSourceAndImportsEverythingAsTheCurrentUser) {
  auto before = listing(d.root());
  auto prepared = prepare_project_import(request(), *state, false);
  ASSERT_TRUE(prepared) << prepared.error().message;
  // The recorded root is "." and not the absolute path, which is kept apart in dataset_root and
  // root.
  EXPECT_EQ(prepared->source, (project_store::project::ProjectSource{".", "yolo_detection", "images", "labels",
                                                                     std::nullopt, std::nullopt}));
  EXPECT_FALSE(prepared->existing_project);
  EXPECT_EQ(prepared->dataset_root, d.root().string());
  EXPECT_EQ(prepared->root, d.root());
  ASSERT_EQ(prepared->imported.images.size(), 1u);
  ASSERT_EQ(prepared->imported.annotations.size(), 1u);
  EXPECT_EQ(prepared->imported.annotations[0].created_by, state->identity.lock_recover()->user_id);
  EXPECT_FALSE(prepared->imported.cancelled);
  EXPECT_FALSE(prepared->pose_schema);
  EXPECT_EQ(listing(d.root()), before);  // nothing written
}

TEST_F(Prepare, APathThatIsNoFolderIsRefusedFirst) {
  d.file("file.txt", "x");
  auto r = request();
  r.path = (d.root() / "file.txt").string();
  // Neither mode matters for a bad path: a file is tried with repair on, a missing folder with
  // repair off, and both give the same code.
  auto prepared = prepare_project_import(r, *state, true);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().code, "project.invalid_path");
  EXPECT_EQ(prepared.error().message, "not a directory: " + r.path);
  r.path = (d.root() / "missing").string();
  EXPECT_EQ(error_code(r, false), "project.invalid_path");
}

TEST_F(Prepare, TheModeMustMatchTheFolder) {
  // Repair needs a project file and initialise needs none. A project file that does not parse is a
  // third case with its own code, so it is not taken for an absent one.
  EXPECT_EQ(error_code(request(), true), "project.not_initialized");
  make_project();
  EXPECT_EQ(error_code(request(), false), "project.already_initialized");
  d.file(".kestrova/project.json", "{ not json");
  EXPECT_EQ(error_code(request(), false), "project.open_failed");
}

TEST_F(Prepare, RepairRefusesAWorkspaceWithRecordsBeforeImporting) {
  make_project();
  // One image record is enough to make the workspace non-empty.
  auto written = project_store::workspace::write_materialized(d.root(), {desktop::testing::image("x.jpg")}, {});
  ASSERT_TRUE(written);
  // An unusable format would fail the import: the refusal comes first.
  auto prepared = prepare_project_import(request("not_a_format"), *state, true);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().code, "project.repair_non_empty");
  EXPECT_EQ(prepared.error().message, "Repair refuses to overwrite a non-empty workspace.");
}

TEST_F(Prepare, RepairRefusesAWorkspaceFileWithContent) {
  make_project();
  // No records here, just one byte in a mask file, and repair still refuses.
  d.file(".kestrova/workspace/masks/tile.bin", "x");
  EXPECT_EQ(error_code(request(), true), "project.repair_non_empty");
}

TEST_F(Prepare, RepairOfAnEmptyWorkspaceCarriesTheProjectFileFound) {
  make_project();
  // Empty folders and a file of zero bytes do not count as content, so the repair may go on.
  fs::create_directories(d.root() / ".kestrova" / "workspace" / "masks");
  d.file(".kestrova/workspace/qc/empty.json", "");
  auto prepared = prepare_project_import(request(), *state, true);
  ASSERT_TRUE(prepared) << prepared.error().message;
  ASSERT_TRUE(prepared->existing_project);
  // The prepared result carries the same project that opening the folder gives, so what the file
  // held is at hand after the import.
  EXPECT_EQ(*prepared->existing_project, *project_store::project::open_project(d.root()).value());
  EXPECT_EQ(prepared->source.root, ".");
}

TEST_F(Prepare, PoseNeedsItsDescriptionBeforeAnyImageIsRead) {
  // The fixture's label row has no keypoints, yet the error is about the missing yaml path: that
  // check precedes the labels.
  EXPECT_EQ(error_code(request("yolo_pose"), false), "import.missing_yaml_path");
  // One keypoint of three values, so a label row has 1 class, 4 box and 3 keypoint numbers, 8 in
  // all. The yaml names no keypoints, and the schema is expected to call the first one kp0.
  d.file("data.yaml", "names: [p]\nkpt_shape: [1, 3]\n");
  d.label("train/a.jpg", "0 0.5 0.5 0.2 0.2 0.5 0.5 2\n");
  auto r = request("yolo_pose");
  r.yaml_path = "data.yaml";
  auto prepared = prepare_project_import(r, *state, false);
  ASSERT_TRUE(prepared) << prepared.error().message;
  ASSERT_TRUE(prepared->pose_schema);
  EXPECT_EQ(prepared->pose_schema->labels, (std::vector<std::string>{"kp0"}));
  EXPECT_EQ(prepared->imported.annotations.size(), 1u);
}

TEST_F(Prepare, LabelsWithoutAReadableImageAreRefusedAndNothingChanges) {
  // Only the picture goes; its label file stays, so the folder has labels for two images and no
  // readable image.
  fs::remove(d.root() / "images" / "train" / "a.jpg");
  d.file("images/train/b.jpg", "not an image");
  d.label("train/b.jpg", "0 0.5 0.5 0.2 0.2\n");
  // Taken after the setup above, so that any difference later comes from the call.
  const auto before = listing(d.root());
  auto prepared = prepare_project_import(request(), *state, false);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().code, "import.no_supported_images");
  // The message says why: the one image there is no image.
  const std::string& message = prepared.error().message;
  EXPECT_TRUE(message.starts_with(
      "No supported images were found; persistent project files were left unchanged. The first problem was in "))
      << message;
  EXPECT_NE(message.find("b.jpg: unreadable or corrupt image"), std::string::npos) << message;
  EXPECT_EQ(listing(d.root()), before);
}

// A writer that put NaN and Infinity in a COCO file: the refusal names the file and says what in
// it is no JSON, for either reading of the file.
TEST_F(Prepare, ACocoFileWithNaNOrInfinitySaysSoOfThatFile) {
  // The token is searched for with the opening bracket in front, so "(Infinity" cannot be
  // satisfied by a message about "(-Infinity".
  const struct {
    const char* bbox;
    const char* token;
  } cases[] = {{"[NaN, 1, 2, 3]", "NaN"}, {"[1, Infinity, 2, 3]", "Infinity"}, {"[1, 2, -Infinity, 3]", "-Infinity"}};
  for (const auto& c : cases) {
    for (const char* format : {"coco_detection", "coco_polygon"}) {
      SCOPED_TRACE(std::string(format) + " " + c.bbox);
      // Written anew in each of the six rounds, three boxes by two formats. The rest of the file
      // is well formed, so the bad number is the only thing to complain about.
      d.file("annotations.json",
             std::string(R"({"images": [{"id": 1, "file_name": "train/a.jpg", "width": 40, "height": 30}],
  "annotations": [{"id": 1, "image_id": 1, "category_id": 1, "segmentation": [], "bbox": )") +
                 c.bbox + R"(}],
  "categories": [{"id": 1, "name": "c"}]})");
      auto r = request(format);
      // A COCO import takes its boxes from the one JSON file, so the labels folder is dropped from
      // the request and coco_path set instead.
      r.labels_path.reset();
      r.coco_path = "annotations.json";
      auto prepared = prepare_project_import(r, *state, false);
      ASSERT_FALSE(prepared);
      EXPECT_EQ(prepared.error().code, "import.no_supported_images");
      const std::string& message = prepared.error().message;
      EXPECT_NE(message.find("The first problem was in annotations.json: invalid COCO JSON: "), std::string::npos)
          << message;
      EXPECT_NE(message.find(std::string("(") + c.token + " is not a number JSON can hold"), std::string::npos)
          << message;
    }
  }
}

TEST_F(Prepare, TheJobsVariantHandsOverACancelledImportWithItsControls) {
  formats::testing::Recorder rec;
  // With a second image added, an import that ignored the cancel would give two images and more
  // than the single recorded call.
  rec.cancel_from = 1;
  d.image("train/b.jpg", 40, 30);
  auto prepared = prepare_project_import_with_progress(request(), *state, false, rec.controls());
  // A cancelled import is a success with a flag and a partial result, not an error, so callers
  // have to look at the flag themselves.
  ASSERT_TRUE(prepared);
  EXPECT_TRUE(prepared->imported.cancelled);
  EXPECT_EQ(prepared->imported.images.size(), 1u);
  EXPECT_EQ(rec.calls.size(), 1u);
}

TEST(InitializeRequest, ReadsTheSixKeysWithNullAsAbsentAndIgnoresOthers) {
  auto parsed = ArgParser<InitializeProjectRequest>::parse(Json::parse(
      R"({"path": "/d", "format": "yolo_pose", "imagesPath": "images", "labelsPath": null, "yamlPath": "data.yaml",
          "extra": 1})"));
  ASSERT_TRUE(parsed) << parsed.error();
  // labelsPath is given as null and the COCO path is not given at all; both end up as nullopt.
  EXPECT_EQ(*parsed, (InitializeProjectRequest{"/d", "yolo_pose", "images", std::nullopt, "data.yaml", std::nullopt}));
  // No imagesPath, which is required; the next case has all the required keys but a number as
  // path.
  EXPECT_FALSE(ArgParser<InitializeProjectRequest>::parse(Json::parse(R"({"path": "/d", "format": "yolo_pose"})")));
  EXPECT_FALSE(
      ArgParser<InitializeProjectRequest>::parse(Json::parse(R"({"path": 1, "format": "f", "imagesPath": "i"})")));
}

}  // namespace
}  // namespace kestrova::desktop::commands::project
