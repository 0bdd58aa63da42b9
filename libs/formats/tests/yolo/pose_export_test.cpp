/*
 * Checks the YOLO pose export from annotations to label files and data.yaml, and the recovery of
 * boxes from the label files of an earlier dataset. The export goes over the images twice: a test
 * pass finds refusals before anything is written, and a write pass then produces the files. The
 * box of each row comes from the annotation's stored box, from a map of matched boxes or from
 * minimum sizes. The fixture holds the annotations, classes and paths, and counts the cancellation
 * queries.
 */
#include "kestrova/formats/yolo/pose_export.hpp"

#include <gtest/gtest.h>

#include "kestrova/formats/yolo/pose_source.hpp"
#include "yolo/export_fixture.hpp"

namespace kestrova::formats::yolo::pose_export {
namespace {

namespace fs = std::filesystem;
using domain::geometry::Keypoint;
using domain::geometry::Keypoints;
using Vis = domain::geometry::KeypointVisibility;
using YoloPoseExport = testing::ExportFixture;

TEST_F(YoloPoseExport, RowsFromStoredBoxesClampedPointsAndDescription) {
  auto a = image("a.jpg", 200, 100);
  auto b = image("b.jpg", 10, 10);
  domain::Annotation posed =
      annotation(a, Keypoints{{{50, 25, Vis::Visible}, {200.3, 99, Vis::Occluded}, {7, 7, Vis::NotLabeled}}});
  pose_box::remember_box(posed, {0.5, 0.5, 0.25, 0.5});
  // The fixture has already filed the annotation as it was before its box was stored, so the list
  // is replaced by the updated copy.
  annotations[a.id] = {posed};
  const std::vector images{a, b};
  auto r = export_yolo_pose(images, annotations, classes, 3, std::nullopt, {}, src, out, paths, ctx());
  ASSERT_TRUE(r) << r.error().to_string();
  // On 200 × 100 pixels, x = 200.3 is clamped to 1.000000 and y = 99 becomes 0.990000. Visible is
  // written as 2 and occluded as 1; the unlabeled point loses its position and becomes three
  // zeros.
  EXPECT_EQ(read("labels/a.txt"),
            "0 0.500000 0.500000 0.250000 0.500000 0.250000 0.250000 2 1.000000 0.990000 1 0 0 0\n");
  // An image without annotations still counts as written, with an empty label file.
  EXPECT_EQ(read("labels/b.txt"), "");
  EXPECT_EQ(read("data.yaml"), "train: images\nval: images\nnames:\n  0: person\nkpt_shape: [3, 3]\n");
  EXPECT_EQ(r->images_written, 2u);
  EXPECT_EQ(r->annotations_written, 1u);
  EXPECT_TRUE(r->diagnostics.empty());
  EXPECT_EQ(cancel_calls, 4u) << "asked once per image in each pass";
}

TEST_F(YoloPoseExport, SettingsMatchedBoxesAndFlipIndex) {
  auto a = image("a.jpg", 100, 100);
  auto needs = annotation(a, Keypoints{{{5, 50, Vis::Visible}}});
  auto matched = annotation(a, Keypoints{{{60, 60, Vis::Visible}}});
  const std::vector images{a};
  // Matched boxes are keyed by annotation id. Only the second annotation has one, so without
  // settings the first has no source for a box and the export is refused in its name.
  MatchedBoxes boxes{{matched.id, {0.6, 0.6, 0.2, 0.2}}};
  auto refused = export_yolo_pose(images, annotations, classes, 1, std::nullopt, boxes, src, out, paths, ctx());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "invalid YOLO pose export: a.jpg (annotation " + needs.id.to_string() +
                                             "): " + std::string(pose_box::kNeedSettings));
  EXPECT_FALSE(fs::exists(out)) << "a refused export writes nothing";

