/*
 * Exercises edits and queries on a mask held in memory: single pixels, rows, polygon rings, discs,
 * bounding box, dense copies and moves. Most edits are checked twice, once through the pixel set
 * read back from the tiles and once through pixel_count, so a count that drifts from the stored
 * bytes is caught. Expected shapes are either worked out by hand or built by slow helpers that
 * test each pixel centre on its own. Row ends and block corners are inclusive, while PixelBox and
 * dense_region exclude their right and bottom ends.
 */
#include "kestrova/image_engine/mask.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "support/mask_fixtures.hpp"

namespace kestrova::image_engine::mask {
namespace {

using testing::block;
using testing::PixelSet;
using testing::mask_of;
using testing::set_pixels;

TEST(MaskSet, OutsideTheCanvasChangesNothing) {
  MaskTiles m(10, 8);
  // One point just past each edge: valid columns are 0 to 9 and valid rows 0 to 7.
  for (auto [x, y] : {std::pair{-1, 0}, {10, 0}, {0, 8}, {0, -1}}) m.set(x, y, MaskValue::Set);
  EXPECT_EQ(m.pixel_count(), 0u);
  EXPECT_TRUE(m.tiles().empty());
}

TEST(MaskSet, CountsOnlyChangesAndClearingKeepsTiles) {
  MaskTiles m(100, 100);
  m.set(3, 4, MaskValue::Set);
  m.set(3, 4, MaskValue::Set);
  EXPECT_EQ(m.pixel_count(), 1u);
  m.set(80, 80, MaskValue::Clear);  // no tile there: none is made
  EXPECT_EQ(m.tiles().size(), 1u);
  m.set(3, 4, MaskValue::Clear);
  // Clearing an already clear pixel must not lower the count again, or it would drop below zero.
  m.set(3, 4, MaskValue::Clear);
  EXPECT_EQ(m.pixel_count(), 0u);
  ASSERT_EQ(m.tiles().size(), 1u);  // stays, all zero
  // The box follows set pixels, not stored tiles, so a mask with only an all-zero tile has none.
  EXPECT_FALSE(m.bounding_box().has_value());
}

// Both x0 and x1 belong to the row. The count is what remains after clipping, and tiles is how
// many 64-pixel-wide tiles that remainder touches.
struct RowCase {
  const char* name;
  std::uint32_t width, height;
  std::int32_t y, x0, x1;
  std::uint64_t count;
  std::size_t tiles;
};

class FillRow : public ::testing::TestWithParam<RowCase> {};

TEST_P(FillRow, ClipsToTheCanvas) {
  const RowCase& c = GetParam();
  MaskTiles m(c.width, c.height);
  m.fill_row(c.y, c.x0, c.x1, MaskValue::Set);
  EXPECT_EQ(m.pixel_count(), c.count);
  EXPECT_EQ(m.tiles().size(), c.tiles);
  EXPECT_EQ(set_pixels(m).size(), c.count);
}

// For example, 60 to 140 is 81 pixels and touches tiles 0, 1 and 2. Rows that miss the canvas or
// run backwards must not create a tile. The extreme bounds clip to 0 to 69; taking their
// difference in 32 bits before clipping would overflow.
INSTANTIATE_TEST_SUITE_P(
    Cases, FillRow,
    ::testing::Values(RowCase{"both_ends_clipped", 100, 100, 5, -10, 1000, 100, 2},
                      RowCase{"inside_one_tile", 100, 100, 5, 3, 9, 7, 1},
                      RowCase{"across_three_tiles", 200, 10, 0, 60, 140, 81, 3},
                      RowCase{"row_above", 100, 100, -1, 0, 10, 0, 0},
                      RowCase{"row_below", 100, 100, 100, 0, 10, 0, 0},
                      RowCase{"reversed", 100, 100, 5, 9, 3, 0, 0},
                      RowCase{"right_of_canvas", 100, 100, 5, 100, 200, 0, 0},
                      RowCase{"zero_width_canvas", 0, 10, 5, 0, 10, 0, 0},
                      RowCase{"extreme_bounds", 70, 3, 2, std::numeric_limits<std::int32_t>::min(),
                              std::numeric_limits<std::int32_t>::max(), 70, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FillRow, ClearCountsOnlySetPixelsAndSkipsMissingTiles) {
  MaskTiles m(200, 10);
  m.fill_row(2, 10, 19, MaskValue::Set);
  // The cleared span reaches tiles 1 and 2, which do not exist and must not be made. Of the ten
  // set pixels, 15 to 19 go and 10 to 14 stay.
  m.fill_row(2, 15, 150, MaskValue::Clear);
  EXPECT_EQ(m.pixel_count(), 5u);
  EXPECT_EQ(m.tiles().size(), 1u);
  EXPECT_EQ(set_pixels(m), block(10, 2, 14, 2));
}

struct RingCase {
  const char* name;
  Rings rings;
  PixelSet expected;
};

class FillRings : public ::testing::TestWithParam<RingCase> {};

// Pixel (x, y) is judged by its centre at (x + 0.5, y + 0.5), so a square from 10 to 20 covers
// pixels 10 to 19.
TEST_P(FillRings, SetsPixelsWhoseCentresAreInside) {
  MaskTiles m(40, 40);
  m.fill_rings(GetParam().rings);
  EXPECT_EQ(set_pixels(m), GetParam().expected);
  EXPECT_EQ(m.pixel_count(), GetParam().expected.size());
}

// The inner square from 13 to 17 takes out pixels 13 to 16 on each axis, leaving 100 - 16 = 84.
PixelSet frame() {
  PixelSet out = block(10, 10, 19, 19);
  for (auto p : block(13, 13, 16, 16)) out.erase(p);
  return out;
}

// The last corner is not repeated, as rings close on themselves. Nested squares made here run in
// the same direction, so the hole in the frame comes from the even-odd rule; a nonzero winding
// rule would fill it.
Ring square(double x0, double y0, double x1, double y1) { return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}; }

INSTANTIATE_TEST_SUITE_P(
    Cases, FillRings,
    ::testing::Values(
        RingCase{"square", {square(10, 10, 20, 20)}, block(10, 10, 19, 19)},
        RingCase{"nested_squares_make_a_frame", {square(10, 10, 20, 20), square(13, 13, 17, 17)}, frame()},
        // Centre rows and columns 0.5 and 2.5 are on the edges: top and left edges take them,
        // bottom and right edges do not.
        RingCase{"half_open_edges", {square(0.5, 0.5, 2.5, 2.5)}, block(1, 0, 2, 1)},
        RingCase{"two_point_ring", {{{1, 1}, {30, 30}}}, {}},
        RingCase{"overlap_cancels", {square(0, 0, 4, 2), square(2, 0, 6, 2)}, []() {
                   // Columns 2 and 3 lie inside both squares, an even number, so they drop out.
                   PixelSet s = block(0, 0, 1, 1);
                   for (auto p : block(4, 0, 5, 1)) s.insert(p);
                   return s;
                 }()},
        RingCase{"clipped_at_canvas", {square(-5, 38, 3, 50)}, block(0, 38, 2, 39)},
        RingCase{"nan_ring_passed_over",
                 {square(0, 0, 4, 2), {{10, std::nan("")}, {12, std::nan("")}, {11, std::nan("")}}},
                 block(0, 0, 3, 1)}),
    [](const auto& info) { return std::string(info.param.name); });

// Even-odd at each pixel centre by counting the crossings left of it, edge by edge.
PixelSet centres_inside(std::uint32_t w, std::uint32_t h, const Rings& rings) {
  PixelSet out;
  for (std::int64_t y = 0; y < h; ++y) {
    const double yc = static_cast<double>(y) + 0.5;
    for (std::int64_t x = 0; x < w; ++x) {
      const double xc = static_cast<double>(x) + 0.5;
      int left = 0;
      for (const Ring& ring : rings) {
        if (ring.size() < 3) continue;
        for (std::size_t i = 0; i < ring.size(); ++i) {
          const Point a = ring[i], b = ring[(i + 1) % ring.size()];
          // Each edge owns its smaller y end but not its larger one, so a vertex where the outline
          // passes through a row centre counts once, not twice. Horizontal edges never pass, which
          // keeps the division below from having a zero divisor.
          if (!((a.y <= yc && yc < b.y) || (b.y <= yc && yc < a.y))) continue;
          // The comparison is strict, so a centre exactly on a crossing does not count it. For a
          // square from 0.5 to 2.5, centre 0.5 has no crossing to its left and is out, while
          // centre 2.5 has one and is in.
          if (a.x + (b.x - a.x) * ((yc - a.y) / (b.y - a.y)) < xc) ++left;
        }
      }
      if (left % 2 == 1) out.insert({x, y});
    }
  }
  return out;
}

TEST(FillRings, MatchesACentreTestOnRandomPolygons) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> coord(-8.3, 88.7);  // reaches past the 80 x 70 canvas
  std::uniform_int_distribution<int> sizes(3, 12);
  for (int trial = 0; trial < 60; ++trial) {
    // One to three rings of random points, which may cross themselves and each other, so the
    // even-odd rule is tested well beyond simple shapes.
    Rings rings(1 + trial % 3);
    for (Ring& ring : rings) {
      ring.resize(static_cast<std::size_t>(sizes(rng)));
      for (Point& p : ring) p = {coord(rng), coord(rng)};
    }
    MaskTiles m(80, 70);
    m.fill_rings(rings);
    const PixelSet expected = centres_inside(80, 70, rings);
    ASSERT_EQ(set_pixels(m), expected) << "trial " << trial;
    ASSERT_EQ(m.pixel_count(), expected.size());
  }
}

// The disc by its definition: every canvas pixel centre inside or on the circle.
PixelSet disc(std::uint32_t w, std::uint32_t h, double cx, double cy, double radius) {
  // fmax returns the other argument when one is NaN, so a NaN radius becomes 0.5 just as 0 and 0.2
  // do.
  const double r = std::fmax(radius, 0.5);
  PixelSet out;
  for (std::int64_t y = 0; y < h; ++y)
    for (std::int64_t x = 0; x < w; ++x) {
      const double dx = static_cast<double>(x) + 0.5 - cx, dy = static_cast<double>(y) + 0.5 - cy;
      if (dx * dx + dy * dy <= r * r) out.insert({x, y});
    }
  return out;
}

struct StampCase {
  double cx, cy, radius;
};

class StampCircle : public ::testing::TestWithParam<StampCase> {};

TEST_P(StampCircle, ChangesExactlyThePixelCentresOnTheDisc) {
  const auto [cx, cy, radius] = GetParam();
  MaskTiles m(70, 50);
  m.stamp_circle(MaskValue::Set, cx, cy, radius);
  const PixelSet expected = disc(70, 50, cx, cy, radius);
  EXPECT_EQ(set_pixels(m), expected);
  EXPECT_EQ(m.pixel_count(), expected.size());
}

// Covers the minimum radius, a tile edge at x = 64, canvas corners and a disc over the whole
// canvas. The disc at -3.6 with radius 4 reaches x = 0.4, short of the first pixel centre at 0.5,
// so it sets nothing.
INSTANTIATE_TEST_SUITE_P(Cases, StampCircle,
                         ::testing::Values(StampCase{3.5, 3.5, 0.5}, StampCase{3.5, 3.5, 0.2}, StampCase{3.5, 3.5, 0},
                                           StampCase{10, 10, 3}, StampCase{10.3, 20.7, 5.5},
                                           StampCase{63.9, 30.1, 12.25}, StampCase{0, 0, 4},
                                           StampCase{69.5, 49.5, 7}, StampCase{35, 25, 100},
                                           StampCase{-3.6, 10, 4}, StampCase{3.5, 3.5, std::nan("")}));

TEST(StampCircle, MinimumRadiusOnACentreIsOnePixel) {
  MaskTiles m(10, 10);
  // The radius is raised to 0.5, and the nearest other centres are 1 away.
  m.stamp_circle(MaskValue::Set, 4.5, 6.5, 0.2);
  EXPECT_EQ(set_pixels(m), (PixelSet{{4, 6}}));
}

TEST(StampCircle, DiscsBesideTheCanvasChangeNothing) {
  MaskTiles m(20, 20);
  // Each centre is 6 outside an edge with radius 5, so not even a tile may be created.
  for (auto [cx, cy] : {std::pair{-6.0, 10.0}, {26.0, 10.0}, {10.0, -6.0}, {10.0, 26.0}})
    m.stamp_circle(MaskValue::Set, cx, cy, 5);
  EXPECT_EQ(m.pixel_count(), 0u);
  EXPECT_TRUE(m.tiles().empty());
}

TEST(StampCircle, ErasesADisc) {
  MaskTiles m(30, 30);
  m.fill_rings({square(0, 0, 30, 30)});
  m.stamp_circle(MaskValue::Clear, 15, 15, 4);
  EXPECT_EQ(m.pixel_count(), 900u - disc(30, 30, 15, 15, 4).size());
}

TEST(BoundingBoxAndRegion, CoverSetPixelsAcrossTiles) {
  MaskTiles m(300, 300);
  m.set(70, 5, MaskValue::Set);
  m.set(130, 200, MaskValue::Set);
  m.set(140, 150, MaskValue::Set);
  // A cleared pixel must not stretch the box: its right end is 130 + 1 = 131, not 141.
  m.set(140, 150, MaskValue::Clear);
  EXPECT_EQ(m.bounding_box(), (PixelBox{70, 5, 131, 201}));
  const auto grid = m.dense_region(69, 4, 72, 7);
  ASSERT_EQ(grid.size(), 9u);
  // Values come row by row as 0 or 1. Pixel (70, 5) lands at index (5 - 4) * 3 + (70 - 69) = 4.
  EXPECT_EQ(grid, (std::vector<std::uint8_t>{0, 0, 0, 0, 1, 0, 0, 0, 0}));
  // Equal left and right ends make a region of zero width.
  EXPECT_TRUE(m.dense_region(5, 5, 5, 9).empty());
}

struct MoveCase {
  const char* name;
  PixelSet pixels;
  Translation asked, expected;
};

class ClampTranslation : public ::testing::TestWithParam<MoveCase> {};

TEST_P(ClampTranslation, KeepsTheBoxInsideTheCanvas) {
  const MoveCase& c = GetParam();
  const MaskTiles m = mask_of(100, 80, c.pixels);
  EXPECT_EQ(m.clamp_translation(c.asked.dx, c.asked.dy), c.expected);
  // translated gets the requested move and clamps it itself, so the result must match the pixels
  // shifted by the expected move.
  const MaskTiles moved = m.translated(c.asked.dx, c.asked.dy);
  PixelSet shifted;
  for (auto [x, y] : c.pixels) shifted.insert({x + c.expected.dx, y + c.expected.dy});
  EXPECT_EQ(set_pixels(moved), shifted);
  EXPECT_EQ(moved.pixel_count(), shifted.size());
}

// The box of block(20, 10, 30, 12) ends at (31, 13), so on the 100 x 80 canvas it can go at most
// 100 - 31 = 69 right, 80 - 13 = 67 down and 20 left. An empty mask has no box to hold back, so
// its move is returned unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClampTranslation,
    ::testing::Values(MoveCase{"left_edge", block(20, 10, 30, 12), {-50, 0}, {-20, 0}},
                      MoveCase{"right_and_down", block(20, 10, 30, 12), {500, 500}, {69, 67}},
                      MoveCase{"inside", block(20, 10, 30, 12), {-3, 7}, {-3, 7}},
                      MoveCase{"across_tiles", block(60, 60, 70, 70), {25, -59}, {25, -59}},
                      MoveCase{"empty_any_move", {}, {-1000, 1000}, {-1000, 1000}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Translated, DropsTilesLeftAllZero) {
  MaskTiles m(200, 10);
  m.set(150, 1, MaskValue::Set);
  // This leaves tile 2 in the source with no set pixel; the moved mask must not carry it along.
  m.set(150, 1, MaskValue::Clear);
  m.set(5, 1, MaskValue::Set);
  const MaskTiles moved = m.translated(2, 0);
  EXPECT_EQ(moved.tiles().size(), 1u);
  EXPECT_EQ(set_pixels(moved), (PixelSet{{7, 1}}));
}

TEST(Translated, NoMoveIsACopy) {
  // The box fills the whole canvas, so every move is clamped to zero.
  const MaskTiles m = mask_of(50, 50, block(0, 0, 49, 49));
  EXPECT_EQ(m.clamp_translation(5, -5), (Translation{0, 0}));
  const MaskTiles copy = m.translated(5, -5);
  EXPECT_EQ(set_pixels(copy), set_pixels(m));
  EXPECT_EQ(copy.pixel_count(), 2500u);
}

}  // namespace
}  // namespace kestrova::image_engine::mask
