/*
 * Imports small YOLO datasets from disk and checks the images, annotations, remarks and progress
 * reports that come back. Faults in single images or label lines become diagnostics while the rest
 * goes on, whereas a pose source without its keypoint count fails outright. Recorder stands in for
 * the caller: it collects progress and can ask for a cancel, and the before_probe hook shows when
 * each batch starts. The line splitter that gives remarks their line numbers is tested by itself
 * at the end.
 */
#include "kestrova/formats/import/yolo_import.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kestrova/formats/import/dispatch.hpp"
#include "kestrova/formats/testing/import_dataset.hpp"

namespace kestrova::formats::import {
namespace {

namespace fs = std::filesystem;
using formats::diagnostics::ImportDiagnostic;
using formats::diagnostics::ImportSeverity;
using testing::Dataset;
using testing::paths;
using testing::Recorder;

TEST(YoloImport, BadImagesAndLinesAreRemarkedAndTheRestIsImported) {
  Dataset d;
  d.file("data.yaml", "names: [person, car]\n");
  // Two names allow ids 0 and 1, so the third line is refused and the fourth is kept. The blank
  // second line still counts, and the last line needs no line feed.
  d.image("train/a.jpg", 1000, 500, "0 0.5 0.5 0.2 0.4\r\n\r\n7 0.5 0.5 0.2 0.2\r\n1 0.5 0.5 0.1 0.1");
  d.image("train/b.jpg", 40, 30);                   // no label file
  d.image("train/c.jpg", 40, 30, " \n\t\n");        // blank lines only
  d.file("images/val/d.jpg", "not a jpeg at all");  // unreadable
  d.image("val/e.jpg", 40, 30);
  fs::create_directories(d.root() / "labels" / "val" / "e.txt");  // a folder where the label file belongs
  // The first line is valid, but the bad bytes in the second cost the whole label file: the image
  // stays and no annotation comes from it.
  d.image("val/f.jpg", 40, 30, "0 0.5 0.5 0.1 0.1\n\xff\xfe\n");  // not UTF-8

  Recorder rec;
  const auto user = domain::UserId::generate();
  auto result = import_with_progress(d.root(), Dataset::source("yolo_detection"), user, rec.controls());
  ASSERT_TRUE(result) << result.error().message;

  EXPECT_EQ(paths(*result),
            (std::vector<std::string>{"train/a.jpg", "train/b.jpg", "train/c.jpg", "val/e.jpg", "val/f.jpg"}));
  EXPECT_EQ(result->images[0].split, domain::DatasetSplit::Train);
  // Index 3 is val/e.jpg, because the unreadable val/d.jpg was left out of the images.
  EXPECT_EQ(result->images[3].split, domain::DatasetSplit::Validation);
  EXPECT_EQ(result->images[0].width, 1000u);
  EXPECT_EQ(result->images[0].height, 500u);
  ASSERT_EQ(result->annotations.size(), 2u);  // lines 1 and 4 of a.txt
  for (const auto& a : result->annotations) EXPECT_EQ(a.image_id, result->images[0].id);
  EXPECT_EQ(result->annotations[0].class_id, 0u);
  EXPECT_EQ(result->annotations[1].class_id, 1u);
  // The centre is 0.5 * 1000 = 500 and 0.5 * 500 = 250, the size 0.2 * 1000 = 200 and 0.4 * 500 =
  // 200. Box holds the top left corner, so 500 - 100 = 400 and 250 - 100 = 150.
  EXPECT_EQ(result->annotations[0].geometry, domain::Geometry(domain::geometry::Box{400, 150, 200, 200}));

  // Remarks follow the order of the images. A bad line names the label file and its line, while an
  // unreadable image or label file is reported under the image's path.
  ASSERT_EQ(result->diagnostics.size(), 4u);
  EXPECT_EQ(result->diagnostics[0],
            (ImportDiagnostic{ImportSeverity::Error, "class id 7 is not defined in data.yaml", "train/a.txt", 3}));
  EXPECT_EQ(result->diagnostics[1].file, "val/d.jpg");
  EXPECT_TRUE(result->diagnostics[1].message.starts_with("unreadable or corrupt image: "))
      << result->diagnostics[1].message;
  EXPECT_FALSE(result->diagnostics[1].line);
  EXPECT_EQ(result->diagnostics[2].file, "val/e.jpg");
  EXPECT_TRUE(result->diagnostics[2].message.starts_with("label file could not be read: "));
  EXPECT_EQ(result->diagnostics[3].file, "val/f.jpg");
  EXPECT_TRUE(result->diagnostics[3].message.starts_with("label file could not be read: "));

  // The unreadable image counts in processed but is not reported.
  EXPECT_EQ(rec.calls, (std::vector<Recorder::Call>{{1, 6, 2}, {2, 6, 2}, {3, 6, 2}, {5, 6, 2}, {6, 6, 2}}));
  // There are as many cancel questions as progress reports, five for the six images.
  EXPECT_EQ(rec.cancelled_asks, rec.calls.size());
  EXPECT_FALSE(result->cancelled);
  EXPECT_EQ(result->classes.size(), 2u);
}

TEST(YoloImport, ProbesInBatchesAndACancelDuringTheSecondStopsAfterItsFirstRecord) {
  Dataset d;
  const std::string bytes = testing::jpeg(8, 8);
  // Padding to three digits makes name order equal number order, which the check for 256.jpg as
  // the last image relies on.
  for (int i = 0; i < 600; ++i) d.file("images/" + fmt::format("{:03}.jpg", i), bytes);
  Recorder rec;
  std::vector<std::size_t> batches;
  YoloImportHooks hooks;
  hooks.before_probe = [&](std::span<const formats::yolo::assets::YoloAsset> batch) {
    batches.push_back(batch.size());
    // Set before the second batch is probed, but seen only once that batch's first record has been
    // added.
    if (batches.size() == 2) rec.cancel_now = true;
  };
  const auto user = domain::UserId::generate();
  auto source = Dataset::source("yolo_detection", std::nullopt);

  // Uses a separate Recorder, so the hook's cancel flag on rec does not reach this run and all 600
  // images arrive: 256 + 256 + 88.
  auto whole = import_yolo(d.root(), source, YoloDialect::Detection, user, Recorder().controls(), hooks);
  ASSERT_TRUE(whole);
  EXPECT_EQ(batches, (std::vector<std::size_t>{256, 256, 88}));
  EXPECT_EQ(whole->images.size(), 600u);

  // Both resets matter: the hook compares the length of batches with 2, and the first run has left
  // the cancel flag set.
  batches.clear();
  rec.cancel_now = false;
  auto cancelled = import_yolo(d.root(), source, YoloDialect::Detection, user, rec.controls(), hooks);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(batches, (std::vector<std::size_t>{256, 256}));
  EXPECT_TRUE(cancelled->cancelled);
  // The full first batch plus one record of the second: 256 + 1. What was imported before the
  // cancel is kept, and the result is still a success.
  ASSERT_EQ(cancelled->images.size(), 257u);
  EXPECT_EQ(cancelled->images.back().relative_path, "256.jpg");
  EXPECT_EQ(rec.calls.back(), (Recorder::Call{257, 600, 0}));
}

TEST(YoloImport, AnEnumerationErrorIsOneRemarkOnTheImagesFolder) {
  Dataset d;
  // One URL among the splits stops the listing of images, so even the readable a.jpg is not
  // imported. The classes were resolved before that and survive.
  d.file("data.yaml", "names: [a]\nval: http://example.com/val\n");
  d.image("a.jpg", 8, 8);
  Recorder rec;
  auto result =
      import_with_progress(d.root(), Dataset::source("yolo_detection"), domain::UserId::generate(), rec.controls());
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->images.empty());
  EXPECT_EQ(result->classes.size(), 1u);
  ASSERT_EQ(result->diagnostics.size(), 1u);
  EXPECT_EQ(result->diagnostics[0].file, (d.root() / "images").string());
  EXPECT_EQ(result->diagnostics[0].message,
            "unsupported YOLO split path http://example.com/val; URLs and text manifests are not supported");
  EXPECT_TRUE(rec.calls.empty());
}

TEST(YoloImport, PoseNeedsItsKeypointCountBeforeAnythingIsProbed) {
  Dataset d;
  d.file("data.yaml", "names: [a]\n");
  d.image("a.jpg", 8, 8);
  bool probed = false;
  YoloImportHooks hooks;
  hooks.before_probe = [&](auto) { probed = true; };
  auto result = import_yolo(d.root(), Dataset::source("yolo_pose"), YoloDialect::Pose, domain::UserId::generate(),
                            platform::work::Controls{}, hooks);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "import.missing_kpt_shape");
  // The refusal has to come before the first batch, so a pose dataset that cannot be read costs no
  // image probing.
  EXPECT_FALSE(probed);
}

