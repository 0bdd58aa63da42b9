/*
 * Covers the checked geometry constructors, the bounding boxes, the corners of oriented boxes and
 * the area of ring sets. The constructor tests compare exact error texts, which also fixes the
 * order of the checks. The area tests build on the containment rule: a ring with more than half
 * its points inside another counts as lying in it, and the last two tests pin that threshold and
 * which edges count as inside.
 */
#include "kestrova/domain/geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace kestrova::domain;
using namespace kestrova::domain::geometry;

constexpr double kNotANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Gives both outcomes as a string, so an input accepted by mistake shows as a text mismatch and
// the error is read only when there is one.
std::string failure_text(const std::expected<Geometry, DomainError>& result) {
  return result ? std::string("<accepted>") : result.error().to_string();
}

TEST(GeometryConstructors, ReportTheFirstFailedCheckWithPlainDecimals) {
  struct Case {
    std::expected<Geometry, DomainError> result;
    const char* text;
  };
  // new_box looks at the position before the size: the case with a NaN position and width -2
  // reports the position. new_oriented_box goes the other way, so width 0 with a NaN angle reports
  // the size.
  const Case cases[] = {
      {Geometry::new_box(0, 0, 0, 5), "invalid geometry: box width/height must be finite and > 0, got 0x5"},
      {Geometry::new_box(kNotANumber, 1, -2, 5), "invalid geometry: box position must be finite, got (NaN, 1)"},
      {Geometry::new_box(1, -kInfinity, 1, 1), "invalid geometry: box position must be finite, got (1, -inf)"},
      {Geometry::new_box(0, 0, -0.0, 5), "invalid geometry: box width/height must be finite and > 0, got -0x5"},
      {Geometry::new_box(0, 0, 0.5, kInfinity), "invalid geometry: box width/height must be finite and > 0, got 0.5xinf"},
      {Geometry::new_box(0, 0, -3, 1000000),
       "invalid geometry: box width/height must be finite and > 0, got -3x1000000"},
      {Geometry::new_box(0, 0, 1e21, -1e-7),
       "invalid geometry: box width/height must be finite and > 0, got 1000000000000000000000x-0.0000001"},
      {Geometry::new_oriented_box(0, 0, 0, 1, kNotANumber),
       "invalid geometry: oriented box width/height must be finite and > 0, got 0x1"},
      {Geometry::new_oriented_box(kInfinity, 0, 1, 1, 0), "invalid geometry: oriented box centre and angle must be finite"},
      {Geometry::new_oriented_box(0, 0, 1, 1, kNotANumber), "invalid geometry: oriented box centre and angle must be finite"},
      {Geometry::new_polygon({}), "invalid geometry: polygon must have at least one ring"},
      {Geometry::new_polygon({{{0, 0}, {1, 1}}}), "polygon ring must have at least 3 points, got 2"},
      // The first ring is examined completely before the second ring's count.
      {Geometry::new_polygon({{{0, 0}, {kNotANumber, 1}, {1, 0}}, {{0, 0}, {1, 1}}}),
       "invalid geometry: polygon points must be finite"},
      {Geometry::new_polygon({{{0, 0}, {1, 1}, {1, 0}}, {{0, 0}}}), "polygon ring must have at least 3 points, got 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_text(c.result), c.text);

  auto short_ring = Geometry::new_polygon({{{0, 0}, {1, 1}}});
  ASSERT_FALSE(short_ring);
  // The point count is also held as data, so callers can compare errors without parsing their
  // text.
  EXPECT_EQ(short_ring.error(), DomainError(DomainError::PolygonRingTooShort{2}));
}

TEST(GeometryConstructors, AcceptValidValuesUnchanged) {
  // 5e-324 is the smallest positive double. It passes because the size only has to be above zero,
  // with no larger minimum.
  auto tiny = Geometry::new_box(-1, 2, 5e-324, 1);
  ASSERT_TRUE(tiny);
  EXPECT_EQ(*tiny, Geometry(Box{-1, 2, 5e-324, 1}));
  auto obb = Geometry::new_oriented_box(1, 2, 3, 4, 725);
  ASSERT_TRUE(obb);
  EXPECT_EQ(obb->get_if<OrientedBox>()->angle_deg, 725);  // no wrapping
  std::vector<Ring> rings = {{{0, 0}, {1, 0}, {1, 0}, {0, 1}}};
  auto poly = Geometry::new_polygon(rings);
  ASSERT_TRUE(poly);
  EXPECT_EQ(poly->get_if<Polygon>()->rings, rings);  // repeated point kept, nothing closed
}

TEST(BoundingBox, CoversEveryVariant) {
  // Taking a Geometry lets each variant below convert at the call.
  auto bounds = [](const Geometry& g) { return g.bounding_box(); };
  EXPECT_EQ(bounds(Box{1.5, 2, 10, 20}), (BoundingBox{1.5, 2, 11.5, 22}));
  EXPECT_EQ(bounds(OrientedBox{10, 20, 4, 2, 0}), (BoundingBox{8, 19, 12, 21}));
  // A mask's box is its whole raster from the origin, whatever the mask holds.
  EXPECT_EQ(bounds(Mask{{"m", 0}, 640, 480}), (BoundingBox{0, 0, 640, 480}));
  EXPECT_EQ(bounds(Polygon{}), std::nullopt);
  EXPECT_EQ(bounds(Polygon{{{}}}), std::nullopt);
  // NaN is skipped per coordinate, not per point: x comes from 3, -2 and 5, and y from 1, 7 and 4,
  // which gives (-2, 1) to (5, 7).
  EXPECT_EQ(bounds(Polygon{{{{3, 1}, {kNotANumber, 7}, {-2, 4}}, {{5, kNotANumber}}}}), (BoundingBox{-2, 1, 5, 7}));
  using V = KeypointVisibility;
  EXPECT_EQ(bounds(Keypoints{{{1, 1, V::NotLabeled}, {9, 9, V::NotLabeled}}}), std::nullopt);
  EXPECT_EQ(bounds(Keypoints{{{3, 4, V::Visible}}}), (BoundingBox{3, 4, 3, 4}));
  // Occluded points count and unlabeled ones do not, so the point at -50 leaves the box at x 0 to
  // 3 and y 4 to 9.
  EXPECT_EQ(bounds(Keypoints{{{3, 4, V::Visible}, {0, 9, V::Occluded}, {-50, -50, V::NotLabeled}}}),
            (BoundingBox{0, 4, 3, 9}));
}

TEST(BoundingBox, OrientedBoxAtNinetyDegreesSwapsItsSides) {
  auto b = Geometry(OrientedBox{10, 20, 4, 2, 90}).bounding_box();
  ASSERT_TRUE(b);
  // The half sides 2 and 1 trade axes: x is 10 ± 1 and y is 20 ± 2. A tolerance is needed because
  // the cosine of 90° in radians is not exactly zero in floating point.
  EXPECT_NEAR(b->min_x, 9, 1e-12);
  EXPECT_NEAR(b->min_y, 18, 1e-12);
  EXPECT_NEAR(b->max_x, 11, 1e-12);
  EXPECT_NEAR(b->max_y, 22, 1e-12);

  // The width side runs along +y at 90°: corner order c−u−v, c+u−v, c+u+v, c−u+v.
  auto corners = oriented_box_corners(OrientedBox{10, 20, 4, 2, 90});
  // Here u = (0, 2) and v = (-1, 0), so the first corner is (10 - 0 + 1, 20 - 2 - 0) = (11, 18).
  const Point expected[] = {{11, 18}, {11, 22}, {9, 22}, {9, 18}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_NEAR(corners[i].x, expected[i].x, 1e-12) << i;
    EXPECT_NEAR(corners[i].y, expected[i].y, 1e-12) << i;
  }
}

// Lists the four corners once; the ring closes implicitly, without repeating the first point.
Ring square(double x, double y, double side) { return {{x, y}, {x + side, y}, {x + side, y + side}, {x, y + side}}; }

TEST(RingsArea, HolesAreDecidedByContainment) {
  struct Case {
    const char* name;
    std::vector<Ring> rings;
    double area;
  };
  // Rings add or subtract by how deeply they are nested: the island gives 400 - 100 + 4 = 304.
  // Identical rings add up because neither has more than half its points inside the other. The two
  // overlapping holes would give 100 - 81 - 81 = -62, which is raised to 0. Listing order and
  // winding do not matter, and rings under three points add nothing.
  const Case cases[] = {
      {"no ring", {}, 0},
      {"one square", {square(0, 0, 10)}, 100},
      {"square with hole", {square(0, 0, 10), square(4, 4, 2)}, 96},
      {"hole listed first", {square(4, 4, 2), square(0, 0, 10)}, 96},
      {"two disjoint squares", {square(0, 0, 10), square(20, 20, 2)}, 104},
      {"island in a hole", {square(0, 0, 20), square(5, 5, 10), square(9, 9, 2)}, 304},
      {"identical rings", {square(0, 0, 10), square(0, 0, 10)}, 200},
      {"overlapping holes go negative", {square(0, 0, 10), square(0.5, 0.5, 9), square(0.4, 0.6, 9)}, 0},
      {"short and empty rings", {square(0, 0, 10), {{1, 1}, {2, 2}}, {}}, 100},
      {"clockwise ring", {{{0, 0}, {0, 10}, {10, 10}, {10, 0}}}, 100},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(rings_area(c.rings), c.area) << c.name;
}

TEST(RingsArea, MoreThanHalfThePointsMustBeInside) {
  // Points at x = 5 lie inside the 10 × 10 square, points at x = 15 outside it.
  const Ring outer = square(0, 0, 10);
  const Ring half_in = {{5, 2}, {5, 4}, {15, 4}, {15, 2}};  // 2 of 4 inside: not a hole
  const Ring three_in = {{5, 2}, {5, 4}, {7, 4}, {15, 2}};  // 3 of 4 inside: a hole
  const double half_area = ring_area(half_in), three_area = ring_area(three_in);
  // half_in has area 20 and is added, giving 120; three_in has area 12 and is subtracted, giving
  // 88.
  EXPECT_DOUBLE_EQ(rings_area(std::vector<Ring>{outer, half_in}), 100 + half_area);
  EXPECT_DOUBLE_EQ(rings_area(std::vector<Ring>{outer, three_in}), 100 - three_area);
}

TEST(RingsArea, EdgesCountOnTheLowSidesOnly) {
  const Ring sq = square(0, 0, 10);
  // Counting only the low sides means that two squares sharing a side do not both claim a point on
  // it.
  EXPECT_TRUE(point_in_ring({0, 5}, sq));    // left side
  EXPECT_TRUE(point_in_ring({5, 0}, sq));    // bottom side
  EXPECT_FALSE(point_in_ring({10, 5}, sq));  // right side
  EXPECT_FALSE(point_in_ring({5, 10}, sq));  // top side
  EXPECT_FALSE(point_in_ring({0, 0}, Ring{{0, 0}}));
}

}  // namespace