  auto r = export_yolo_pose(images, annotations, classes, 1, PoseBoxSettings{20, 10}, boxes, src, out, paths, ctx());
  ASSERT_TRUE(r) << r.error().to_string();
  // The first row is grown from x = 5 with a width of 20, cut at the left edge to 0 to 15. The
  // second keeps its matched box although settings are now given: they would have made it 0.1
  // high, not 0.2.
  EXPECT_EQ(read("labels/a.txt"),
            "0 0.075000 0.500000 0.150000 0.100000 0.050000 0.500000 2\n"
            "0 0.600000 0.600000 0.200000 0.200000 0.600000 0.600000 2\n");
  // A single keypoint can only map to itself, so the index is [0]. The export with three keypoints
  // above has no such line.
  EXPECT_TRUE(read("data.yaml").ends_with("kpt_shape: [1, 3]\nflip_idx: [0]\n"));
}

TEST_F(YoloPoseExport, RefusalsComeFromTheTestPass) {
  auto a = image("a.jpg");
  auto b = image("b.jpg");
  annotation(a, Keypoints{{{5, 5, Vis::Visible}}}, 7);
  auto box = annotation(b, domain::geometry::Box{1, 1, 2, 2});
  const std::vector images{a, b};
  const PoseBoxSettings s{4, 4};
  auto undefined = export_yolo_pose(images, annotations, classes, 1, s, {}, src, out, paths, ctx());
  ASSERT_FALSE(undefined);
  EXPECT_EQ(undefined.error().to_string(), "invalid YOLO pose export: a.jpg (annotation " +
                                               annotations[a.id][0].id.to_string() + "): undefined class 7");
  // Defining class 7 clears the fault in a.jpg, so the test pass gets on to b.jpg. That no output
  // exists afterwards shows that a valid first image is not written ahead of a bad second one.
  classes.push_back({7, "seven", "#000000"});
  auto not_points = export_yolo_pose(images, annotations, classes, 1, s, {}, src, out, paths, ctx());
  ASSERT_FALSE(not_points);
  EXPECT_EQ(not_points.error().subject(),
            "b.jpg (annotation " + box.id.to_string() + "): annotation is not keypoint geometry");
  EXPECT_FALSE(fs::exists(out));

  // The box annotation on b.jpg is still there, yet the schema is what gets reported: it is
  // checked before any annotation.
  EXPECT_EQ(export_yolo_pose(images, annotations, classes, 0, s, {}, src, out, paths, ctx()).error().subject(),
            "pose schema must contain at least one keypoint");
  // Takes the bad annotation away, so the remaining refusals can only come from the settings and
  // the path.
  annotations.erase(b.id);
  EXPECT_EQ(export_yolo_pose(images, annotations, classes, 1, PoseBoxSettings{-1, 2}, {}, src, out, paths, ctx())
                .error()
                .subject(),
            "Minimum box width and height must both be finite and positive");
  // A target path that leaves the output folder is refused as an invalid argument. The error names
  // the image, not the path, and comes before any file is created.
  paths[a.id] = "../escape.jpg";
  EXPECT_EQ(export_yolo_pose(images, annotations, classes, 1, s, {}, src, out, paths, ctx()).error(),
            export_::YoloExportError::copy_image("a.jpg", EINVAL));
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(YoloPoseExport, CancellationInEitherPass) {
  const std::vector images{image("a.jpg"), image("b.jpg")};
  auto in_test = export_yolo_pose(images, annotations, classes, 17, std::nullopt, {}, src, out, paths, ctx(1));
  // Cancelling is not an error: the result holds a value with the flag set and the counts reached
  // so far.
  ASSERT_TRUE(in_test && in_test->cancelled);
  EXPECT_FALSE(fs::exists(out / "images"));
  // The count carries over between exports in one test, so it is reset to give the second limit a
  // fresh start.
  cancel_calls = 0;
  // Two images use up two queries in the test pass, so a limit of 3 falls in the write pass, with
  // a.jpg done and b.jpg not begun. The missing data.yaml shows that it is written after the
  // images.
  auto in_write = export_yolo_pose(images, annotations, classes, 17, std::nullopt, {}, src, out, paths, ctx(3));
  ASSERT_TRUE(in_write && in_write->cancelled);
  EXPECT_EQ(in_write->images_written, 1u);
  EXPECT_TRUE(exists("labels/a.txt"));
  EXPECT_FALSE(exists("labels/b.txt"));
  EXPECT_FALSE(exists("data.yaml"));
  EXPECT_EQ(progress.size(), 1u);
}

TEST_F(YoloPoseExport, SourceRowsAreReadBackAndMatched) {
  const fs::path labels = dir / "labels";
  // Two of these lines are usable, the first, with its CRLF ending, and the last, with no line
  // end. The blank line, the undefined class 5 and the box centred at 5 are skipped without losing
  // the rest of the file.
  test_support::write_bytes(labels / "a.txt",
                            "0 0.5 0.5 0.2 0.2 0.25 0.5 2\r\n\n"
                            "5 0.5 0.5 0.2 0.2 0.25 0.5 2\n"
                            "0 5 5 0.2 0.2 0.25 0.5 2\n"
                            "0 0.3 0.3 0.1 0.1 0.25 0.5 2");
  test_support::write_bytes(labels / "b.txt", "bad line\n");
  auto a = image("a.jpg", 200, 100);
  auto b = image("b.jpg", 200, 100);
  const domain::ImageRecord* both[] = {&a, &b};
  auto rows = pose_source::load_source_pose_rows_for_images(both, labels, 1, {0});
  ASSERT_EQ(rows.size(), 1u) << "a file without a usable row gives no entry";
  ASSERT_EQ(rows.at("a.jpg").size(), 2u);
  EXPECT_EQ(rows.at("a.jpg")[0], (pose_source::SourcePoseRow{{{0.25, 0.5, Vis::Visible}}, {0.5, 0.5, 0.2, 0.2}, 0}));

  // The rows' keypoint 0.25, 0.5 is pixel 50, 50 here, and a difference of 0.0000005 px still
  // matches. Both rows have the same keypoint, so they are handed out in order: first row to the
  // first annotation, second row to the second.
  auto first = annotation(a, Keypoints{{{50.0000005, 50, Vis::Visible}}});
  auto second = annotation(a, Keypoints{{{50, 50, Vis::Visible}}});
  auto third = annotation(a, Keypoints{{{50, 50, Vis::Visible}}});
  auto off = annotation(a, Keypoints{{{50.00001, 50, Vis::Visible}}});
  auto matched = pose_source::recover_boxes(200, 100, annotations[a.id], rows.at("a.jpg"));
  EXPECT_EQ(matched.at(first.id), (NormalizedBox{0.5, 0.5, 0.2, 0.2}));
  EXPECT_EQ(matched.at(second.id), (NormalizedBox{0.3, 0.3, 0.1, 0.1}));
  EXPECT_FALSE(matched.contains(third.id)) << "a row serves one annotation";
  EXPECT_FALSE(matched.contains(off.id));

  const std::vector images{a, b};
  // Normalized sizes are scaled by the image each row belongs to: 0.2 × 200 and 0.2 × 100 give 40
  // × 20. Having no rows, b.jpg adds nothing.
  auto sizes = pose_source::source_box_sizes_px(rows, images);
  ASSERT_EQ(sizes.size(), 2u);
  EXPECT_DOUBLE_EQ(sizes[0].first, 40.0);
  EXPECT_DOUBLE_EQ(sizes[0].second, 20.0);
}

}  // namespace
}  // namespace kestrova::formats::yolo::pose_export
