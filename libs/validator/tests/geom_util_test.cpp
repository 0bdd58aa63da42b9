#include <gtest/gtest.h>

#include <limits>

#include "kestrova/validator/geom_util.hpp"
#include "support/project.hpp"

namespace kestrova::validator::geom_util {
namespace {

using testing::box;
using testing::obb;
using testing::polygon;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(ShapeOf, BoxesAndRotatedBoxes) {
  EXPECT_FALSE(shape_of(box(1, 1, 0, 3)));
  EXPECT_FALSE(shape_of(box(1, 1, 2, -3)));
  EXPECT_FALSE(shape_of(box(kNaN, 1, 2, 3)));
  const auto b = shape_of(box(1, 1, 2, 3));
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->is_convex());
  EXPECT_EQ(b->ring_list()[0], (Ring{{1, 1}, {3, 1}, {3, 4}, {1, 4}}));

  const auto o = shape_of(obb(2, 2.5, 2, 3, 0));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->ring_list()[0], (Ring{{1, 1}, {3, 1}, {3, 4}, {1, 4}}));
  EXPECT_FALSE(shape_of(obb(2, 2, 2, 3, kNaN)));
  EXPECT_FALSE(shape_of(domain::geometry::Keypoints{}));
  EXPECT_FALSE(shape_of(domain::geometry::Mask{}));
}

TEST(CleanRing, Table) {
  struct Case {
    Ring in;
    Ring out;
    std::uint64_t removed;
  };
  const Case cases[] = {
      {{{0, 0}, {4, 0}, {4, 0}, {4, 3}, {0, 0}}, {{0, 0}, {4, 0}, {4, 3}}, 2},
      {{{1, 1}, {1, 1}, {1, 1}}, {{1, 1}}, 2},
      {{{0, 0}, {5e-10, 5e-10}, {1, 0}, {1, 1}}, {{0, 0}, {1, 0}, {1, 1}}, 1},
      {{}, {}, 0},
      {{{kNaN, 0}, {kNaN, 0}}, {{kNaN, 0}, {kNaN, 0}}, 0},
  };
  for (const Case& c : cases) {
    const CleanedRing got = clean_ring(c.in);
    EXPECT_EQ(got.removed, c.removed);
    ASSERT_EQ(got.ring.size(), c.out.size());
    for (std::size_t i = 0; i < c.out.size(); ++i) {
      EXPECT_EQ(std::isnan(got.ring[i].x), std::isnan(c.out[i].x));
      if (!std::isnan(c.out[i].x)) {
        EXPECT_EQ(got.ring[i], c.out[i]);
      }
    }
  }
}

TEST(ShapeOf, PolygonsWithoutAShape) {
  EXPECT_FALSE(shape_of(polygon({{{0, 0}, {5, 0}, {10, 0}}})));           // collinear
  EXPECT_FALSE(shape_of(polygon({{{0, 0}, {0, 0}, {1, 1}}, {{2, 2}}})));  // every ring too small
  EXPECT_FALSE(shape_of(polygon({})));
  EXPECT_FALSE(shape_of(polygon({{{0, 0}, {4, 4}, {4, 0}, {0, 4}}})));  // bow-tie
  EXPECT_FALSE(shape_of(polygon({{{0, 0}, {1, 0}, {kNaN, 1}}})));
  const auto kept = shape_of(polygon({{{0, 0}, {4, 0}, {4, 4}, {0, 4}}, {{1, 1}, {2, 2}}}));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->ring_list().size(), 1u);
}

