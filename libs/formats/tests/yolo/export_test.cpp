/*
 * Runs the YOLO exporters on real files in a temporary folder and reads back what they wrote; the
 * helpers for numbers, split entries and label paths are checked by themselves first. A test
 * creates source images with records, attaches annotations by image id, exports, then compares
 * labels, copied images, data.yaml, counts and progress. Three outcomes are kept apart: content
 * that cannot be exported gives a warning, a refused path or failed write gives an error, and
 * cancellation gives a successful result with a flag set. Annotations, export paths and the cancel
 * counter last for a whole test, across repeated exports.
 */
#include "kestrova/formats/yolo/export.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <limits>

#include "kestrova/formats/yolo/obb_export.hpp"
#include "kestrova/formats/yolo/segmentation_export.hpp"
#include "kestrova/platform/beneath.hpp"
#include "yolo/export_fixture.hpp"

namespace kestrova::formats::yolo::export_ {
namespace {

using domain::geometry::Box;
using domain::geometry::OrientedBox;
using domain::geometry::Polygon;
namespace fs = std::filesystem;
using YoloExport = testing::ExportFixture;

std::string six(double v) {
  std::string s;
  append_six_decimals(s, v);
  return s;
}

// 1/128 is exactly 0.0078125, a tie at the sixth decimal, and goes to the even digit 2; the
// slightly larger value after it goes up to 3. A tiny negative keeps its sign. 1e300 is written
// without an exponent: 301 digits, the point and six decimals make 308 characters.
TEST(SixDecimals, FixedCorrectlyRoundedLocaleFree) {
  EXPECT_EQ(six(1.0 / 128), "0.007812");
  EXPECT_EQ(six(0.0078125000001), "0.007813");
  EXPECT_EQ(six(-1e-9), "-0.000000");
  EXPECT_EQ(six(0.25), "0.250000");
  EXPECT_EQ(six(12345.5), "12345.500000");
  EXPECT_EQ(six(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(six(1e300).size(), 308u);
}

// Both train and val must name a folder, so a missing split borrows another's: with Train and
// Test, val points to images/test, and with Test alone both do. The test entry appears only when
// Test images exist. No images, or only unassigned ones, give the plain images folder.
TEST(SplitFields, FromTheSplitsPresent) {
  auto with = [](std::vector<domain::DatasetSplit> splits) {
    std::vector<domain::ImageRecord> images(splits.size());
    for (std::size_t i = 0; i < splits.size(); ++i) images[i].split = splits[i];
    return yaml_split_fields(images);
  };
  using S = domain::DatasetSplit;
  EXPECT_EQ(with({}), "train: images\nval: images\n");
  EXPECT_EQ(with({S::Unassigned}), "train: images\nval: images\n");
  EXPECT_EQ(with({S::Train, S::Validation}), "train: images/train\nval: images/val\n");
  EXPECT_EQ(with({S::Train, S::Validation, S::Test}), "train: images/train\nval: images/val\ntest: images/test\n");
  EXPECT_EQ(with({S::Train, S::Test}), "train: images/train\nval: images/test\ntest: images/test\n");
  EXPECT_EQ(with({S::Test}), "train: images/test\nval: images/test\ntest: images/test\n");
  EXPECT_EQ(with({S::Validation}), "train: images/val\nval: images/val\n");
  EXPECT_EQ(with({S::Train}), "train: images/train\nval: images/train\n");
}

// Only the last extension of the file name is replaced. A dot that starts the name, or one in a
// folder name, does not begin an extension, so .txt is added there instead.
TEST(LabelPaths, ExtensionReplacedOrAdded) {
  EXPECT_EQ(label_relative_path("train/a.b.jpg"), "train/a.b.txt");
  EXPECT_EQ(label_relative_path("scan"), "scan.txt");
  EXPECT_EQ(label_relative_path(".hidden"), ".hidden.txt");
  EXPECT_EQ(label_relative_path("dir.x/scan"), "dir.x/scan.txt");
}

TEST_F(YoloExport, DetectionLinesWarningsAndDescription) {
  auto a = image("train/a.jpg", 100, 200, domain::DatasetSplit::Train);
  auto b = image("b.png", 640, 480, domain::DatasetSplit::Validation);
  // The label holds centre and size divided by the image size: x (10 + 30/2) / 100 = 0.25, y (20 +
  // 40/2) / 200 = 0.2, then 30/100 and 40/200. Class 3 is not in the class list, yet the line is
  // written.
  annotation(a, Box{10, 20, 30, 40}, 3);
  const auto rotated = annotation(a, OrientedBox{10, 20, 4, 2, 30});
  // This box runs past the right edge (90 + 20 > 100) and has no height. It is neither clipped nor
  // dropped: its centre lands on 1.000000 and its height is 0.000000.
  annotation(a, Box{90, 0, 20, 0}, 9);
  // An entry in paths replaces the record's own relative path for both the image and its label,
  // while the source is still read from b.png.
  paths[b.id] = "val/b.png";
  // Out of order and with id 0 twice: data.yaml lists names by ascending id and keeps both
  // duplicates in the order given.
  classes = {{5, "z", "#000000"}, {0, "person", "#000000"}, {0, "twin", "#000000"}};
  const std::vector images{a, b};
  auto r = export_yolo_detection(images, annotations, classes, src, out, paths, ctx());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(read("labels/train/a.txt"),
            "3 0.250000 0.200000 0.300000 0.200000\n9 1.000000 0.000000 0.200000 0.000000\n");
  EXPECT_EQ(read("labels/val/b.txt"), "");
  EXPECT_EQ(read("images/val/b.png"), "bytes of b.png");
  EXPECT_EQ(read("data.yaml"),
            "train: images/train\nval: images/val\nnames:\n  0: person\n  0: twin\n  5: z\n");
  ASSERT_EQ(r->diagnostics.size(), 1u);
  EXPECT_EQ(r->diagnostics[0],
            ImportDiagnostic::warning("train/a.jpg", "annotation " + rotated.id.to_string() +
                                                         " (oriented box) has no YOLO detection equivalent; skipped"));
  EXPECT_EQ(r->images_written, 2u);
  EXPECT_EQ(r->annotations_written, 2u);
  EXPECT_FALSE(r->cancelled);
  EXPECT_EQ(progress, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 2}, {2, 2}}));
  EXPECT_EQ(classes[0].id, 5u) << "the caller's class list is not sorted";
}

// An empty class list still leaves an empty line after "names:", and the summary equals a default
// one, so there are no warnings and no counts.
TEST_F(YoloExport, NoImagesStillWritesFoldersAndDescription) {
  classes.clear();
  auto r = export_yolo_detection({}, annotations, classes, src, out, paths, ctx());
  ASSERT_TRUE(r);
  EXPECT_TRUE(fs::is_empty(out / "images"));
  EXPECT_TRUE(fs::is_empty(out / "labels"));
  EXPECT_EQ(read("data.yaml"), "train: images\nval: images\nnames:\n\n");
  EXPECT_EQ(*r, ExportSummary{});
}

TEST_F(YoloExport, SegmentationFirstRingAndWarnings) {
  auto a = image("a.jpg", 10, 20);
  // On a 10 x 20 image, x is divided by 10 and y by 20, so (5, 6) becomes 0.5 0.3. The second ring
  // is dropped with a warning, but the annotation still counts as written.
  annotation(a, Polygon{{{{1, 2}, {5, 2}, {5, 6}}, {{0, 0}, {1, 0}, {1, 1}}}});
  // A polygon without rings leaves no label line, no warning and no count; the two diagnostics
  // below come from the other annotations.
  annotation(a, Polygon{});
  const auto box = annotation(a, Box{10, 20, 30, 40});
  const std::vector images{a};
  auto r = segmentation_export::export_yolo_segmentation(images, annotations, classes, src, out, paths, ctx());
  ASSERT_TRUE(r);
  EXPECT_EQ(read("labels/a.txt"), "0 0.100000 0.100000 0.500000 0.100000 0.500000 0.300000\n");
  ASSERT_EQ(r->diagnostics.size(), 2u);
  EXPECT_EQ(r->diagnostics[0].message, "polygon has multiple rings; only the first is exported to YOLO segmentation");
  EXPECT_EQ(r->diagnostics[1].message,
            "annotation " + box.id.to_string() + " (box) has no YOLO segmentation equivalent; skipped");
  EXPECT_EQ(r->annotations_written, 1u);
}

TEST_F(YoloExport, OrientedBoxCorners) {
  auto a = image("a.jpg", 100, 100);
  // Corners are centre plus or minus half the size, starting at the unrotated top left: (40, 45),
  // (60, 45), (60, 55), (40, 55).
  annotation(a, OrientedBox{50, 50, 20, 10, 0});
  // The same corner order is kept after turning. At 90 degrees an offset (x, y) becomes (-y, x),
  // so the first corner's (-10, -5) turns into (5, -10), which is the point (55, 40).
  annotation(a, OrientedBox{50, 50, 20, 10, 90});
  const auto box = annotation(a, Box{1, 1, 1, 1});
  const std::vector images{a};
  auto r = obb_export::export_yolo_obb(images, annotations, classes, src, out, paths, ctx());
  ASSERT_TRUE(r);
  EXPECT_EQ(read("labels/a.txt"),
            "0 0.400000 0.450000 0.600000 0.450000 0.600000 0.550000 0.400000 0.550000\n"
            "0 0.550000 0.400000 0.550000 0.600000 0.450000 0.600000 0.450000 0.400000\n");
  EXPECT_EQ(r->diagnostics.at(0).message,
            "annotation " + box.id.to_string() + " (box) has no YOLO OBB equivalent; skipped");
}

TEST_F(YoloExport, CancellationBeforeAndAfterImages) {
  const std::vector images{image("a.jpg"), image("b.jpg"), image("c.jpg")};
  // The very first check cancels. Both folders exist by then, since fs::is_empty would throw on a
  // missing one.
  auto none = export_yolo_detection(images, annotations, classes, src, out, paths, ctx(0));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->cancelled);
  EXPECT_TRUE(fs::is_empty(out / "images"));
  EXPECT_TRUE(fs::is_empty(out / "labels"));

