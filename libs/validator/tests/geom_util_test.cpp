/*
 * Checks the geometry the rules build on: turning an annotation's geometry into a Shape, cleaning
 * and testing rings, measuring overlap, and finding pairs of boxes that meet. A shape comes either
 * from shape_of, which gives nothing for geometry without a usable area, or from
 * validated_polygon_shape, which takes rings directly. Overlap of two convex shapes is expected to
 * be exact; otherwise it is sampled on a 64 by 64 grid over the common bounds. The sampling and
 * the sweep order are compared with slow, plain versions written here, for equality and not for
 * closeness, so a faster method must not change a result.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>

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

  // A rotated box is given by its centre: 2 wide and 3 high around (2, 2.5) with no rotation
  // covers x 1 to 3 and y 1 to 4, the same ring as the plain box above.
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
  // A point is dropped when it repeats the one before it, and at the end when it repeats the
  // first. In the first row that takes the second (4, 0) and the closing (0, 0), so 2. Points a
  // hair apart, such as 5e-10, count as equal, but NaN equals nothing, so those points stay.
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
      // NaN never compares equal to itself, so whether x is NaN is compared first and the points
      // only when it is not.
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
  // A ring too small to have an area is dropped on its own and does not spoil the rest: the
  // two-point ring goes, the square stays.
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
  // Touching counts as crossing when the edges are not neighbours: the vertex (2, 0) lies on the
  // edge from (0, 0) to (4, 0). Neighbouring edges always share an end, so that alone must not
  // count, or even the triangle would fail.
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
  // Given with a negative signed area, the ring is stored back to front, starting with its last
  // point. A ring that already has the positive direction is kept as it is.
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
  // The hole is taken off: 100 for the outer ring less 4 for the inner one. The outline alone is
  // convex, but the hole makes the shape not so.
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
  // The union is the square itself, so the value times 100 is the intersection, which may not
  // exceed the L's own area.
  EXPECT_LE(value * 100, shape_area(l_shape));
  // The grid puts 1495 cell centres in the L: 13 rows of 64 and 51 rows of 13. That makes 36.5 for
  // an area of 36, so only the limit to the shapes' areas brings the result to exactly 1.
  EXPECT_EQ(iou(l_shape, l_shape), 1.0);
}

// The sampled intersection cell by cell: the crossing-number test of every cell centre against
// every ring, as written out for one point.
double sampled_iou_cell_by_cell(const Shape& a, const Shape& b) {
  auto inside = [](double x, double y, const Shape& shape) {
    std::size_t odd_rings = 0;
    for (const Ring& ring : shape.ring_list()) {
      bool odd = false;
      // j trails i by one and starts at the last vertex, so the closing edge is tested too.
      for (std::size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++) {
        const Point& pi = ring[i];
        const Point& pj = ring[j];
        // One end must be strictly above y and the other not, so a vertex at the height of the
        // point is counted for one side only. It also rules out horizontal edges before the
        // division by the difference in height.
        if ((pi.y > y) != (pj.y > y) && x < (y - pi.y) * (pj.x - pi.x) / (pj.y - pi.y) + pi.x) odd = !odd;
      }
      if (odd) ++odd_rings;
    }
    // Parity over the rings makes a hole empty: a point in it is inside two rings, and two is
    // even.
    return odd_rings % 2 == 1;
  };
  const double area_a = shape_area(a), area_b = shape_area(b);
  // Written as a negation so that an area of NaN also ends here.
  if (!(area_a > 0) || !(area_b > 0)) return 0.0;
  const Bounds ba = shape_bounds(a), bb = shape_bounds(b);
  const double x0 = std::max(ba.min_x, bb.min_x), y0 = std::max(ba.min_y, bb.min_y);
  const double x1 = std::min(ba.max_x, bb.max_x), y1 = std::min(ba.max_y, bb.max_y);
  if (x1 <= x0 || y1 <= y0) return 0.0;
  const double w = x1 - x0, h = y1 - y0;
  std::uint64_t hits = 0;
  for (int r = 0; r < 64; ++r)
    for (int c = 0; c < 64; ++c) {
      const double x = x0 + (c + 0.5) / 64 * w, y = y0 + (r + 0.5) / 64 * h;
      if (inside(x, y, a) && inside(x, y, b)) ++hits;
    }
  // The order of the products matters: rounding depends on it, and the caller compares the result
  // for exact equality.
  double intersection = h * (static_cast<double>(hits) * (1.0 / 4096) * w);
  intersection = std::min({intersection, area_a, area_b});
  const double uni = area_a + area_b - intersection;
  return uni > 0 ? intersection / uni : 0.0;
}

// points counts all vertices, outer and inner in turn, so 10 makes a star of five tips. It should
// be even, or two outer vertices meet where the ring closes.
Shape star(double cx, double cy, double r, int points, double inner) {
  Ring ring;
  for (int i = 0; i < points; ++i) {
    const double angle = 2 * M_PI * i / points;
    const double radius = i % 2 == 1 ? r * inner : r;
    ring.push_back({cx + radius * std::cos(angle), cy + radius * std::sin(angle)});
  }
  return validated_polygon_shape({ring});
}

TEST(Iou, SampledCountsTheCellsThePointTestCounts) {
  const Shape l_shape = *shape_of(polygon({{{0, 0}, {10, 0}, {10, 2}, {2, 2}, {2, 10}, {0, 10}}}));
  const Shape holed =
      validated_polygon_shape({{{0, 0}, {10, 0}, {10, 10}, {0, 10}}, {{2, 2}, {8, 2}, {8, 8}, {2, 8}}});
  // Two rings that overlap (an island crossing a hole's edge): parity over all rings.
  const Shape overlapping_rings =
      validated_polygon_shape({{{0, 0}, {10, 0}, {10, 10}, {0, 10}}, {{5, 5}, {15, 5}, {15, 15}, {5, 15}}});
  // Vertices and horizontal edges exactly on sample rows and columns of a 0..64 box.
  const Shape on_the_grid = *shape_of(polygon({{{0.5, 0.5}, {32.5, 0.5}, {32.5, 16.5}, {16.5, 16.5}, {16.5, 63.5}, {0.5, 63.5}}}));
  const Shape grid_box = *shape_of(box(0, 0, 64, 64));
  const Shape tiny = star(1e-7, 1e-7, 1e-7, 10, 0.4);
  // Products of two such coordinates are about 1e300, not far below the largest double of about
  // 1.8e308, so a sum of them still fits.
  const Shape far = star(1e150, -1e150, 1e140, 12, 0.5);
  const Shape far_box = *shape_of(box(1e150 - 1e140, -1e150 - 5e139, 2e140, 2e140));
  struct Case {
    const char* name;
    Shape a, b;
  };
  std::vector<Case> cases{
      {"L and square", l_shape, *shape_of(box(0, 0, 10, 10))},
      {"L and itself", l_shape, l_shape},
      {"holed and shifted square", holed, *shape_of(box(1, 1, 10, 10))},
      {"overlapping rings and a star", overlapping_rings, star(7, 7, 6, 16, 0.5)},
      {"on the grid", on_the_grid, grid_box},
      {"on the grid, both ways", grid_box, on_the_grid},
      {"tiny stars", tiny, star(1.2e-7, 1e-7, 1e-7, 14, 0.3)},
      {"huge coordinates", far, far_box},
  };
  // The fixed seed repeats the same engine output on each run, so a failing star can be found
  // again.
  std::mt19937_64 rng(7);
  auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
  for (int i = 0; i < 200; ++i)
    cases.push_back({"random stars", star(uniform(0, 50), uniform(0, 50), uniform(5, 40), 2 * (4 + i % 13), uniform(0.2, 0.9)),
                     star(uniform(0, 50), uniform(0, 50), uniform(5, 40), 2 * (4 + i % 7), uniform(0.2, 0.9))});
  // One scratch serves all cases, so anything left in it by an earlier pair must not affect the
  // next.
  IouScratch scratch;
  for (const Case& c : cases) {
    // Two convex shapes would be measured exactly and not by sampling, and the comparison below
    // would then mean nothing.
    ASSERT_FALSE(c.a.is_convex() && c.b.is_convex()) << c.name;
    const double want = sampled_iou_cell_by_cell(c.a, c.b);
    EXPECT_EQ(iou(c.a, c.b), want) << c.name;
    // Asked for a least value: the same result wherever it reaches it, some smaller one elsewhere.
    const Measured a{&c.a, shape_area(c.a), shape_bounds(c.a)}, b{&c.b, shape_area(c.b), shape_bounds(c.b)};
    // The last two limits sit on either side of the edge: at want itself the exact value is due,
    // and at the next double above it a smaller one is enough.
    for (const double at_least : {0.0, 0.2, 0.5, 0.9, want, std::nextafter(want, 2.0)}) {
      const double value = iou(a, b, scratch, at_least);
      if (want >= at_least)
        EXPECT_EQ(value, want) << c.name << " at least " << at_least;
      else
        EXPECT_LT(value, at_least) << c.name << " at least " << at_least;
    }
  }
}

TEST(OverlappingPairs, SweepOrderAndTouching) {
  // By left edge the order is 1, 2, 0, 3, with 1 and 2 tied at 0 and kept in input order. A pair
  // names the box met first in that order, hence {1, 0}. Boxes 1 and 0 only touch at x = 5, and
  // touching counts.
  const std::vector<Bounds> boxes{{5, 0, 6, 1}, {0, 0, 5, 1}, {0, 5, 1, 6}, {5.5, 0.5, 7, 2}};
  std::vector<std::pair<std::size_t, std::size_t>> visited;
  overlapping_box_pairs(boxes, [&](std::size_t i, std::size_t j) { visited.emplace_back(i, j); });
  const std::vector<std::pair<std::size_t, std::size_t>> want{{1, 0}, {0, 3}};
  EXPECT_EQ(visited, want);
}

TEST(OverlappingPairs, SweepOrderIsStableAtEveryLength) {
  // Many equal starts, both zeros and NaNs of both signs; around the length where the sort changes.
  const double starts[] = {3, 1, -0.0, 0.0, kNaN, -kNaN, 1, 3, 2, -1};
  std::mt19937_64 rng(3);
  for (const std::size_t n : {0, 1, 2, 31, 32, 33, 100}) {
    std::vector<Bounds> boxes;
    for (std::size_t i = 0; i < n; ++i) {
      const double x = starts[rng() % std::size(starts)];
      boxes.push_back({x, 0, x + 1, 1});
    }
    std::vector<std::size_t> want(n);
    // A stable sort of the indexes by the same comparison is the reference: boxes with equal
    // starts must stay in input order.
    std::iota(want.begin(), want.end(), std::size_t{0});
    std::stable_sort(want.begin(), want.end(),
                     [&](std::size_t l, std::size_t r) { return total_less(boxes[l].min_x, boxes[r].min_x); });
    EXPECT_EQ(sweep_order(boxes), want) << n;
    // Starts with stale entries to show that the output vector is replaced, not appended to. For n
    // = 0 it must end up empty.
    std::vector<std::size_t> reused{7, 7, 7};
    sweep_order(boxes, reused);
    EXPECT_EQ(reused, want) << n;
  }
}

// Plain less-than makes NaN unordered with all numbers, which breaks what a sort requires of its
// comparison. This order gives each value a place, with negative NaN below all numbers, positive
// NaN above them, and -0.0 before 0.0.
TEST(TotalOrder, NegativeZeroAndNaN) {
  EXPECT_TRUE(total_less(-0.0, 0.0));
  EXPECT_FALSE(total_less(0.0, -0.0));
  EXPECT_TRUE(total_less(1.0, kNaN));
  EXPECT_TRUE(total_less(-kNaN, -1e300));
}

}  // namespace
}  // namespace kestrova::validator::geom_util
