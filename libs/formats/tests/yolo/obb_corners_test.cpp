/*
 * Checks how the corners of an imported oriented-box row are judged, kept and written back. A
 * helper scales eight normalized values to pixels, fits a box to them and stores the original
 * values in the annotation's attributes next to the geometry they belong to. The tests then follow
 * those values: the fit is measured, the stored corners are read back while the geometry is equal,
 * and the export writes them in place of the fitted box's corners. Editing the geometry breaks the
 * link, after which the rectangle is exported.
 */
#include "kestrova/formats/yolo/obb_corners.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "kestrova/formats/yolo/obb.hpp"
#include "kestrova/formats/yolo/obb_export.hpp"
#include "kestrova/platform/json.hpp"
#include "yolo/export_fixture.hpp"

namespace kestrova::formats::yolo::obb_corners {
namespace {

using domain::geometry::Point;
using YoloObbCorners = testing::ExportFixture;

// The annotation an import makes of a row on an image of w × h pixels.
domain::Annotation imported(const NormalizedCorners& c, double w, double h, CornerFit* fit = nullptr) {
  // Scaling comes before fitting because an angle is only right in pixels: on an image that is not
  // square, normalized axes have different units.
  std::array<Point, 4> px;
  for (std::size_t i = 0; i < 4; ++i) px[i] = {c[2 * i] * w, c[2 * i + 1] * h};
  auto box = obb::corners_to_obb(px);
  EXPECT_TRUE(box) << box.error();
  domain::Annotation a;
  a.id = domain::AnnotationId::generate();
  a.geometry = *box;
  // The fit needs the original values as well as the box made from them, and remember_corners
  // needs the geometry already set, since it stores both.
  if (fit) *fit = fit_of(c, a.geometry, w, h);
  remember_corners(a, c);
  return a;
}

// The cases run on 1000 × 500 pixels. The 45-degree one has pixel edges (200, 200) and (-100,
// 100), which are perpendicular, while the same edges in normalized units are not. Starting corner
// and winding make no difference to the verdict.
TEST(ObbCorners, FitOfRectanglesAndOtherQuadrilaterals) {
  struct Case {
    std::string name;
    NormalizedCorners corners;
    bool rectangle;
    double largest_px;  // within 1e-9
  };
  // For the kite, the corner x values 100, 300, 300 and 110 average 202.5, so the 200 px wide box
  // spans 102.5 to 302.5 and the last corner moves from 110 to 102.5, by 7.5 px. In the last case
  // 2.1e-6 is 0.0021 px, and three quarters of it, 0.001575, remains.
  const std::vector<Case> cases = {
      {"an axis-aligned rectangle", {0.1, 0.1, 0.3, 0.1, 0.3, 0.2, 0.1, 0.2}, true, 0.0},
      {"a rectangle at 45 degrees", {0.5, 0.2, 0.7, 0.6, 0.6, 0.8, 0.4, 0.4}, true, 0.0},
      {"a rectangle listed from its right end", {0.3, 0.1, 0.1, 0.1, 0.1, 0.2, 0.3, 0.2}, true, 0.0},
      {"a rectangle listed counter-clockwise", {0.1, 0.1, 0.1, 0.2, 0.3, 0.2, 0.3, 0.1}, true, 0.0},
      // The last corner 10 px to the right: the fitted box keeps corners 1 to 3 in shape but
      // moves its centre by 2.5 px.
      {"a kite", {0.1, 0.1, 0.3, 0.1, 0.3, 0.2, 0.11, 0.2}, false, 7.5},
      {"one value off by just over the tolerance", {0.1, 0.1, 0.3, 0.1, 0.3, 0.2, 0.1 + 2.1e-6, 0.2}, false, 0.001575},
  };
  for (const auto& c : cases) {
    CornerFit fit;
    imported(c.corners, 1000, 500, &fit);
    EXPECT_EQ(fit.rectangle, c.rectangle) << c.name;
    EXPECT_NEAR(fit.largest_change_px, c.largest_px, 1e-6) << c.name;
  }
}

TEST(ObbCorners, StoredWhileTheGeometryIsUnchanged) {
  const NormalizedCorners kite{0.1, 0.1, 0.3, 0.1, 0.3, 0.2, 0.11, 0.2};
  domain::Annotation a = imported(kite, 1000, 500);
  EXPECT_EQ(imported_corners(a), kite);
  // The stored form: the geometry as the project file holds it, and the eight values.
  const auto& stored = a.attributes.at(std::string(domain::annotation::kYoloObbCornersAttribute));
  EXPECT_EQ(stored.at("geometry").at("type").get<std::string>(), "orientedBox");
  EXPECT_EQ(stored.at("normalized").size(), 8u);

  // Stored corners count only while the geometry equals the stored one, so a shift of one pixel is
  // enough to drop them.
  domain::Annotation moved = a;
  moved.geometry.get_if<domain::geometry::OrientedBox>()->cx += 1;
  EXPECT_EQ(imported_corners(moved), std::nullopt);
  // Here the geometry still matches; three values instead of eight make the entry unusable, which
  // reads as no corners rather than as an error.
  domain::Annotation broken = a;
  broken.attributes[std::string(domain::annotation::kYoloObbCornersAttribute)]["normalized"] =
      platform::json::Value::array({1, 2, 3});
  EXPECT_EQ(imported_corners(broken), std::nullopt);
  domain::Annotation plain;
  plain.geometry = a.geometry;
  EXPECT_EQ(imported_corners(plain), std::nullopt);
  // A value JSON cannot hold: nothing stored.
  domain::Annotation infinite = a;
  // The copy brings along the entry stored for the kite, so it is cleared first; otherwise the
  // check for an empty map could not pass.
  infinite.attributes.clear();
  remember_corners(infinite, {0.1, 0.1, 0.3, 0.1, 0.3, 0.2, std::numeric_limits<double>::infinity(), 0.2});
  EXPECT_TRUE(infinite.attributes.empty());
}

TEST(ObbCorners, OneRemarkPerFile) {
  RectangleReport report;
  report.add({0.0, true}, 1);
  EXPECT_EQ(report.message(), std::nullopt);
  report.add({12.25, false}, 3);
  report.add({4.0, false}, 4);
  report.add({0.0001, true}, 6);
  EXPECT_EQ(report.message(),
            "2 of 4 oriented-box rows are not rectangles; the fitted rectangle moves a corner by up to 12.250 px (line "
            "3); unedited boxes are exported with their original corners");
  EXPECT_EQ(report.worst_line(), 3u);
}

TEST_F(YoloObbCorners, ExportWritesStoredCornersUntilTheBoxIsEdited) {
  auto img = image("a.jpg", 1000, 500);
  const NormalizedCorners kite{0.1, 0.1, 0.3, 0.1, 0.3, 0.2, 0.11, 0.2};
  // In pixels the edges are (200, 100) and (-200, 100), which are not perpendicular, so this row
  // would not survive a fitted rectangle either.
  const NormalizedCorners rhombus{0.5, 0.2, 0.7, 0.4, 0.5, 0.6, 0.3, 0.4};
  domain::Annotation first = imported(kite, 1000, 500);
  domain::Annotation second = imported(rhombus, 1000, 500);
  // The helper knows nothing of images, so the annotations are tied to this one by hand.
  first.image_id = second.image_id = img.id;
  second.class_id = 1;
  annotations[img.id] = {first, second};
  const std::vector images{img};
  auto r = obb_export::export_yolo_obb(images, annotations, classes, src, out, paths, ctx());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(read("labels/a.txt"),
            "0 0.100000 0.100000 0.300000 0.100000 0.300000 0.200000 0.110000 0.200000\n"
            "1 0.500000 0.200000 0.700000 0.400000 0.500000 0.600000 0.300000 0.400000\n");

  // The kite moved 100 px to the right: written from its rectangle, the other line unchanged.
  annotations[img.id][0].geometry.get_if<domain::geometry::OrientedBox>()->cx += 100;
  // With the first output gone, the labels read next can only come from the second export.
  std::filesystem::remove_all(out);
  r = obb_export::export_yolo_obb(images, annotations, classes, src, out, paths, ctx());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(read("labels/a.txt"),
            "0 0.202500 0.100000 0.402500 0.100000 0.402500 0.200000 0.202500 0.200000\n"
            "1 0.500000 0.200000 0.700000 0.400000 0.500000 0.600000 0.300000 0.400000\n");
}

}  // namespace
}  // namespace kestrova::formats::yolo::obb_corners
