// The predict command's mask clean-up: the largest 8-connected piece, and enclosed
// 4-connected holes of at most 64 pixels.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "kestrova/image_engine/mask.hpp"

namespace kestrova::image_engine::mask {
namespace {

void rect(MaskTiles& m, int x0, int y0, int x1, int y1, MaskValue v = MaskValue::Set) {
  for (int y = y0; y < y1; ++y) m.fill_row(y, x0, x1 - 1, v);
}

bool at(const MaskTiles& m, int x, int y) { return m.dense_region(x, y, x + 1, y + 1)[0] == 1; }

TEST(KeepLargestComponent, KeepsTheBiggerBlob) {
  MaskTiles m(200, 100);
  rect(m, 0, 0, 10, 8);      // 80 pixels, first in row-major order
  rect(m, 100, 50, 112, 60);  // 120 pixels
  m.keep_largest_component();
  EXPECT_EQ(m.pixel_count(), 120u);
  EXPECT_FALSE(at(m, 0, 0));
  EXPECT_TRUE(at(m, 100, 50));
}

TEST(KeepLargestComponent, OfEqualBlobsTheFirstInRowMajorOrderStays) {
  MaskTiles m(200, 100);
  rect(m, 150, 0, 160, 10);  // its first pixel comes first: row 0
  rect(m, 0, 5, 10, 15);
  m.keep_largest_component();
  EXPECT_EQ(m.pixel_count(), 100u);
  EXPECT_TRUE(at(m, 150, 0));
  EXPECT_FALSE(at(m, 0, 5));
}

TEST(KeepLargestComponent, BlobsTouchingAtACornerAreOne) {
  MaskTiles m(100, 100);
  rect(m, 10, 10, 20, 20);
  rect(m, 20, 20, 25, 25);  // meets the first only at (19, 19)-(20, 20)
  rect(m, 60, 60, 61, 61);
  m.keep_largest_component();
  EXPECT_EQ(m.pixel_count(), 125u);
}

TEST(KeepLargestComponent, ArmsJoinedBelowAreOnePieceLabelledAtTheirFirstPixel) {
  // A U whose arms start at (0, 0) and (30, 0) and meet in row 3, and between the arms a block
  // of the same size whose first pixel is (5, 0): the U is labelled first and stays.
  MaskTiles m(64, 64);
  rect(m, 0, 0, 2, 3);
  rect(m, 30, 0, 32, 3);
  rect(m, 0, 3, 32, 4);   // the U: 6 + 6 + 32 = 44 pixels
  rect(m, 5, 0, 27, 2);   // 44 pixels
  m.keep_largest_component();
  EXPECT_EQ(m.pixel_count(), 44u);
  EXPECT_TRUE(at(m, 0, 0));
  EXPECT_TRUE(at(m, 31, 0));
  EXPECT_FALSE(at(m, 5, 0));
}

TEST(KeepLargestComponent, RunsMeetDiagonallyOnlyAtTheNextColumn) {
  struct Case {
    int second_x;  // where the run of row 1 starts; the run of row 0 ends at column 5
    std::uint64_t kept;
  } cases[] = {{6, 10}, {7, 6}};
  for (const Case& c : cases) {
    MaskTiles m(64, 64);
    rect(m, 0, 0, 6, 1);                           // 6 pixels
    rect(m, c.second_x, 1, c.second_x + 4, 2);     // 4 pixels
    rect(m, 40, 40, 41, 41);                       // a third piece, so that there is a choice
    m.keep_largest_component();
    EXPECT_EQ(m.pixel_count(), c.kept) << c.second_x;
  }
}

// The cells equal to `value` that a flood fill from `start` reaches over four or eight
// neighbours, each marked in `seen`.
std::vector<int> flood(const std::vector<std::uint8_t>& cells, int w, int h, std::uint8_t value, int start, bool eight,
                       std::vector<std::uint8_t>& seen) {
  std::vector<int> stack{start}, region;
  seen[static_cast<std::size_t>(start)] = 1;
  while (!stack.empty()) {
    const int at = stack.back();
    stack.pop_back();
    region.push_back(at);
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) {
        if ((dx == 0 && dy == 0) || (!eight && dx != 0 && dy != 0)) continue;
        const int nx = at % w + dx, ny = at / w + dy;
        if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
        const auto n = static_cast<std::size_t>(ny * w + nx);
        if (cells[n] == value && seen[n] == 0) {
          seen[n] = 1;
          stack.push_back(ny * w + nx);
        }
      }
  }
  return region;
}

// The largest 8-connected piece, and then the enclosed 4-connected holes of at most 64 pixels
// in its box, found pixel by pixel.
std::vector<std::uint8_t> cleaned_by_flood_fill(std::vector<std::uint8_t> px, int w, int h) {
  std::vector<std::uint8_t> seen(px.size(), 0);
  std::vector<std::vector<int>> pieces;
  for (int i = 0; i < w * h; ++i)
    if (px[static_cast<std::size_t>(i)] == 1 && seen[static_cast<std::size_t>(i)] == 0)
      pieces.push_back(flood(px, w, h, 1, i, true, seen));
  if (pieces.empty()) return px;
  std::size_t kept = 0;
  for (std::size_t p = 1; p < pieces.size(); ++p)
    if (pieces[p].size() > pieces[kept].size()) kept = p;
  for (std::size_t p = 0; p < pieces.size(); ++p)
    if (p != kept)
      for (int at : pieces[p]) px[static_cast<std::size_t>(at)] = 0;
  int x0 = w, y0 = h, x1 = -1, y1 = -1;
  for (int at : pieces[kept]) {
    x0 = std::min(x0, at % w), x1 = std::max(x1, at % w);
    y0 = std::min(y0, at / w), y1 = std::max(y1, at / w);
  }
  // Outside the box counts as set, so that no region leaves it.
  std::vector<std::uint8_t> box(px.size(), 1), visited(px.size(), 0);
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x) box[static_cast<std::size_t>(y * w + x)] = px[static_cast<std::size_t>(y * w + x)];
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x) {
      const auto i = static_cast<std::size_t>(y * w + x);
      if (box[i] != 0 || visited[i] != 0) continue;
      const std::vector<int> region = flood(box, w, h, 0, y * w + x, false, visited);
      bool edge = false;
      for (int at : region) edge = edge || at % w == x0 || at % w == x1 || at / w == y0 || at / w == y1;
      if (!edge && region.size() <= 64)
        for (int at : region) px[static_cast<std::size_t>(at)] = 1;
    }
  return px;
}

