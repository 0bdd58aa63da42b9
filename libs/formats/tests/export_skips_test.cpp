/*
 * Checks how export treats annotations whose geometry a target format cannot hold. One table feeds
 * counts per kind to skipped_summary and compares the finished sentence. A second table puts
 * hand-built annotations through writes and warns, which are independent answers, and the test
 * ends with the remark made for a single skipped annotation.
 */
#include "kestrova/formats/export_skips.hpp"

#include <gtest/gtest.h>

namespace kestrova::formats::export_skips {
namespace {

namespace geo = domain::geometry;

domain::Annotation with(domain::Geometry g) {
  domain::Annotation a;
  a.id = domain::AnnotationId::generate();
  a.geometry = std::move(g);
  return a;
}

TEST(ExportSkips, SummaryNamesEachKindWithItsCount) {
  struct Case {
    Target target;
    KindCounts counts;  // box, oriented box, polygon, mask, keypoints
    std::optional<std::string> want;
  };
  // Kinds with a zero count are left out, and all zeros give no sentence. The verb follows the
  // total, not the last kind: one polygon "has" no equivalent, while one box and two sets of
  // keypoints "have" none.
  const std::vector<Case> cases = {
      {Target::YoloDetection, {0, 0, 0, 0, 0}, std::nullopt},
      {Target::YoloDetection, {0, 0, 1, 0, 0}, "1 polygon has no YOLO detection equivalent and is not exported"},
      {Target::YoloDetection, {0, 0, 2, 1, 0},
       "2 polygons and 1 mask have no YOLO detection equivalent and are not exported"},
      {Target::CocoPolygon, {30, 1, 0, 0, 1},
       "30 boxes, 1 oriented box and 1 set of keypoints have no COCO polygon equivalent and are not exported"},
      {Target::YoloObb, {1, 0, 0, 0, 2}, "1 box and 2 sets of keypoints have no YOLO OBB equivalent and are not exported"},
      {Target::YoloSegmentation, {0, 0, 0, 2, 0}, "2 masks have no YOLO segmentation equivalent and are not exported"},
      {Target::CocoDetection, {0, 3, 0, 0, 0},
       "3 oriented boxes have no COCO detection equivalent and are not exported"},
  };
  for (const auto& c : cases) EXPECT_EQ(skipped_summary(c.target, c.counts), c.want) << c.want.value_or("-");
}

TEST(ExportSkips, WhatEachTargetWritesWarnsOrPassesOverSilently) {
  const auto box = with(geo::Box{1, 2, 3, 4});
  const auto rotated = with(geo::OrientedBox{5, 5, 2, 1, 30});
  const auto polygon = with(geo::Polygon{{{{0, 0}, {1, 0}, {1, 1}}}});
  // A polygon without rings separates the two answers: YOLO segmentation neither writes it nor
  // warns, while COCO polygon still writes it.
  const auto ringless = with(geo::Polygon{});
  const auto mask = with(geo::Mask{{"m1", 1}, 4, 4});
  const auto points = with(geo::Keypoints{});
  struct Case {
    Target target;
    // Points at the locals above, which must outlive the table.
    const domain::Annotation* annotation;
    bool writes;
    bool warns;
  };
  const std::vector<Case> cases = {
      {Target::YoloDetection, &box, true, false},        {Target::YoloDetection, &rotated, false, true},
      {Target::CocoDetection, &polygon, false, true},    {Target::YoloObb, &rotated, true, false},
      {Target::YoloObb, &box, false, true},              {Target::YoloSegmentation, &polygon, true, false},
      {Target::YoloSegmentation, &ringless, false, false}, {Target::CocoPolygon, &ringless, true, false},
      {Target::CocoPolygon, &mask, false, true},         {Target::YoloSegmentation, &points, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(writes(c.target, *c.annotation), c.writes) << target_name(c.target) << " " << kind_name(c.annotation->geometry);
    EXPECT_EQ(warns(c.target, *c.annotation), c.warns) << target_name(c.target) << " " << kind_name(c.annotation->geometry);
  }
  domain::ImageRecord image;
  image.relative_path = "train/a.jpg";
  // The whole diagnostic is compared, so the severity, the image's relative path as file and the
  // lack of a line number are checked along with the text.
  EXPECT_EQ(skip_warning(Target::YoloDetection, image, points),
            diagnostics::ImportDiagnostic::warning(
                "train/a.jpg", "annotation " + points.id.to_string() + " (keypoints) has no YOLO detection equivalent; skipped"));
}

}  // namespace
}  // namespace kestrova::formats::export_skips