  fs::remove_all(out);
  // The callback counts in the fixture, so without this reset the count left by the first export
  // would shift the point of cancellation.
  cancel_calls = 0;
  // Calls 0 and 1 let a.jpg and b.jpg through and call 2 stops before c.jpg, so there is one check
  // per image. Finished files stay, but data.yaml is not written.
  auto two = export_yolo_detection(images, annotations, classes, src, out, paths, ctx(2));
  ASSERT_TRUE(two);
  EXPECT_TRUE(two->cancelled);
  EXPECT_EQ(two->images_written, 2u);
  EXPECT_TRUE(exists("labels/b.txt"));
  EXPECT_FALSE(exists("images/c.jpg"));
  EXPECT_FALSE(exists("data.yaml"));
}

TEST_F(YoloExport, AnUnreadableSourceIsLeftOutAndAFailedWriteStopsTheExport) {
  test_support::TempDir elsewhere;
  test_support::write_bytes(elsewhere / "secret.jpg", "secret");
  test_support::write_bytes(dir / "shared/d.jpg", "bytes of shared d");
  const std::vector images{image("a.jpg"), image("b.jpg"), image("c.jpg"), image("d.jpg"), image("e.jpg")};
  for (const auto& a : images) annotation(a, Box{10, 20, 30, 40});
  fs::remove(src / "b.jpg");
  fs::create_directories(src / "b.jpg");  // a folder where the file should be
  fs::remove(src / "c.jpg");
  fs::create_symlink(elsewhere / "secret.jpg", src / "c.jpg");  // out of the dataset
  fs::remove(src / "d.jpg");
  fs::create_symlink("../shared/d.jpg", src / "d.jpg");  // out of the images folder, still in the dataset
  fs::remove(src / "e.jpg");
  ExportCtx context = ctx();
  // The dataset root is the parent of src, so a link from src to ../shared is still inside it,
  // while a link into the other temporary folder is not.
  context.dataset_root = dir.path();
  auto r = export_yolo_detection(images, annotations, classes, src, out, paths, context);
  ASSERT_TRUE(r) << r.error().to_string();
  // Only a.jpg and d.jpg get through. An image whose source cannot be read loses its label and its
  // annotation count too, so no label is left without an image.
  EXPECT_EQ(r->images_written, 2u);
  EXPECT_EQ(r->annotations_written, 2u);
  std::vector<std::pair<std::string, std::string>> warnings;
  for (const auto& w : r->diagnostics) warnings.emplace_back(w.file, w.message);
  EXPECT_EQ(warnings, (std::vector<std::pair<std::string, std::string>>{
                          {"b.jpg", "image file could not be read (Is a directory (os error 21)); skipped"},
                          {"c.jpg", "image file could not be read (" +
                                        std::string(platform::beneath::kLeadsOutMessage) + "); skipped"},
                          {"e.jpg", "image file could not be read (No such file or directory (os error 2)); skipped"}}));
  EXPECT_EQ(read("images/d.jpg"), "bytes of shared d");
  EXPECT_TRUE(exists("labels/d.txt"));
  for (const char* gone : {"images/b.jpg", "labels/b.txt", "images/c.jpg", "labels/c.txt", "labels/e.txt"})
    EXPECT_FALSE(exists(gone)) << gone;
  EXPECT_TRUE(exists("data.yaml"));
  // Skipped images count as done, so progress still reaches the total.
  EXPECT_EQ(progress.back(), (std::pair<std::uint64_t, std::uint64_t>{5, 5}));

  // A copy that cannot be written stops the export where it is.
  fs::remove_all(out);
  // The same errno as for b.jpg above, but on the output side: a source that is a folder is only
  // skipped, a target that is a folder ends the export.
  fs::create_directories(out / "images/d.jpg");
  auto blocked = export_yolo_detection(images, annotations, classes, src, out, paths, context);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind(), YoloExportError::Kind::CopyImage);
  EXPECT_EQ(blocked.error().to_string(), "failed to copy image d.jpg: Is a directory (os error 21)");
  EXPECT_TRUE(exists("labels/a.txt"));
  // The image is copied before its label is written, so a failed copy leaves no label behind. The
  // files of earlier images stay.
  EXPECT_FALSE(exists("labels/d.txt"));
  EXPECT_FALSE(exists("data.yaml"));
}

