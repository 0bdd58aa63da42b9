/*
 * Checks how one label line becomes an annotation in four YOLO dialects: detection, segmentation,
 * oriented box and pose. Each test gives a line and an image size to convert(), which builds the
 * context for convert_line, and reads the outcome: an annotation, a remark, or both. A refused
 * line has an Error remark and no annotation, and error_of() turns it into a text to compare. Pose
 * lines can have both, when the object box was changed or dropped but the keypoints stayed.
 */
#include "kestrova/formats/import/yolo_lines.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "kestrova/platform/json.hpp"

namespace kestrova::formats::import {
namespace {

namespace geo = domain::geometry;
using formats::diagnostics::ImportSeverity;

// Only class ids 0 and 3 are defined, so a line that begins with 7 is refused even when its box is
// good.
struct Lines : ::testing::Test {
  formats::yolo::line_rules::ClassSet classes{0, 3};
  domain::ImageId image = domain::ImageId::generate();
  domain::UserId user = domain::UserId::generate();

  LineOutcome convert(YoloDialect dialect, std::string_view line, double width, double height,
                      std::uint32_t keypoints = 0) {
    const LineContext context{classes, width, height, keypoints, image, "train/a.jpg", user};
    return convert_line(dialect, line, context);
  }
  // Returns the message of a line that must be refused. The checks are EXPECT because ASSERT
  // cannot be used in a function that returns a value. A missing remark gives a marker text, so
  // the caller's comparison fails and no empty optional is read.
  std::string error_of(YoloDialect dialect, std::string_view line, double width, double height,
                       std::uint32_t keypoints = 0) {
    auto outcome = convert(dialect, line, width, height, keypoints);
    EXPECT_FALSE(outcome.annotation) << line;
    if (!outcome.remark) return "(no remark)";
    EXPECT_EQ(outcome.remark->severity, ImportSeverity::Error);
    return outcome.remark->message;
  }
};

void expect_box(const LineOutcome& outcome, geo::Box expected) {
  ASSERT_TRUE(outcome.annotation);
  EXPECT_FALSE(outcome.remark);
  const auto* box = outcome.annotation->geometry.get_if<geo::Box>();
  ASSERT_TRUE(box);
  EXPECT_DOUBLE_EQ(box->x, expected.x);
  EXPECT_DOUBLE_EQ(box->y, expected.y);
  EXPECT_DOUBLE_EQ(box->width, expected.width);
  EXPECT_DOUBLE_EQ(box->height, expected.height);
}

TEST_F(Lines, DetectionBoxesAreScaledFromTheirCentre) {
  // On 1000 by 500 the centre is (500, 250) and the size 200 by 200, so the corner is 500 - 100 =
  // 400 and 250 - 100 = 150.
  auto outcome = convert(YoloDialect::Detection, "0 0.5 0.5 0.2 0.4", 1000, 500);
  expect_box(outcome, {400, 150, 200, 200});
  const auto& a = *outcome.annotation;
  EXPECT_EQ(a.image_id, image);
  EXPECT_EQ(a.class_id, 0u);
  EXPECT_EQ(a.source_format, domain::SourceFormat::YoloDetection);
  EXPECT_EQ(a.created_by, user);
  EXPECT_EQ(a.updated_by, user);
  EXPECT_EQ(a.revision, 0u);
  EXPECT_TRUE(a.attributes.empty());
  // A box that starts left of the image is kept as it is.
  expect_box(convert(YoloDialect::Detection, "3 0.05 0.5 0.2 0.2", 1000, 500), {-50, 200, 200, 100});
}

TEST_F(Lines, DegenerateDetectionBoxesNestTheDomainText) {
  EXPECT_EQ(error_of(YoloDialect::Detection, "0 0.5 0.5 0 0.2", 1000, 500),
            "degenerate box geometry: invalid geometry: box width/height must be finite and > 0, got 0x100");
  // The nan passes as a number and is refused by the geometry check after scaling, so the text
  // shows y in pixels: 250 - 50 = 200.
  EXPECT_EQ(error_of(YoloDialect::Detection, "0 nan 0.5 0.2 0.2", 1000, 500),
            "degenerate box geometry: invalid geometry: box position must be finite, got (NaN, 200)");
  EXPECT_EQ(error_of(YoloDialect::Detection, "7 0.5 0.5 0.2 0.2", 1000, 500), "class id 7 is not defined in data.yaml");
}

TEST_F(Lines, SegmentationRingsAreScaledInLineOrder) {
  // Each x is multiplied by 200 and each y by 100, so 0.9 0.1 becomes (180, 10). The ring does not
  // repeat its first point at the end.
  auto outcome = convert(YoloDialect::Segmentation, "3 0.1 0.1 0.9 0.1 0.5 0.9", 200, 100);
  ASSERT_TRUE(outcome.annotation);
  EXPECT_EQ(outcome.annotation->source_format, domain::SourceFormat::YoloSegmentation);
  const auto* polygon = outcome.annotation->geometry.get_if<geo::Polygon>();
  ASSERT_TRUE(polygon);
  ASSERT_EQ(polygon->rings.size(), 1u);
  EXPECT_EQ(polygon->rings[0], (geo::Ring{{20, 10}, {180, 10}, {100, 90}}));
  EXPECT_EQ(error_of(YoloDialect::Segmentation, "3 0.1 0.1 inf 0.1 0.5 0.9", 200, 100),
            "invalid polygon: invalid geometry: polygon points must be finite");
}

struct ObbCase {
  const char* line;
  double width, height;  // of the image
  geo::OrientedBox expected;
};

TEST_F(Lines, OrientedBoxesAreMeasuredInPixels) {
  // Length of an edge that runs 20 px right and 20 px down, the square root of 800.
  const double diagonal = 28.284271247461902;
  // The first edge gives the width and the angle, the second the height. The first two rows are
  // the same rectangle, but the second row starts at the right end, so its first edge runs left
  // and the angle is 180. The last row reaches x = 120 on an image 100 wide and is not clipped.
  const std::vector<ObbCase> cases = {
      {"0 0.1 0.1 0.3 0.1 0.3 0.2 0.1 0.2", 1000, 500, {200, 75, 200, 50, 0}},
      {"0 0.3 0.1 0.1 0.1 0.1 0.2 0.3 0.2", 1000, 500, {200, 75, 200, 50, 180}},
      {"0 0.5 0.2 0.7 0.4 0.5 0.6 0.3 0.4", 100, 100, {50, 40, diagonal, diagonal, 45}},
      {"0 0 0 0.5 0 0.5 0.5 0 0.5", 200, 100, {50, 25, 100, 50, 0}},
      {"0 0.8 0.1 1.2 0.1 1.2 0.2 0.8 0.2", 100, 100, {100, 15, 40, 10, 0}},
  };
  for (const auto& c : cases) {
    auto outcome = convert(YoloDialect::Obb, c.line, c.width, c.height);
    ASSERT_TRUE(outcome.annotation) << c.line;
    EXPECT_EQ(outcome.annotation->source_format, domain::SourceFormat::YoloObb);
    const auto* box = outcome.annotation->geometry.get_if<geo::OrientedBox>();
    ASSERT_TRUE(box) << c.line;
    EXPECT_DOUBLE_EQ(box->cx, c.expected.cx) << c.line;
    EXPECT_DOUBLE_EQ(box->cy, c.expected.cy) << c.line;
    EXPECT_DOUBLE_EQ(box->width, c.expected.width) << c.line;
    EXPECT_DOUBLE_EQ(box->height, c.expected.height) << c.line;
    EXPECT_DOUBLE_EQ(box->angle_deg, c.expected.angle_deg) << c.line;
    // Rectangles, each kept with the row's own corners.
    ASSERT_TRUE(outcome.corner_fit) << c.line;
    EXPECT_TRUE(outcome.corner_fit->rectangle) << c.line;
    auto corners = formats::yolo::obb_corners::imported_corners(*outcome.annotation);
    ASSERT_TRUE(corners) << c.line;
    const formats::yolo::line_rules::Fields fields(c.line);
    // Field 0 is the class id, so the coordinates are fields 1 to 8. The comparison is exact: the
    // stored corners must be the row's numbers, not values worked back from the fitted box.
    for (std::size_t i = 0; i < 8; ++i)
      EXPECT_EQ((*corners)[i], *formats::yolo::line_rules::parse_number(fields[i + 1])) << c.line;
  }
  // A kite: its fourth corner 10 px right of the rectangle's.
  auto kite = convert(YoloDialect::Obb, "0 0.1 0.1 0.3 0.1 0.3 0.2 0.11 0.2", 1000, 500);
  ASSERT_TRUE(kite.annotation && kite.corner_fit);
  EXPECT_FALSE(kite.corner_fit->rectangle);
  // The mean of the corners is x = 202.5, and a box 200 wide around it runs from 102.5 to 302.5.
  // The fourth corner lies at 110, so it moves by 7.5 px and the others by 2.5.
  EXPECT_NEAR(kite.corner_fit->largest_change_px, 7.5, 1e-9);
  EXPECT_EQ(formats::yolo::obb_corners::imported_corners(*kite.annotation),
            (formats::yolo::obb_corners::NormalizedCorners{0.1, 0.1, 0.3, 0.1, 0.3, 0.2, 0.11, 0.2}));
  EXPECT_EQ(error_of(YoloDialect::Obb, "0 0.5 0.5 0.5 0.5 0.5 0.5 0.5 0.5", 100, 100),
            "invalid geometry: oriented box width/height must be finite and > 0, got 0x0");
  EXPECT_EQ(error_of(YoloDialect::Obb, "0 0.1 0.1 0.3 0.1 0.3 0.2 inf 0.2", 100, 100),
            "invalid geometry: oriented box centre and angle must be finite");
  EXPECT_EQ(error_of(YoloDialect::Obb, "0 0.1 0.1 0.3 0.1 0.3 0.2 0.1", 100, 100),
            "expected 9 columns (class + 4 corner points), got 8");
}

TEST_F(Lines, PoseKeypointsAreScaledAndTheValidBoxIsRemembered) {
  // Four keypoints need 5 + 4 * 3 = 17 columns. Visibility 0 drops the position, so 0.7 0.9
  // becomes (0, 0), and a visibility written as 2.0 counts as 2.
  auto outcome = convert(YoloDialect::Pose, "0 0.5 0.5 0.5 0.5 0.2 0.5 2 0.7 0.9 0 0.25 0.25 2.0 0.5 0.5 1", 64, 64, 4);
  ASSERT_TRUE(outcome.annotation);
  EXPECT_FALSE(outcome.remark);
  const auto& a = *outcome.annotation;
  EXPECT_EQ(a.source_format, domain::SourceFormat::YoloPose);
  const auto* keypoints = a.geometry.get_if<geo::Keypoints>();
  ASSERT_TRUE(keypoints);
  using V = geo::KeypointVisibility;
  EXPECT_EQ(keypoints->points,
            (std::vector<geo::Keypoint>{
                {12.8, 32, V::Visible}, {0, 0, V::NotLabeled}, {16, 16, V::Visible}, {32, 32, V::Occluded}}));
  // The object box is kept as an attribute, in the fractions of the line and not in pixels.
  ASSERT_EQ(a.attributes.count(domain::annotation::kYoloPoseBoxAttribute), 1u);
  const auto& box = a.attributes.at(std::string(domain::annotation::kYoloPoseBoxAttribute));
  EXPECT_EQ(box.at("normalized"), platform::json::Value::parse("[0.5, 0.5, 0.5, 0.5]"));
  EXPECT_EQ(box.at("geometry").at("type"), "keypoints");
}

TEST_F(Lines, APoseBoxOverTheEdgeBySubPixelIsSnappedWithAWarning) {
  // The left edge is 0.125 - 0.12890625 = -0.00390625, or 0.25 px outside. Snapping puts it at 0
  // and leaves the right edge at 0.25390625, so the centre becomes half of that, 0.126953125.
  // These fractions are exact in binary, so no tolerance is needed.
  auto outcome = convert(YoloDialect::Pose, "0 0.125 0.5 0.2578125 0.5 0.2 0.5 2", 64, 64, 1);
  ASSERT_TRUE(outcome.annotation);
  ASSERT_TRUE(outcome.remark);
  const auto& a = *outcome.annotation;
  EXPECT_EQ(outcome.remark->severity, ImportSeverity::Warning);
  EXPECT_EQ(outcome.remark->message, "object box for image train/a.jpg, annotation " + a.id.to_string() +
                                         " overshot the image edge by less than 0.5 px and was snapped to it");
  const auto& box = a.attributes.at(std::string(domain::annotation::kYoloPoseBoxAttribute));
  EXPECT_EQ(box.at("normalized"), platform::json::Value::parse("[0.126953125, 0.5, 0.25390625, 0.5]"));
}

TEST_F(Lines, AnInvalidPoseBoxKeepsTheKeypointsWithoutTheBox) {
  // In the first row the left edge is 0.125 - 0.140625 = -0.015625, a whole pixel outside and too
  // far to snap.
  for (const auto& [line, reason] : std::vector<std::pair<std::string, std::string>>{
           {"0 0.125 0.5 0.28125 0.5 0.2 0.5 2", "box extends outside the image"},
           {"0 0.125 abc 0.2 0.5 0.2 0.5 2", "box coordinate is not a number"},
           {"0 0.5 0.5 0 0.5 0.2 0.5 2", "box must have finite coordinates and positive width and height"}}) {
    auto outcome = convert(YoloDialect::Pose, line, 64, 64, 1);
    ASSERT_TRUE(outcome.annotation) << line;
    ASSERT_TRUE(outcome.remark) << line;
    EXPECT_EQ(outcome.remark->severity, ImportSeverity::Error);
    EXPECT_EQ(outcome.remark->message, "invalid object box for image train/a.jpg, annotation " +
                                           outcome.annotation->id.to_string() + ": " + reason +
                                           "; keypoints retained; explicit fallback dimensions required for export");
    EXPECT_TRUE(outcome.annotation->attributes.empty());
    EXPECT_EQ(outcome.annotation->geometry.get_if<geo::Keypoints>()->points.size(), 1u);
  }
}

TEST_F(Lines, PoseLinesThatFailTheParser) {
  // Unlike a bad object box, a bad keypoint or column count refuses the whole line.
  EXPECT_EQ(error_of(YoloDialect::Pose, "0 0.5 0.5 0.2 0.2 0.5 0.5 3", 64, 64, 1),
            "keypoint visibility must be 0, 1, or 2, got 3");
  EXPECT_EQ(error_of(YoloDialect::Pose, "0 0.5 0.5 0.2 0.2 1.5 0.5 1", 64, 64, 1),
            "labeled keypoint 1 must be finite and within 0..1");
  EXPECT_EQ(error_of(YoloDialect::Pose, "0 0.5 0.5 0.2 0.2 0.5 0.5 2 0.5 0.5", 64, 64, 2),
            "expected 11 columns (class + box + 2 keypoints x,y,v), got 10");
}

}  // namespace
}  // namespace kestrova::formats::import
