/*
 * Runs whole imports through import_with_progress to check how the format text selects an importer
 * and how failures are reported. A source that cannot be started, through an unknown format or a
 * missing path, comes back as an error with a code. A source that starts but finds nothing usable
 * comes back as a success whose diagnostics carry the complaint. The last test follows one COCO
 * file through to an image and its annotation.
 */
#include "kestrova/formats/import/dispatch.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kestrova/formats/testing/import_dataset.hpp"

namespace kestrova::formats::import {
namespace {

namespace fs = std::filesystem;
using testing::Dataset;

TEST(Dispatch, FormatTextsAreComparedExactly) {
  Dataset d;
  // Near misses in case, the empty text and a bare prefix are all refused, so callers must pass
  // the exact spelling, such as "yolo_detection".
  for (const std::string format : {"yolo-detection", "YOLO_detection", "", "coco"}) {
    auto result = import_with_progress(d.root(), Dataset::source(format), domain::UserId::generate(),
                                       platform::work::Controls{});
    ASSERT_FALSE(result) << format;
    EXPECT_EQ(result.error().code, "import.unsupported_format");
    EXPECT_EQ(result.error().message, "unsupported format: " + format);
    EXPECT_EQ(result.error().correlation_id.size(), 26u);
  }
}

TEST(Dispatch, CocoSourcesNeedAPathAndAnEmptyFolderIsOneRemark) {
  Dataset d;
  auto source = Dataset::source("coco_polygon", std::nullopt);
  auto refused = import_with_progress(d.root(), source, domain::UserId::generate(), platform::work::Controls{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "import.missing_coco_path");
  EXPECT_EQ(refused.error().message, "COCO polygon import requires coco_path");

  // The folder exists but holds no files, so what is tested is an empty search, not a missing
  // path.
  fs::create_directories(d.root() / "annotations");
  source.format = "coco_detection";
  source.coco_path = "annotations";
  auto result = import_with_progress(d.root(), source, domain::UserId::generate(), platform::work::Controls{});
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->images.empty());
  EXPECT_TRUE(result->annotations.empty());
  EXPECT_TRUE(result->classes.empty());
  EXPECT_FALSE(result->cancelled);
  // The remark has Error severity although the import itself succeeded, so a caller has to look at
  // the diagnostics as well as the result.
  ASSERT_EQ(result->diagnostics.size(), 1u);
  EXPECT_EQ(result->diagnostics[0],
            (formats::ImportDiagnostic{formats::ImportSeverity::Error, "no COCO annotation files found",
                                       (d.root() / "annotations").string(), std::nullopt}));
}

TEST(Dispatch, CocoFilesGoToTheImporterWithTheImagesFolderAndTheCreator) {
  Dataset d;
  d.image("a.jpg", 40, 30);
  d.file("coco/instances_train.json",
         R"({"images": [{"id": 1, "file_name": "a.jpg", "width": 40, "height": 30}],
             "annotations": [{"id": 5, "image_id": 1, "category_id": 3, "bbox": [1, 2, 10, 20]}],
             "categories": [{"id": 3, "name": "cat"}]})");
  auto source = Dataset::source("coco_detection", std::nullopt);
  // Naming a folder is enough: the JSON file inside it is found by the import.
  source.coco_path = "coco";
  const auto user = domain::UserId::generate();
  testing::Recorder rec;
  auto result = import_with_progress(d.root(), source, user, rec.controls());
  ASSERT_TRUE(result);
  // On failure this prints the first diagnostic, guarding against an empty list, since a rejected
  // image leaves its reason there.
  ASSERT_EQ(result->images.size(), 1u) << (result->diagnostics.empty() ? "" : result->diagnostics[0].message);
  EXPECT_EQ(result->images[0].relative_path, "a.jpg");
  ASSERT_EQ(result->annotations.size(), 1u);
  EXPECT_EQ(result->annotations[0].created_by, user);
  // The COCO bbox is left, top, width and height in pixels, the same order as Box, so the numbers
  // arrive unchanged.
  EXPECT_EQ(result->annotations[0].geometry, domain::Geometry(domain::geometry::Box{1, 2, 10, 20}));
  EXPECT_FALSE(rec.calls.empty());
}

}  // namespace
}  // namespace kestrova::formats::import
