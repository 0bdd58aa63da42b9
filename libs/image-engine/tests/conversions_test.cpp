/*
 * Checks the conversions between boxes, oriented boxes, polygons, rings, point sets and pixel
 * masks. Pixels are treated as unit squares, so a block whose last column is 19 ends at x = 20,
 * and the expected values follow from that. Table-driven suites cover boxes to masks and masks to
 * oriented boxes; single tests cover corner order, hulls, degenerate input and the choice between
 * rectangles of equal area. Exact comparison is used where the arithmetic gives exact values, and
 * a tolerance where rotation brings rounding.
 */
#include "kestrova/image_engine/conversions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <tuple>
#include <limits>

#include "support/mask_fixtures.hpp"

namespace kestrova::image_engine::conversions {
namespace {

using mask::MaskTiles;
using mask::MaskValue;
using testing::block;
using testing::PixelSet;
using testing::mask_of;
using testing::set_pixels;

struct BoxCase {
  const char* name;
  Box box;
  PixelSet expected;
};

class BoxToMask : public ::testing::TestWithParam<BoxCase> {};

TEST_P(BoxToMask, SetsPixelsOverlappingTheBox) {
  const MaskTiles m = box_to_mask(20, 10, GetParam().box);
  EXPECT_EQ(set_pixels(m), GetParam().expected);
  EXPECT_EQ(m.width(), 20u);
  EXPECT_EQ(m.height(), 10u);
}

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A pixel is set when the box overlaps its square: 0.5 to 1.5 touches pixels 0 and 1, while 1 to 3
// covers 1 and 2 but not 3. Parts beyond the canvas are clipped, so 15.2 with width 100 gives
// columns 15 to 19. A zero, negative or NaN side gives an empty mask, yet an infinite one still
// fills up to the canvas edge.
INSTANTIATE_TEST_SUITE_P(
    Cases, BoxToMask,
    ::testing::Values(BoxCase{"half_pixel_offset", {0.5, 0.5, 1, 1}, {{0, 0}, {1, 0}, {0, 1}, {1, 1}}},
                      BoxCase{"on_pixel_edges", {1, 1, 2, 2}, {{1, 1}, {2, 1}, {1, 2}, {2, 2}}},
                      BoxCase{"past_the_canvas", {15.2, 7, 100, 100}, block(15, 7, 19, 9)},
                      BoxCase{"left_of_canvas", {-30, 0, 10, 3}, {}},
                      BoxCase{"zero_width_inside_a_pixel", {0.5, 0.5, 0, 1}, {}},
                      BoxCase{"negative_height", {2.5, 2.5, 1, -1}, {}},
                      BoxCase{"nan_width", {2, 2, kNan, 1}, {}},
                      BoxCase{"infinite_size", {18, 8, kInf, kInf}, block(18, 8, 19, 9)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MaskToBox, CoversSetPixelsOnPixelEdges) {
  // The round trip grows the box from 1 x 1 to 2 x 2, because the mask keeps whole pixels.
  EXPECT_EQ(mask_to_box(box_to_mask(20, 10, {0.5, 0.5, 1, 1})), (Box{0, 0, 2, 2}));
  EXPECT_FALSE(mask_to_box(MaskTiles(20, 10)).has_value());
}

void expect_obb(const std::optional<OrientedBox>& got, const OrientedBox& want, double eps = 1e-9) {
  // Fatal, because the lines below dereference the optional.
  ASSERT_TRUE(got.has_value());
  EXPECT_NEAR(got->cx, want.cx, eps);
  EXPECT_NEAR(got->cy, want.cy, eps);
  EXPECT_NEAR(got->width, want.width, eps);
  EXPECT_NEAR(got->height, want.height, eps);
  EXPECT_NEAR(got->angle_deg, want.angle_deg, eps);
}

struct ObbCase {
  const char* name;
  PixelSet pixels;
  OrientedBox expected;
};

class MaskToObb : public ::testing::TestWithParam<ObbCase> {};

TEST_P(MaskToObb, EnclosesThePixelSquares) {
  expect_obb(mask_to_obb(mask_of(200, 200, GetParam().pixels)), GetParam().expected);
}

PixelSet diagonal() {
  PixelSet out;
  for (int i = 0; i < 10; ++i) out.insert({i, i});
  return out;
}

// Sides are not swapped to put the longer first: the tall block stays 4 wide and 10 high at angle
// 0. For the diagonal, the turned rectangle has area 10√2 x √2 = 20, against 100 for the upright
// one, so 45 degrees wins.
INSTANTIATE_TEST_SUITE_P(
    Cases, MaskToObb,
    ::testing::Values(ObbCase{"wide_block", block(10, 5, 19, 8), {15, 7, 10, 4, 0}},
                      ObbCase{"tall_block", block(10, 5, 13, 14), {12, 10, 4, 10, 0}},
                      ObbCase{"diagonal", diagonal(), {5, 5, 10 * std::sqrt(2.0), std::sqrt(2.0), 45}},
                      ObbCase{"one_pixel", {{7, 3}}, {7.5, 3.5, 1, 1, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MaskToObb, CollectsRowEndsAcrossTiles) {
  // Columns 60 to 69 lie in tiles (0, 0) and (1, 0). Rounding in the rotated frame lets a
  // later edge of equal area win here (angle 180, the same rectangle), so compare corners.
  const auto obb = mask_to_obb(mask_of(200, 200, block(60, 60, 69, 61)));
  ASSERT_TRUE(obb.has_value());
  auto corners = obb_corners(*obb);
  // An angle of 180 starts the corner list at the opposite corner, so both sides are put in order
  // of x, then y.
  std::sort(corners.begin(), corners.end(), [](const Point& a, const Point& b) {
    return std::tie(a.x, a.y) < std::tie(b.x, b.y);
  });
  const std::array<Point, 4> expected = {Point{60, 60}, Point{60, 62}, Point{70, 60}, Point{70, 62}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_NEAR(corners[i].x, expected[i].x, 1e-9);
    EXPECT_NEAR(corners[i].y, expected[i].y, 1e-9);
  }
}

TEST(MaskToObb, EmptyMaskGivesNone) { EXPECT_FALSE(mask_to_obb(MaskTiles(10, 10)).has_value()); }

TEST(ObbCorners, RunFromTopLeftClockwise) {
  const auto c = obb_corners({50, 50, 20, 10, 0});
  EXPECT_EQ(c[0], (Point{40, 45}));
  EXPECT_EQ(c[1], (Point{60, 45}));
  EXPECT_EQ(c[2], (Point{60, 55}));
  EXPECT_EQ(c[3], (Point{40, 55}));
  // The first corner belongs to the box, not the picture: its offset (-10, -5) turned by 90
  // degrees becomes (5, -10), which gives (55, 40).
  const auto r = obb_corners({50, 50, 20, 10, 90});
  EXPECT_NEAR(r[0].x, 55, 1e-9);
  EXPECT_NEAR(r[0].y, 40, 1e-9);
}

TEST(PolygonToMask, FillsTheOrientedBoxCorners) {
  const MaskTiles m = polygon_to_mask(obb_corners({50, 50, 20, 10, 0}), 100, 100);
  // The corners span x 40 to 60 and y 45 to 55, so the last filled column is 59 and the last row
  // 54.
  EXPECT_EQ(set_pixels(m), block(40, 45, 59, 54));
}

TEST(RingsToMask, TwoPointRingGivesAnEmptyMask) {
  EXPECT_EQ(rings_to_mask({{{1, 1}, {9, 9}}}, 10, 10).pixel_count(), 0u);
  // The square from 1 to 9 covers 8 x 8 = 64 pixels.
  EXPECT_EQ(rings_to_mask({{{1, 1}, {9, 1}, {9, 9}, {1, 9}}}, 10, 10).pixel_count(), 64u);
}

TEST(ConvexHull, DropsInnerAndDuplicatePointsStartingAtTheLeast) {
  const std::vector<Point> pts = {{0, 0}, {2, 0}, {1, 1}, {2, 2}, {0, 2}};
  EXPECT_THAT(convex_hull(pts), ::testing::ElementsAre(Point{0, 0}, Point{2, 0}, Point{2, 2}, Point{0, 2}));
  // Besides the copies, (1, 0) must go: it lies on the edge from (0, 0) to (2, 0) and is no
  // corner.
  const std::vector<Point> with_copies = {{2, 2}, {0, 0}, {0, 2}, {2, 0}, {0, 0}, {1, 0}, {2, 2}};
  EXPECT_THAT(convex_hull(with_copies),
              ::testing::ElementsAre(Point{0, 0}, Point{2, 0}, Point{2, 2}, Point{0, 2}));
  const std::vector<Point> line = {{3, 3}, {1, 1}, {2, 2}};
  // Points on one line reduce to their two ends.
  EXPECT_THAT(convex_hull(line), ::testing::ElementsAre(Point{1, 1}, Point{3, 3}));
  EXPECT_TRUE(convex_hull({}).empty());
}

TEST(PointsToObb, DegenerateSetsGiveNone) {
  const std::vector<Point> collinear = {{0, 0}, {1, 1}, {2, 2}};
  const std::vector<Point> same = {{4, 4}, {4, 4}, {4, 4}};
  const std::vector<Point> two = {{0, 0}, {5, 1}};
  EXPECT_FALSE(points_to_obb(collinear).has_value());
  EXPECT_FALSE(points_to_obb(same).has_value());
  EXPECT_FALSE(points_to_obb(two).has_value());
}

TEST(PointsToObb, FirstEdgeWinsOnEqualAreas) {
  const std::vector<Point> pts = {{0, 0}, {10, 0}, {10, 2}, {0, 2}, {5, 1}};
  const auto obb = points_to_obb(pts);
  ASSERT_TRUE(obb.has_value());
  // All four sides give area 20. Angle 0 shows that the first edge was kept, as a later one would
  // report another direction.
  EXPECT_EQ(*obb, (OrientedBox{5, 1, 10, 2, 0}));
}

TEST(MinAreaRect, ComparesAgainstTheClampedBestSoFar) {
  // A sliver under a pixel thick: each later edge's unclamped area (about 1 and 2) beats the
  // clamped area 10 x 1 stored for the edge before, so the last edge is taken.
  const std::vector<Point> hull = {{0, 0}, {10, 0}, {5, 0.1}};
  const OrientedBox box = min_area_rect(hull);
  EXPECT_DOUBLE_EQ(box.angle_deg, std::atan2(-0.1, -5.0) * 57.29577951308232);
  EXPECT_DOUBLE_EQ(box.height, 1);
  // Along the last edge the farthest point projects to just under 10, hence the tolerance; the
  // height is the clamped 1 exactly.
  EXPECT_NEAR(box.width, 10, 0.01);
}

}  // namespace
}  // namespace kestrova::image_engine::conversions