TEST(YoloImport, PoseAndOrientedBoxDatasets) {
  Dataset d;
  d.file("data.yaml", "names: [a]\nkpt_shape: [1, 3]\n");
  // Each line is a class, a box and one keypoint with its visibility. The first is good, although
  // its keypoint lies outside the box. The third has visibility 3 and is dropped. The fourth is
  // kept with a warning: its box is 0.2578125 * 64 = 16.5 pixels wide around x = 8, so its left
  // edge falls at -0.25, just outside the image.
  d.image("a.jpg", 64, 64,
          "0 0.5 0.5 0.5 0.5 0.2 0.5 2\n\n0 0.5 0.5 0.5 0.5 0.2 0.5 3\n0 0.125 0.5 0.2578125 0.5 0.2 0.5 2\n");
  auto pose = import_with_progress(d.root(), Dataset::source("yolo_pose"), domain::UserId::generate(),
                                   platform::work::Controls{});
  ASSERT_TRUE(pose) << pose.error().message;
  ASSERT_EQ(pose->annotations.size(), 2u);
  ASSERT_EQ(pose->diagnostics.size(), 2u);
  EXPECT_EQ(pose->diagnostics[0].line, 3u);  // the blank line 2 is counted
  EXPECT_EQ(pose->diagnostics[0].message, "keypoint visibility must be 0, 1, or 2, got 3");
  EXPECT_EQ(pose->diagnostics[1].severity, ImportSeverity::Warning);
  EXPECT_EQ(pose->diagnostics[1].line, 4u);
  EXPECT_EQ(pose->diagnostics[1].file, "a.txt");
  EXPECT_EQ(pose->annotations[1].source_format, domain::SourceFormat::YoloPose);

  Dataset o;
  o.file("data.yaml", "names: [a]\n");
  o.image("a.jpg", 1000, 500, "0 0.1 0.1 0.3 0.1 0.3 0.2 0.1 0.2\n");
  auto obb = import_with_progress(o.root(), Dataset::source("yolo_obb"), domain::UserId::generate(),
                                  platform::work::Controls{});
  ASSERT_TRUE(obb);
  ASSERT_EQ(obb->annotations.size(), 1u);
  // The corners scale to (100, 50), (300, 50), (300, 100) and (100, 100), giving the centre (200,
  // 75), size 200 by 50 and angle 0.
  EXPECT_EQ(obb->annotations[0].geometry, domain::Geometry(domain::geometry::OrientedBox{200, 75, 200, 50, 0}));
}

TEST(LabelLines, SplitAtLineFeedsWithCarriageReturnsRemovedAndNoLineAfterTheLastFeed) {
  std::vector<std::pair<std::uint64_t, std::string>> lines;
  // Only a carriage return at the end of a line is removed, so the two inside "b\r\rc" stay. The
  // empty line keeps its number, and the final feed opens no fourth line.
  for_each_label_line("a\r\n\nb\r\rc\n", [&](std::uint64_t n, std::string_view l) { lines.emplace_back(n, l); });
  EXPECT_EQ(lines, (std::vector<std::pair<std::uint64_t, std::string>>{{1, "a"}, {2, ""}, {3, "b\r\rc"}}));
  lines.clear();
  // Text without any line feed still yields its one line.
  for_each_label_line("x", [&](std::uint64_t n, std::string_view l) { lines.emplace_back(n, l); });
  EXPECT_EQ(lines.size(), 1u);
}

}  // namespace
}  // namespace kestrova::formats::import