TEST_F(YoloExport, ImagesKeepBytesAndPermissionBits) {
  auto a = image("a.jpg");
  fs::permissions(src / "a.jpg", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // Longer than the new content, so a copy that did not truncate the existing file would leave a
  // tail of old bytes.
  test_support::write_bytes(out / "images/a.jpg", "older and longer content");
  const std::vector images{a};
  ASSERT_TRUE(export_yolo_detection(images, annotations, classes, src, out, paths, ctx()));
  EXPECT_EQ(read("images/a.jpg"), "bytes of a.jpg");
  EXPECT_EQ(fs::status(out / "images/a.jpg").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// Each case has a bad source path or a bad export path. Backslashes count as separators and a
// drive prefix is refused, whatever the platform makes of them.
TEST_F(YoloExport, EscapingPathsAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    std::string relative;
    std::optional<std::string> export_path;
  };
  const Case cases[] = {
      {"../secret.jpg", std::nullopt},      {"/etc/passwd", std::nullopt}, {"", std::nullopt},
      {"a.jpg", "../../evil.jpg"},          {"a.jpg", "C:evil.jpg"},       {"a.jpg", ""},
      {"sub\\..\\..\\x.jpg", std::nullopt},
  };
  // This is where ../secret.jpg leads from src, so that case is refused for its path and not
  // because the file is missing.
  test_support::write_bytes(dir / "secret.jpg", "secret");
  for (const Case& c : cases) {
    fs::remove_all(out);
    domain::ImageRecord r = image("a.jpg");
    r.relative_path = c.relative;
    paths.clear();
    // An empty export path is an entry like others and is refused; it does not fall back to the
    // relative path.
    if (c.export_path) paths[r.id] = *c.export_path;
    const std::vector images{r};
    auto result = export_yolo_detection(images, annotations, classes, src, out, paths, ctx());
    ASSERT_FALSE(result) << c.relative;
    // The error names the record's relative path even when the export path is the one refused.
    EXPECT_EQ(result.error(), YoloExportError::copy_image(c.relative, EINVAL));
    EXPECT_EQ(result.error().to_string(), "failed to copy image " + c.relative + ": Invalid argument (os error 22)");
    EXPECT_TRUE(fs::is_empty(out / "images")) << c.relative;
    EXPECT_TRUE(fs::is_empty(out / "labels")) << c.relative;
  }
  // From out/images, ../../evil.jpg would land here.
  EXPECT_FALSE(fs::exists(dir / "evil.jpg"));
}

// Coordinates cannot be divided by a zero width, so the image gets one warning in place of its
// label lines. Unlike an unreadable image, it is still copied and gets an empty label file.
TEST_F(YoloExport, ZeroSizedImageIsCopiedWithAnEmptyLabelAndAWarning) {
  auto a = image("a.jpg", 0, 480);
  annotation(a, Box{1, 1, 1, 1});
  const std::vector images{a};
  auto r = export_yolo_detection(images, annotations, classes, src, out, paths, ctx());
  ASSERT_TRUE(r);
  EXPECT_EQ(read("labels/a.txt"), "");
  EXPECT_EQ(read("images/a.jpg"), "bytes of a.jpg");
  EXPECT_EQ(r->diagnostics,
            (std::vector{ImportDiagnostic::warning("a.jpg", "image dimensions must be positive, got 0x480")}));
  EXPECT_EQ(r->annotations_written, 0u);
}

TEST_F(YoloExport, UnwritableDescriptionAndLabelFolders) {
  const std::vector images{image("a.jpg")};
  // A folder in the place of data.yaml makes the final write fail.
  fs::create_directories(out / "data.yaml");
  auto yaml = export_yolo_detection(images, annotations, classes, src, out, paths, ctx());
  ASSERT_FALSE(yaml);
  EXPECT_EQ(yaml.error().kind(), YoloExportError::Kind::Write);
  EXPECT_EQ(yaml.error().subject(), (out / "data.yaml").string());

  fs::remove_all(out);
  test_support::write_bytes(out / "labels", "a file");
  auto labels = export_yolo_detection(images, annotations, classes, src, out, paths, ctx());
  ASSERT_FALSE(labels);
  // rfind with position 0 is a prefix test; the system's own reason after the colon is left open.
  EXPECT_EQ(labels.error().to_string().rfind("failed to create directory " + (out / "labels").string() + ": ", 0), 0u);
}

}  // namespace
}  // namespace kestrova::formats::yolo::export_