TEST(SelfIntersection, Table) {
  struct Case {
    const char* name;
    Ring ring;
    bool crosses;
  };
  const Case cases[] = {
      {"bow-tie", {{0, 0}, {4, 4}, {4, 0}, {0, 4}}, true},
      {"square", {{0, 0}, {4, 0}, {4, 4}, {0, 4}}, false},
      {"triangle", {{0, 0}, {4, 0}, {0, 4}}, false},
      {"figure of eight through one vertex", {{0, 0}, {2, 2}, {4, 0}, {4, 4}, {2, 2}, {0, 4}}, true},
      {"vertex touching an edge", {{0, 0}, {4, 0}, {4, 4}, {2, 0}, {0, 4}}, true},
      {"L shape", {{0, 0}, {4, 0}, {4, 1}, {1, 1}, {1, 4}, {0, 4}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(cleaned_ring_self_intersects(c.ring), c.crosses) << c.name;
}

TEST(ValidatedShape, ConvexOrientationAndRings) {
  const Shape reversed = validated_polygon_shape({{{0, 0}, {0, 10}, {10, 10}, {10, 0}}});
  EXPECT_TRUE(reversed.is_convex());
  EXPECT_EQ(reversed.ring_list()[0], (Ring{{10, 0}, {10, 10}, {0, 10}, {0, 0}}));
  const Shape kept = validated_polygon_shape({{{0, 0}, {10, 0}, {10, 10}, {0, 10}}});
  EXPECT_TRUE(kept.is_convex());
  EXPECT_EQ(kept.ring_list()[0], (Ring{{0, 0}, {10, 0}, {10, 10}, {0, 10}}));
  EXPECT_FALSE(validated_polygon_shape({{{0, 0}, {4, 0}, {4, 1}, {1, 1}, {1, 4}, {0, 4}}}).is_convex());
  const Shape holed =
      validated_polygon_shape({{{0, 0}, {10, 0}, {10, 10}, {0, 10}}, {{2, 2}, {4, 2}, {4, 4}, {2, 4}}});
  EXPECT_FALSE(holed.is_convex());
  EXPECT_DOUBLE_EQ(shape_area(holed), 96);
}

TEST(Iou, Table) {
  const Shape ten = *shape_of(box(0, 0, 10, 10));
  struct Case {
    const char* name;
    Shape other;
    double iou;
  };
  const Case cases[] = {
      {"identical", ten, 1.0},
      {"sharing an edge", *shape_of(box(10, 0, 10, 10)), 0.0},
      {"upper half", *shape_of(box(0, 0, 10, 5)), 0.5},
      {"apart", *shape_of(box(20, 20, 1, 1)), 0.0},
  };
  for (const Case& c : cases) EXPECT_EQ(iou(ten, c.other), c.iou) << c.name;
}

TEST(Iou, SampledForAConcaveShapeStaysWithinTheAreas) {
  const Shape l_shape = *shape_of(polygon({{{0, 0}, {10, 0}, {10, 2}, {2, 2}, {2, 10}, {0, 10}}}));
  ASSERT_FALSE(l_shape.is_convex());
  const Shape ten = *shape_of(box(0, 0, 10, 10));
  const double value = iou(l_shape, ten);
  // The L covers 36 of the square's 100; sampling steps are 100 / 4096.
  EXPECT_NEAR(value, 0.36, 100.0 / 4096 / 100 * 2);
  EXPECT_LE(value * 100, shape_area(l_shape));
  EXPECT_EQ(iou(l_shape, l_shape), 1.0);
}

TEST(OverlappingPairs, SweepOrderAndTouching) {
  const std::vector<Bounds> boxes{{5, 0, 6, 1}, {0, 0, 5, 1}, {0, 5, 1, 6}, {5.5, 0.5, 7, 2}};
  std::vector<std::pair<std::size_t, std::size_t>> visited;
  overlapping_box_pairs(boxes, [&](std::size_t i, std::size_t j) { visited.emplace_back(i, j); });
  const std::vector<std::pair<std::size_t, std::size_t>> want{{1, 0}, {0, 3}};
  EXPECT_EQ(visited, want);
}

TEST(TotalOrder, NegativeZeroAndNaN) {
  EXPECT_TRUE(total_less(-0.0, 0.0));
  EXPECT_FALSE(total_less(0.0, -0.0));
  EXPECT_TRUE(total_less(1.0, kNaN));
  EXPECT_TRUE(total_less(-kNaN, -1e300));
}

}  // namespace
}  // namespace kestrova::validator::geom_util