TEST(MaskCleanup, RandomMasksMatchAPixelByPixelFloodFill) {
  std::mt19937 rng(38);
  for (int round = 0; round < 200; ++round) {
    const int w = 8 + static_cast<int>(rng() % 90), h = 8 + static_cast<int>(rng() % 90);
    // Scattered rectangles and single pixels cut by clear ones: pieces, diagonal contacts, holes.
    MaskTiles m(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w * h), 0);
    const int shapes = 1 + static_cast<int>(rng() % 30);
    for (int s = 0; s < shapes; ++s) {
      const int x = static_cast<int>(rng() % static_cast<unsigned>(w)), y = static_cast<int>(rng() % static_cast<unsigned>(h));
      const int rw = 1 + static_cast<int>(rng() % 20), rh = 1 + static_cast<int>(rng() % 20);
      const std::uint8_t v = rng() % 4 == 0 ? 0 : 1;
      for (int yy = y; yy < std::min(h, y + rh); ++yy)
        for (int xx = x; xx < std::min(w, x + rw); ++xx) px[static_cast<std::size_t>(yy * w + xx)] = v;
    }
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if (px[static_cast<std::size_t>(y * w + x)] != 0) m.set(x, y, MaskValue::Set);
    const std::vector<std::uint8_t> expected = cleaned_by_flood_fill(px, w, h);
    m.keep_largest_component();
    m.fill_small_holes();
    ASSERT_EQ(m.dense_region(0, 0, w, h), expected) << "round " << round << ", " << w << " x " << h;
  }
}

// A rectangle two pixels wide around a hole of hole_w × hole_h.
MaskTiles ring_with_hole(int hole_w, int hole_h) {
  MaskTiles m(100, 100);
  rect(m, 10, 10, 10 + hole_w + 4, 10 + hole_h + 4);
  rect(m, 12, 12, 12 + hole_w, 12 + hole_h, MaskValue::Clear);
  return m;
}

TEST(FillSmallHoles, SixtyFourFillsAndSixtyFiveStays) {
  MaskTiles small = ring_with_hole(8, 8);  // 64
  const std::uint64_t before = small.pixel_count();
  small.fill_small_holes();
  EXPECT_EQ(small.pixel_count(), before + 64);
  MaskTiles large = ring_with_hole(13, 5);  // 65
  const std::uint64_t large_before = large.pixel_count();
  large.fill_small_holes();
  EXPECT_EQ(large.pixel_count(), large_before);
}

TEST(FillSmallHoles, AHoleJoinedBelowCountsBothArms) {
  // Two arms of 32 pixels each inside a solid block, joined along row 27 by 6 more: one region
  // of 70 pixels, kept; the same arms apart are two holes of 32, both filled.
  for (bool joined : {true, false}) {
    MaskTiles m(100, 100);
    rect(m, 10, 10, 30, 30);
    rect(m, 12, 12, 14, 28, MaskValue::Clear);  // 2 x 16
    rect(m, 20, 12, 22, 28, MaskValue::Clear);
    if (joined) rect(m, 14, 27, 20, 28, MaskValue::Clear);  // 6 more
    const std::uint64_t before = m.pixel_count();
    m.fill_small_holes();
    EXPECT_EQ(m.pixel_count(), joined ? before : before + 64) << joined;
  }
}

TEST(FillSmallHoles, ARegionOnTheBoxsEdgeIsNeverFilled) {
  MaskTiles m(100, 100);
  rect(m, 10, 10, 20, 20);
  rect(m, 10, 14, 12, 16, MaskValue::Clear);  // a notch on the left side: 4 pixels
  m.fill_small_holes();
  EXPECT_EQ(m.pixel_count(), 96u);
}

TEST(FillSmallHoles, GapsTouchingOnlyAtACornerAreSeparateRegions) {
  // A gap that meets the box's corner gap only diagonally is enclosed on its own.
  MaskTiles m(100, 100);
  rect(m, 10, 10, 20, 20);
  m.set(10, 10, MaskValue::Clear);  // the box's corner: an edge region
  m.set(11, 11, MaskValue::Clear);  // touches it only at a corner: enclosed, filled
  m.fill_small_holes();
  EXPECT_FALSE(at(m, 10, 10));
  EXPECT_TRUE(at(m, 11, 11));
}

}  // namespace
}  // namespace kestrova::image_engine::mask
