#include "kestrova/image_engine/outline.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cmath>
#include <algorithm>
#include <fstream>
#include <random>
#include <tuple>

#include "support/mask_fixtures.hpp"

namespace kestrova::image_engine::conversions {
namespace {

using ::testing::ElementsAre;
using mask::MaskTiles;
using mask::MaskValue;
using testing::block;
using testing::PixelSet;
using testing::mask_of;

PixelSet join(PixelSet a, const PixelSet& b) {
  a.insert(b.begin(), b.end());
  return a;
}

TEST(MaskOutline, EmptyMaskGivesNone) {
  const MaskTiles m(50, 50);
  EXPECT_FALSE(mask_to_polygons(m, 1.5).has_value());
  EXPECT_FALSE(mask_to_polygon(m, 1.5).has_value());
}

struct OutlineCase {
  const char* name;
  PixelSet pixels;
  double tolerance;
  Ring expected;
};

class SingleRing : public ::testing::TestWithParam<OutlineCase> {};

TEST_P(SingleRing, TracesOrFallsBack) {
  const auto rings = mask_to_polygons(mask_of(40, 40, GetParam().pixels), GetParam().tolerance);
  ASSERT_TRUE(rings.has_value());
  ASSERT_EQ(rings->size(), 1u);
  EXPECT_EQ(rings->front(), GetParam().expected);
}

constexpr double kNotANumber = std::numeric_limits<double>::quiet_NaN();

const Ring kBlockTrace = {{2.5, 3.5}, {3.5, 3.5}, {4.5, 3.5}, {4.5, 4.5},
                          {4.5, 5.5}, {3.5, 5.5}, {2.5, 5.5}, {2.5, 4.5}};

INSTANTIATE_TEST_SUITE_P(
    Cases, SingleRing,
    ::testing::Values(
        OutlineCase{"block_as_traced", block(2, 3, 4, 5), 0, kBlockTrace},
        OutlineCase{"block_negative_tolerance", block(2, 3, 4, 5), -1, kBlockTrace},
        OutlineCase{"block_nan_tolerance", block(2, 3, 4, 5), kNotANumber, kBlockTrace},
        // (2.5, 5.5) lies within 1.5 of the chord from (4.5, 5.5) to the last point.
        OutlineCase{"block_simplified", block(2, 3, 4, 5), 1.5, {{2.5, 3.5}, {4.5, 3.5}, {4.5, 5.5}, {2.5, 4.5}}},
        OutlineCase{"one_pixel", {{7, 7}}, 1.5, {{7, 7}, {8, 7}, {8, 8}, {7, 8}}},
        OutlineCase{"two_pixels", {{7, 7}, {8, 7}}, 0, {{7, 7}, {9, 7}, {9, 8}, {7, 8}}},
        OutlineCase{"thin_line", block(3, 4, 8, 4), 0, {{3, 4}, {9, 4}, {9, 5}, {3, 5}}},
        OutlineCase{"thin_line_simplified", block(3, 4, 8, 4), 1.5, {{3, 4}, {9, 4}, {9, 5}, {3, 5}}},
        OutlineCase{"corner_touch_is_one_component", {{2, 2}, {3, 3}}, 0, {{2, 2}, {4, 2}, {4, 4}, {2, 4}}},
        // The hole of a donut is not outlined: the ring is the outer boundary only.
        OutlineCase{"donut_outer_only",
                    [] {
                      PixelSet s = block(10, 10, 12, 12);
                      s.erase({11, 11});
                      return s;
                    }(),
                    0,
                    {{10.5, 10.5}, {11.5, 10.5}, {12.5, 10.5}, {12.5, 11.5},
                     {12.5, 12.5}, {11.5, 12.5}, {10.5, 12.5}, {10.5, 11.5}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MaskOutline, ComponentsComeLargestFirst) {
  // The 4-pixel blob starts first in row-major order; the 9-pixel one is larger.
  const PixelSet small = block(1, 1, 2, 2);
  const PixelSet large = block(20, 5, 22, 7);
  const MaskTiles m = mask_of(40, 40, join(small, large));
  const auto rings = mask_to_polygons(m, 0);
  ASSERT_TRUE(rings.has_value());
  ASSERT_EQ(rings->size(), 2u);
  EXPECT_EQ(rings->at(0).front(), (Point{20.5, 5.5}));
  EXPECT_EQ(rings->at(1).front(), (Point{1.5, 1.5}));
  const auto first = mask_to_polygon(m, 0);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, rings->at(0));
}

TEST(MaskOutline, EqualComponentsKeepRowMajorOrder) {
  // Same size: the higher top row first; on the same top row, the one further left. A
  // component further left but lower comes after both.
  const PixelSet right_high = block(30, 2, 31, 3);
  const PixelSet left_low = block(5, 10, 6, 11);
  const PixelSet same_row_left = block(2, 2, 3, 3);
  const MaskTiles m = mask_of(40, 40, join(join(right_high, left_low), same_row_left));
  const auto rings = mask_to_polygons(m, 0);
  ASSERT_TRUE(rings.has_value());
  ASSERT_EQ(rings->size(), 3u);
  // Two-by-two blocks trace to their four centres.
  EXPECT_EQ(rings->at(0).front(), (Point{2.5, 2.5}));
  EXPECT_EQ(rings->at(1).front(), (Point{30.5, 2.5}));
  EXPECT_EQ(rings->at(2).front(), (Point{5.5, 10.5}));
}

TEST(MaskOutline, ComponentsJoinAcrossTileEdges) {
  // A staircase touching only at corners, crossing the tile boundary at x = 64.
  PixelSet stairs;
  for (int i = 0; i < 6; ++i) stairs.insert({61 + i, 10 + i});
  const auto rings = mask_to_polygons(mask_of(128, 64, stairs), 0);
  ASSERT_TRUE(rings.has_value());
  EXPECT_EQ(rings->size(), 1u);
  // Walked out and back: zero area, so the bounding rectangle.
  EXPECT_EQ(rings->front(), (Ring{{61, 10}, {67, 10}, {67, 16}, {61, 16}}));
}

TEST(MaskOutline, PixelsBeyondTheCanvasAreNeverOutlined) {
  testing::TempDir tmp;
  std::string full(4096, '\xff');
  for (const char* name : {"1_0.bin", "-1_0.bin", "0_1.bin"}) std::ofstream(tmp.path() / name, std::ios::binary) << full;
  std::string one(4096, '\0');
  one[5 * 64 + 5] = '\xff';
  std::ofstream(tmp.path() / "0_0.bin", std::ios::binary) << one;
  // Canvas 40 x 40: tiles (1, 0), (-1, 0) and (0, 1) lie wholly outside it.
  const auto loaded = MaskTiles::load(tmp.path(), 40, 40);
  ASSERT_TRUE(loaded.has_value());
  const auto rings = mask_to_polygons(*loaded, 0);
  ASSERT_TRUE(rings.has_value());
  ASSERT_EQ(rings->size(), 1u);
  EXPECT_EQ(rings->front(), (Ring{{5, 5}, {6, 5}, {6, 6}, {5, 6}}));

  const auto outside_only = MaskTiles::load(tmp.path(), 40, 40);
  MaskTiles cleared = *outside_only;
  cleared.set(5, 5, MaskValue::Clear);
  EXPECT_FALSE(mask_to_polygons(cleared, 0).has_value());
}

// Row-major flood fill over a dense grid: components in the order of their first pixel.
std::vector<PixelSet> reference_components(std::uint32_t w, std::uint32_t h, const PixelSet& pixels) {
  std::vector<PixelSet> out;
  PixelSet seen;
  for (std::int64_t y = 0; y < h; ++y)
    for (std::int64_t x = 0; x < w; ++x) {
      if (!pixels.contains({x, y}) || seen.contains({x, y})) continue;
      PixelSet component;
      std::vector<std::pair<std::int64_t, std::int64_t>> stack{{x, y}};
      seen.insert({x, y});
      while (!stack.empty()) {
        const auto [px, py] = stack.back();
        stack.pop_back();
        component.insert({px, py});
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) {
            const std::pair<std::int64_t, std::int64_t> n{px + dx, py + dy};
            if (pixels.contains(n) && !seen.contains(n)) {
              seen.insert(n);
              stack.push_back(n);
            }
          }
      }
      out.push_back(std::move(component));
    }
  std::stable_sort(out.begin(), out.end(), [](const PixelSet& a, const PixelSet& b) { return a.size() > b.size(); });
  return out;
}

TEST(MaskOutline, ComponentsMatchAFloodFillOnRandomMasks) {
  std::mt19937 rng(5);
  for (int trial = 0; trial < 30; ++trial) {
    const std::uint32_t w = 150, h = 100;  // three tiles wide, two tall
    std::bernoulli_distribution on(0.15 + 0.02 * (trial % 10));
    PixelSet pixels;
    for (std::int64_t y = 0; y < h; ++y)
      for (std::int64_t x = 0; x < w; ++x)
        if (on(rng)) pixels.insert({x, y});
    const auto components = reference_components(w, h, pixels);
    const auto rings = mask_to_polygons(mask_of(w, h, pixels), 0);
    ASSERT_TRUE(rings.has_value());
    ASSERT_EQ(rings->size(), components.size()) << "trial " << trial;
    for (std::size_t i = 0; i < components.size(); ++i) {
      const PixelSet& c = components[i];
      std::int64_t x0 = w, y0 = h, x1 = 0, y1 = 0;
      for (auto [x, y] : c) x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x + 1), y1 = std::max(y1, y + 1);
      const Ring fallback = {{double(x0), double(y0)}, {double(x1), double(y0)}, {double(x1), double(y1)}, {double(x0), double(y1)}};
      const Ring& ring = rings->at(i);
      if (ring == fallback) continue;
      // A traced ring starts at the component's first pixel and runs through its pixel centres.
      const auto first = *std::min_element(c.begin(), c.end(), [](const auto& a, const auto& b) {
        return std::tie(a.second, a.first) < std::tie(b.second, b.first);
      });
      EXPECT_EQ(ring.front(), (Point{double(first.first) + 0.5, double(first.second) + 0.5}))
          << "trial " << trial << " ring " << i;
      for (const Point& p : ring)
        ASSERT_TRUE(c.contains({std::int64_t(p.x - 0.5), std::int64_t(p.y - 0.5)})) << "trial " << trial;
    }
  }
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST(MaskOutline, HugeCanvasCostsOnlyWhatIsPainted) {
  // Set pixels at opposite corners of a 65535 x 65535 canvas: a grid over the canvas or over
  // the mask's bounding box would take gigabytes.
  MaskTiles m(65535, 65535);
  m.fill_rings({{{65000, 65000}, {65010, 65000}, {65010, 65005}, {65000, 65005}}});
  m.set(0, 0, MaskValue::Set);
  const long before = peak_rss_kib();
  const auto rings = mask_to_polygons(m, 1.5);
  const long grown_kib = peak_rss_kib() - before;
  ASSERT_TRUE(rings.has_value());
  ASSERT_EQ(rings->size(), 2u);
  EXPECT_EQ(rings->at(0), (Ring{{65000.5, 65000.5}, {65009.5, 65000.5}, {65009.5, 65004.5}, {65000.5, 65004.5},
                                {65000.5, 65001.5}}));
  EXPECT_EQ(rings->at(1), (Ring{{0, 0}, {1, 0}, {1, 1}, {0, 1}}));
  EXPECT_LT(grown_kib, 64 * 1024);
}

TEST(SimplifySegment, CoincidingEndsMeasureFromThePoint) {
  const std::vector<Point> pts = {{0, 0}, {3, 4}, {0, 0}};
  // Distance 5 to the chord's single point; the comparison is strict.
  EXPECT_THAT(simplify_segment(pts, 0, 2, 5), ElementsAre(Point{0, 0}, Point{0, 0}));
  EXPECT_THAT(simplify_segment(pts, 0, 2, 4.9), ElementsAre(Point{0, 0}, Point{3, 4}, Point{0, 0}));
}

TEST(SimplifySegment, FirstOfEqualDistancesSplits) {
  // (1, 1) and (3, 1) are both 1 from the chord; splitting at (1, 1) keeps (4, 0)'s side
  // straight, splitting at (3, 1) would have kept (3, 1) instead.
  const std::vector<Point> pts = {{0, 0}, {1, 1}, {2, 0}, {3, 1}, {4, 0}};
  EXPECT_THAT(simplify_segment(pts, 0, 4, 0.7), ElementsAre(Point{0, 0}, Point{1, 1}, Point{4, 0}));
  EXPECT_THAT(simplify_segment(pts, 1, 2, 0.7), ElementsAre(Point{1, 1}, Point{2, 0}));
  EXPECT_TRUE(simplify_segment(pts, 0, 9, 0.7).empty());
}

// The recursive step as written: chain (a, c) without its last point, then chain (c, b).
std::vector<Point> reference_simplify(const std::vector<Point>& p, std::size_t a, std::size_t b, double tol) {
  if (b <= a + 1) return {p[a], p[b]};
  double best = -1;
  std::size_t c = a;
  for (std::size_t k = a + 1; k < b; ++k) {
    const double fx = p[b].x - p[a].x, fy = p[b].y - p[a].y, hx = p[k].x - p[a].x, hy = p[k].y - p[a].y;
    const double norm = std::sqrt(fx * fx + fy * fy);
    const double d = norm == 0 ? std::sqrt(hx * hx + hy * hy) : std::fabs(hx * fy - hy * fx) / norm;
    if (d > best) best = d, c = k;
  }
  if (!(best > tol)) return {p[a], p[b]};
  auto left = reference_simplify(p, a, c, tol);
  left.pop_back();
  const auto right = reference_simplify(p, c, b, tol);
  left.insert(left.end(), right.begin(), right.end());
  return left;
}

TEST(SimplifySegment, MatchesTheRecursiveStep) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> coord(0, 12);  // small grid: many ties and repeats
  for (int trial = 0; trial < 200; ++trial) {
    std::vector<Point> pts(2 + trial % 40);
    for (auto& p : pts) p = {static_cast<double>(coord(rng)), static_cast<double>(coord(rng))};
    for (double tol : {0.0, 0.5, 1.5, 4.0}) {
      ASSERT_EQ(simplify_segment(pts, 0, pts.size() - 1, tol), reference_simplify(pts, 0, pts.size() - 1, tol))
          << "trial " << trial << " tolerance " << tol;
    }
  }
}

}  // namespace
}  // namespace kestrova::image_engine::conversions
